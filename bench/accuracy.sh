#!/usr/bin/env bash
# The accuracy benchmark: how exactly a whole run sets the clock from the
# simulated time service at 1200 bit/s. Builds what is missing, then runs
# accuracy_bench, telclock first and then telclkfd unless --program says which.
#   bench/accuracy.sh                      both programs, 20 runs each
#   bench/accuracy.sh --program telclkfd   telclkfd only
#   bench/accuracy.sh --runs 50            more runs
#   bench/accuracy.sh --load 28            28 busy loops beside the runs
#   bench/accuracy.sh --program both --privilege both --load 28
#                                          both programs, with and without
#                                          CAP_SYS_NICE, their runs in turn
#   bench/accuracy.sh --program both --mode both
#                                          the design's setting and --exact
#                                          in turn
#   bench/accuracy.sh --mode both --load 0,28 --plot errors.svg
#                                          idle, then under 28 busy loops, and
#                                          each run's error as a picture
# Each run's error, its CR->set time and its processor time are printed.
# The runs go one after the other, about 10 s each; a busy machine shows in the
# figures, so the output says how many cores and what load there were. Run as
# root, the benchmark puts modemsim at SCHED_FIFO on a processor of its own and
# keeps the program and the load off it.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/deps.sh
telclock_install_deps

build=${TELCLOCK_BENCH_BUILD:-build/bench}
if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "== Configuring $build"
  cmake -S . -B "$build" -DTELCLOCK_WERROR=ON >/dev/null
fi
if [ ! -x "$build/bench/accuracy_bench" ] || [ ! -x "$build/comlink/telclock" ] \
   || [ ! -x "$build/fossillink/telclkfd" ] || [ ! -x "$build/tools/modemsim/modemsim" ]; then
  echo "== Building in $build"
fi
# Incremental: the figures are always those of the sources as they are now.
if ! log=$(cmake --build "$build" -j "$(nproc)" --target accuracy_bench 2>&1); then
  echo "$log" >&2
  exit 1
fi

bench="$build/bench/accuracy_bench"
for arg in "$@"; do
  case "$arg" in
    --program|--program=*|-h|--help) exec "$bench" "$@" ;;
    # One plot of both programs: one sitting, the programs in turn (a
    # --program after it still chooses).
    --plot|--plot=*) exec "$bench" --program both "$@" ;;
  esac
done
status=0
"$bench" --program telclock "$@" || status=$?
echo
"$bench" --program telclkfd "$@" || status=$?
exit "$status"
