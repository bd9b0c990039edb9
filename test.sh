#!/usr/bin/env bash
# Sets up what a fresh Debian machine lacks, builds everything twice (plain,
# and with AddressSanitizer and UndefinedBehaviorSanitizer) and runs every test.
#   ./test.sh            everything
#   ./test.sh -R Console only the tests whose names match (passed to ctest)
set -euo pipefail
cd "$(dirname "$0")"

. scripts/deps.sh
telclock_install_deps
telclock_guest_deps build/guest-kernel

jobs=$(nproc)
status=0
for variant in plain sanitize; do
  dir=build/$variant
  flags=(-DTELCLOCK_WERROR=ON)
  [ "$variant" = sanitize ] && flags+=(-DTELCLOCK_SANITIZE=ON)
  echo "== Building ($variant) in $dir"
  cmake -S . -B "$dir" "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== Testing ($variant)"
  # The whole-program tests wait for modem time-outs by design; many run at once.
  # The guest machines run after the rest, so that their emulation does not
  # take the processors from the timing of the other whole-program tests.
  (cd "$dir" && ctest --output-on-failure -j "$((jobs > 8 ? jobs : 8))" --timeout 300 -LE guest "$@") || status=1
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300 -L guest --no-tests=ignore "$@") || status=1
  if [ -f "$dir/tests/guest/skipped" ]; then
    echo "== Guest tests skipped: $(cat "$dir/tests/guest/skipped")"
  fi
done
exit $status
