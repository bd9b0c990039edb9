#!/usr/bin/env bash
# Sets up what a fresh Debian machine lacks, builds everything twice (plain,
# and with AddressSanitizer and UndefinedBehaviorSanitizer) and runs every test.
#   ./test.sh            everything
#   ./test.sh -R Console only the tests whose names match (passed to ctest)
set -euo pipefail
cd "$(dirname "$0")"

. scripts/deps.sh
telclock_install_deps
telclock_test_deps
telclock_guest_deps build/guest-kernel
telclock_chrony_deps build/chrony

# The tests of a JUnit file (ctest --output-junit) that did not run, one a
# line with the reason they gave: a GoogleTest skip's message, or the
# "SKIP: ..." lines of a script test.
skipped_tests() {
  [ -f "$1" ] || return 0
  awk '
    function unescape(t) {
      gsub(/&lt;/, "<", t); gsub(/&gt;/, ">", t); gsub(/&quot;/, "\"", t)
      gsub(/&apos;/, "\047", t); gsub(/&amp;/, "\\&", t); return t
    }
    /<testcase / {
      name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
      notrun = $0 ~ /status="notrun"/; why = ""; message = ""; take = 0; next
    }
    notrun && take { why = why (why == "" ? "" : "; ") $0; take = 0; next }
    notrun && /: Skipped$/ { take = 1; next }
    notrun && /^SKIP: / { line = $0; sub(/^SKIP: /, "", line); why = why (why == "" ? "" : "; ") line; next }
    notrun && /<skipped message="/ {
      message = $0; sub(/.*<skipped message="/, "", message); sub(/".*/, "", message)
    }
    /<\/testcase>/ {
      if (notrun) print "   " unescape(name) ": " unescape(why == "" ? message : why)
      notrun = 0
    }
  ' "$1"
}

jobs=$(nproc)
status=0
summary=()

# The install's build of the quick start (Release, the programs alone): some
# of the optimiser's warnings come only at -O2 and above, so this build too
# must compile with warnings as errors.
echo "== Building (release) in build/release-check"
cmake -S . -B build/release-check -DCMAKE_BUILD_TYPE=Release -DTELCLOCK_TESTS=OFF \
  -DTELCLOCK_WERROR=ON >/dev/null
cmake --build build/release-check -j "$jobs"

for variant in plain sanitize; do
  dir=build/$variant
  flags=(-DTELCLOCK_WERROR=ON -DTELCLOCK_TESTS=ON)
  [ "$variant" = sanitize ] && flags+=(-DTELCLOCK_SANITIZE=ON)
  echo "== Building ($variant) in $dir"
  cmake -S . -B "$dir" "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== Testing ($variant)"
  # The whole-program tests wait for modem time-outs by design; many run at once.
  # The guest machines run after the rest, so that their emulation does not
  # take the processors from the timing of the other whole-program tests.
  junit=$PWD/$dir/Testing/junit
  rm -f "$junit"-*.xml
  (cd "$dir" && ctest --output-on-failure -j "$((jobs > 8 ? jobs : 8))" --timeout 300 -LE guest \
    --output-junit "$junit-main.xml" "$@") || status=1
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300 -L guest --no-tests=ignore \
    --output-junit "$junit-guest.xml" "$@") || status=1
  skipped=$(skipped_tests "$junit-main.xml")
  # The guest cases skip together, for one reason.
  if [ -f "$dir/tests/guest/skipped" ]; then
    skipped+=${skipped:+$'\n'}"   the guest tests: $(cat "$dir/tests/guest/skipped")"
  else
    skipped+=${skipped:+$'\n'}$(skipped_tests "$junit-guest.xml")
  fi
  if [ -n "$skipped" ]; then
    summary+=("== Skipped ($variant):" "$skipped")
  else
    summary+=("== Skipped ($variant): none")
  fi
done
printf '%s\n' "${summary[@]}"
exit $status
