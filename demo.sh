#!/usr/bin/env bash
# A whole run against the modem simulator, without a modem and without root:
# modemsim plays the modem and the time service on a pseudo-terminal, and the
# program sets a virtual clock (a file) instead of the system clock.
#   ./demo.sh                 telclock, with its default switches
#   ./demo.sh --fossil        telclkfd, through its FOSSIL driver
#   ./demo.sh /D-5            switches are passed on to the program
#   ./demo.sh --scenario busy a modemsim scenario (modemsim --help lists them)
set -euo pipefail
cd "$(dirname "$0")"

program=telclock
scenario=normal
args=()
while (($#)); do
  case "$1" in
    --fossil) program=telclkfd ;;
    --scenario) scenario=${2:?--scenario needs a name}; shift ;;
    *) args+=("$1") ;;
  esac
  shift
done

. scripts/deps.sh
telclock_install_deps

build=${TELCLOCK_DEMO_BUILD:-build/plain}
if [ ! -x "$build/comlink/telclock" ] || [ ! -x "$build/fossillink/telclkfd" ] \
   || [ ! -x "$build/tools/modemsim/modemsim" ]; then
  echo "== Building in $build"
  cmake -S . -B "$build" -DTELCLOCK_WERROR=ON >/dev/null
  cmake --build "$build" -j "$(nproc)" --target telclock telclkfd modemsim >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/telclock-demo.XXXXXX")
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The virtual clock starts 3 h 17 min 42 s slow, so the run has something to mend.
echo $(( -(3 * 3600 + 17 * 60 + 42) * 1000000000 )) > "$work/clock"

"$build/tools/modemsim/modemsim" --link "$work/modem" --scenario "$scenario" \
  --log "$work/modemsim.log" &
sim_pid=$!
for _ in $(seq 100); do [ -e "$work/modem" ] && break; sleep 0.05; done
[ -e "$work/modem" ] || { echo "modemsim did not start" >&2; exit 1; }

status=0
if [ "$program" = telclock ]; then
  TELCLOCK_COM1="$work/modem" TELCLOCK_CLOCK_FILE="$work/clock" \
    "$build/comlink/telclock" "${args[@]}" || status=$?
else
  TELCLKFD_PORT0="$work/modem" TELCLOCK_CLOCK_FILE="$work/clock" \
    "$build/fossillink/telclkfd" "${args[@]}" || status=$?
fi

# Keep the simulator's log for a look afterwards; two lines, so the program's
# screen stays in view.
mkdir -p build/demo
cp "$work/modemsim.log" build/demo/modemsim.log
virtual=$(( $(date +%s%N) + $(cat "$work/clock") ))
echo "== $program ended with status $status; the virtual clock reads $(date -d "@$((virtual / 1000000000))" '+%m-%d-%Y %H:%M:%S')"
echo "== what the simulated modem heard and sent: build/demo/modemsim.log"
exit "$status"
