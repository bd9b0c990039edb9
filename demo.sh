#!/usr/bin/env bash
# A whole run against the modem simulator, without a modem and without root:
# modemsim plays the modem and the time service on a pseudo-terminal, and the
# program sets a virtual clock (a file) instead of the system clock.
#   ./demo.sh                 telclock, with its default switches
#   ./demo.sh --fossil        telclkfd, through its FOSSIL driver
#   ./demo.sh /D-5            switches are passed on to the program
#   ./demo.sh --scenario busy a modemsim scenario (modemsim --help lists them)
#   ./demo.sh --call acts     the service modemsim plays: acts or european (a
#                             line 30 ms long each way), design (the default)
#   ./demo.sh --call acts --exact   with ACTS's echo calibration
#   ./demo.sh '?'             the program's usage text (--help and -h are the
#                             demo's own); --version or -V, its version
#   ./demo.sh --help          this text
# The simulator's log and the virtual clock stay in build/demo/; the modem's
# link there, which the run's report line names, ends with the simulator.
set -euo pipefail
cd "$(dirname "$0")"

usage() {
  sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
}

program=telclock
scenario=normal
service=design
args=()
while (($#)); do
  case "$1" in
    --help | -h)
      usage
      exit 0
      ;;
    --fossil) program=telclkfd ;;
    --scenario) scenario=${2:?--scenario needs a name}; shift ;;
    --call) service=${2:?--call needs a service: design, acts or european}; shift ;;
    *) args+=("$1") ;;
  esac
  shift
done

. scripts/deps.sh
telclock_build_deps

# The programs alone need no test library: a build folder made here leaves
# the tests out (./test.sh turns them on in it again).
build=${TELCLOCK_DEMO_BUILD:-build/plain}
if [ ! -x "$build/comlink/telclock" ] || [ ! -x "$build/fossillink/telclkfd" ] \
   || [ ! -x "$build/tools/modemsim/modemsim" ]; then
  echo "== Building telclock, telclkfd and modemsim in $build (the first time takes a while)"
  configure=(-DTELCLOCK_WERROR=ON)
  [ -f "$build/CMakeCache.txt" ] || configure+=(-DTELCLOCK_TESTS=OFF)
  cmake -S . -B "$build" "${configure[@]}" >/dev/null
  # Each part as it is done, so that a first build never sits silent.
  cmake --build "$build" -j "$(nproc)" --target telclock telclkfd modemsim |
    sed -un 's/^\[ *[0-9]*%\] Built target \(.*\)/   built \1/p'
fi
if [ "$program" = telclock ]; then
  binary=$build/comlink/telclock
else
  binary=$build/fossillink/telclkfd
fi

# The usage text and the version need no modem: the program alone, and no
# report of a run that did not happen.
case "${args[0]:-}" in
  --help | -h | --version | -V) exec "$binary" "${args[@]}" ;;
esac
for a in "${args[@]}"; do
  [[ $a == --* ]] || [[ $a != *\?* ]] || exec "$binary" "${args[@]}"
done

# The hours that the program adds to UTC for its screen, read from the
# switches as the program reads them: the first /D of the command tail
# (upper-cased, long options aside), its value up to a blank or a "/" and
# three characters at most, "+" put before a value without a sign; outside
# -24..+24 the screen shows UTC. Nothing for a value whose number only the
# program's own reading gives (a decimal point, an exponent).
shown_hours() {
  local tail="" a value digits hours
  for a in "${args[@]}"; do
    [[ $a == --* ]] || tail+="${tail:+ }$a"
  done
  tail=${tail^^}
  if [[ $tail != */D* ]]; then
    echo 0
    return
  fi
  value=${tail#*/D}
  value=${value%%[ /]*}
  value=${value:0:3}
  [ -n "$value" ] || value=0
  [[ $value == [+-]* ]] || value=+${value:0:2}
  digits=${value:1}
  if [[ $digits =~ ^[0-9]*$ ]]; then
    hours=$((10#${digits:-0}))
  elif [[ $digits =~ ^([0-9])[^0-9.ED]$ ]]; then
    hours=${BASH_REMATCH[1]}
  else
    return 1
  fi
  [[ $value == -* ]] && hours=$((-hours))
  ((hours >= -24 && hours <= 24)) || hours=0
  echo "$hours"
}

work=$PWD/build/demo
mkdir -p "$work"
rm -f "$work/modem" "$work/clock" "$work/modemsim.log"
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
  return 0
}
trap cleanup EXIT

# The virtual clock starts 3 h 17 min 42 s slow, so the run has something to mend.
echo $(( -(3 * 3600 + 17 * 60 + 42) * 1000000000 )) > "$work/clock"

# It returns once its link is there; it ends when the program hangs up.
line_delay=0
[ "$service" = design ] || line_delay=30
sim_pid=$("$build/tools/modemsim/modemsim" --link "$work/modem" --scenario "$scenario" \
  --service "$service" --line-delay "$line_delay" --log "$work/modemsim.log" --background) \
  || { echo "modemsim did not start" >&2; exit 1; }

status=0
if [ "$program" = telclock ]; then
  TELCLOCK_COM1="$work/modem" TELCLOCK_CLOCK_FILE="$work/clock" "$binary" "${args[@]}" || status=$?
else
  TELCLKFD_PORT0="$work/modem" TELCLOCK_CLOCK_FILE="$work/clock" "$binary" "${args[@]}" || status=$?
fi
cleanup
sim_pid=

# A program that ended before it opened the modem (a command-line error, a
# refused clock) made no call: nothing to report beyond its own lines.
if ! grep -q ' OPEN$' "$work/modemsim.log"; then
  exit "$status"
fi

# Two lines, so that the program's screen stays in view, each cut to the
# terminal's width there. The virtual clock is shown in the zone of the screen.
fit() {
  local columns
  if [ -t 1 ] && columns=$(tput cols 2>/dev/null) && ((columns >= 8 && ${#1} > columns)); then
    echo "${1:0:columns-3}..."
  else
    echo "$1"
  fi
}
virtual=$(( $(date +%s%N) + $(cat "$work/clock") ))
if hours=$(shown_hours); then
  zone=UTC
  ((hours > 0)) && zone=UTC+$hours
  ((hours < 0)) && zone=UTC$hours
else
  hours=0
  zone=UTC
fi
shown=$(date -u -d "@$((virtual / 1000000000 + hours * 3600))" '+%m-%d-%Y %H:%M:%S')
fit "== $program ended with status $status; the virtual clock reads $shown ($zone)"
fit "== what the simulated modem heard and sent: build/demo/modemsim.log"
exit "$status"
