#!/usr/bin/env bash
# Makes the README's picture of the screen, docs/screen.svg (and
# docs/screen.png where rsvg-convert is): the screen that a whole run of
# telclock leaves on an 80x25 terminal, against the modem simulator on a
# pseudo-terminal and with a virtual clock file that starts 3 h 17 min 42 s
# slow, as libvterm rebuilds it (tools/screen_picture).
#   scripts/screen_picture.sh                 telclock, its default switches
#   scripts/screen_picture.sh --fossil /D-5   telclkfd; switches go to the program
set -euo pipefail
cd "$(dirname "$0")/.."

program=telclock
args=()
while (($#)); do
  case "$1" in
    --fossil) program=telclkfd ;;
    *) args+=("$1") ;;
  esac
  shift
done

. scripts/deps.sh
telclock_build_deps pkg-config libvterm-dev librsvg2-bin

build=${TELCLOCK_PICTURE_BUILD:-build/plain}
configure=(-DTELCLOCK_WERROR=ON)
[ -f "$build/CMakeCache.txt" ] || configure+=(-DTELCLOCK_TESTS=OFF)
echo "== Building telclock, telclkfd, modemsim and screen_picture in $build"
cmake -S . -B "$build" "${configure[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)" --target telclock telclkfd modemsim screen_picture >/dev/null
if [ "$program" = telclock ]; then
  binary=$build/comlink/telclock
else
  binary=$build/fossillink/telclkfd
fi

work=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

echo $(( -(3 * 3600 + 17 * 60 + 42) * 1000000000 )) >"$work/clock"
"$build/tools/modemsim/modemsim" --link "$work/modem" --log "$work/modemsim.log" &
sim_pid=$!
for _ in $(seq 200); do [ -e "$work/modem" ] && break; sleep 0.05; done
[ -e "$work/modem" ] || { echo "modemsim did not start" >&2; exit 1; }

mkdir -p docs
status=0
env -u NO_COLOR TERM=xterm-256color LANG=C.UTF-8 LC_ALL=C.UTF-8 TZ=UTC \
  TELCLOCK_COM1="$work/modem" TELCLKFD_PORT0="$work/modem" TELCLOCK_CLOCK_FILE="$work/clock" \
  "$build/tools/screen_picture/screen_picture" \
  --title "The screen of $program after a whole run against the modem simulator" \
  docs/screen.svg "$binary" "${args[@]}" 2>"$work/report" || status=$?
cat "$work/report"
if ((status != 0)); then
  echo "$program ended with status $status: docs/screen.svg shows that run" >&2
  exit "$status"
fi
echo "== docs/screen.svg"
if command -v rsvg-convert >/dev/null; then
  rsvg-convert -o docs/screen.png docs/screen.svg
  echo "== docs/screen.png"
fi
