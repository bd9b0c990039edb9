#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer in build/fuzz, runs each for a fixed number of
# executions from its seed corpus (fuzz/corpus/<target>/), and prints per
# target the executions and the findings (crash, leak, timeout and
# out-of-memory inputs). Exits non-zero when any target has a finding.
#   fuzz/run.sh                    every target, 1000000 executions each
#   fuzz/run.sh -n 50000 fossil    only the fossil target, 50000 executions
# What a target found is in build/fuzz/findings/<target>/; run the target on
# such a file to see it again: build/fuzz/fuzz/fuzz_<target> <file>.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=1000000
while getopts n: option; do
  case $option in
    n) runs=$OPTARG ;;
    *) echo "usage: fuzz/run.sh [-n EXECUTIONS] [TARGET...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

all=(command_tail time_line text_to_number clock_texts received_bytes fossil)
targets=("${@:-${all[@]}}")
for t in "${targets[@]}"; do
  [[ " ${all[*]} " == *" $t "* ]] || { echo "no fuzz target '$t' (${all[*]})" >&2; exit 2; }
done

. scripts/deps.sh
telclock_install_deps clang libclang-rt-14-dev

dir=build/fuzz
echo "== Building the fuzz targets in $dir"
cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DTELCLOCK_FUZZ=ON -DTELCLOCK_TESTS=OFF \
  -DTELCLOCK_WERROR=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

# Each target on its own; as many at once as there are processors.
run_one() {
  local t=$1
  local work=$dir/corpus/$t findings=$dir/findings/$t log=$dir/logs/$t.log
  rm -rf "$findings"
  mkdir -p "$work" "$findings" "$dir/logs"
  # New inputs go to the build's corpus; the committed seeds are only read.
  # An input that runs 10 s is a timeout finding.
  "$dir/fuzz/fuzz_$t" -runs="$runs" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" "fuzz/corpus/$t" >"$log" 2>&1 || true
}
echo "== Running ${targets[*]}, $runs executions each (logs in $dir/logs)"
jobs_at_once=$(nproc)
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs_at_once)); do wait -n || true; done
  run_one "$t" &
done
wait

status=0
printf '%-16s %12s  %s\n' target executions findings
for t in "${targets[@]}"; do
  log=$dir/logs/$t.log
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ -z "$executions" ]; then
    # A fuzzer that stopped on a finding prints no final stats.
    executions=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
  fi
  mapfile -t found < <(find "$dir/findings/$t" -type f \
    \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | sort)
  if ((${#found[@]})); then
    printf '%-16s %12s  %s\n' "$t" "${executions:-?}" "${found[*]}"
    status=1
  elif [ "${executions:-0}" -lt "$runs" ]; then
    printf '%-16s %12s  %s\n' "$t" "${executions:-?}" "stopped early, see $log"
    status=1
  else
    printf '%-16s %12s  %s\n' "$t" "$executions" none
  fi
done
exit $status
