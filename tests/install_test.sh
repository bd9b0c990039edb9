#!/usr/bin/env bash
# Installs a build into a temporary prefix and checks the tree it makes: the
# three programs in bin/, executable and running from there, a manual page
# for each in share/man/man1/ that man finds, renders without a single warning
# and indexes, with the sections a reader looks for and the build's own
# default telephone number, and the systemd units that systemd-analyze
# accepts.
#   tests/install_test.sh CMAKE BUILD_DIR
set -uo pipefail

if (($# != 2)); then
  echo "usage: $0 CMAKE BUILD_DIR" >&2
  exit 2
fi
cmake=$1
build=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/telclock-install.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
bin=$prefix/bin
man1=$prefix/share/man/man1

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The same rendering for every look at a page: plain UTF-8 text, 80 columns.
render() {
  LC_ALL=C.UTF-8 MANWIDTH=80 man -l -E UTF-8 "$@"
}

if ! DESTDIR= "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  echo "FAIL: cmake --install $build --prefix $prefix" >&2
  exit 1
fi

programs=(telclock telclkfd modemsim)

for p in "${programs[@]}"; do
  if [ ! -f "$bin/$p" ]; then
    fail "bin/$p is not installed"
  elif [ ! -x "$bin/$p" ]; then
    fail "bin/$p is not executable"
  fi
  [ -f "$man1/$p.1" ] || fail "share/man/man1/$p.1 is not installed"
done

# Each program runs from the install tree, away from the build. The usage text
# goes to a pipe (line mode), and asking for it touches no port.
cd "$work" || exit 1
declare -A default_number
for p in telclock telclkfd; do
  [ -x "$bin/$p" ] || continue
  upper=${p^^}
  for request in "?" --help; do
    "$bin/$p" "$request" </dev/null | cat >"$work/usage"
    status=${PIPESTATUS[0]}
    output=$(<"$work/usage")
    ((status == 0)) || fail "$p '$request' ended with status $status, not 0"
    grep -qxF "Use: $upper /Cport /Nnumber /Ddiff" <<<"$output" ||
      fail "$p '$request' did not print its usage text; it printed:"$'\n'"$output"
  done
  # "number - Phone number to dial, default 1-555-555-0100"
  shown=$(sed -n 's/^number - Phone number to dial, default \([0-9-]*\)$/\1/p' <<<"$output")
  if [[ $shown =~ ^[0-9]-[0-9]{3}-[0-9]{3}-[0-9]{4}$ ]]; then
    default_number[$p]=$shown
  else
    fail "$p's usage text shows no default number in groups of 1, 3, 3 and 4 digits"
  fi
done
if [ -x "$bin/modemsim" ]; then
  output=$("$bin/modemsim" --help </dev/null)
  status=$?
  ((status == 0)) || fail "modemsim --help ended with status $status, not 0"
  grep -q '^Usage: modemsim --link PATH' <<<"$output" ||
    fail "modemsim --help did not print its usage text"
fi

sections=(NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT "EXIT STATUS" FILES EXAMPLES "SEE ALSO")
for p in "${programs[@]}"; do
  page=$man1/$p.1
  [ -f "$page" ] || continue

  # Every warning that troff and the man macros know, except those about
  # the macro package's own diversions and registers.
  warnings=$(render --warnings=mac,all "$page" 2>&1 >/dev/null)
  status=$?
  ((status == 0)) || fail "man -l $p.1 ended with status $status"
  [ -z "$warnings" ] || fail "man -l $p.1 warns:"$'\n'"$warnings"

  text=$(render "$page" 2>/dev/null)
  head -n 1 <<<"$text" | grep -q "^${p^^}(1) " || fail "$p.1 is not titled ${p^^}(1)"
  for section in "${sections[@]}"; do
    grep -qxF "$section" <<<"$text" || fail "$p.1 has no $section section"
  done
  grep -q '@[A-Za-z_]*@' "$page" && fail "$p.1 holds a build variable that was not filled in"

  # The NAME line is what whatis and apropos show.
  lexgrog "$page" >/dev/null 2>&1 || fail "lexgrog cannot read the NAME section of $p.1"
  found=$(MANPATH=$prefix/share/man man -w "$p" 2>/dev/null)
  [ "$found" = "$page" ] || fail "man -w $p with MANPATH=$prefix/share/man finds '$found', not $page"

  # The default number the page gives is the one this build dials.
  shown=${default_number[$p]:-}
  if [ -n "$shown" ]; then
    grep -qF "$shown" <<<"$text" || fail "$p.1 does not give the default number $shown"
    grep -qF "${shown//-/}" <<<"$text" || fail "$p.1 does not give the default number ${shown//-/}"
  fi
done

# The systemd units: in place, naming the installed program, and accepted by
# systemd-analyze verify without a single complaint (where systemd is).
units=$prefix/lib/systemd/system
for unit in telclock@.service telclock@.timer; do
  [ -f "$units/$unit" ] || fail "lib/systemd/system/$unit is not installed"
done
if [ -f "$units/telclock@.service" ]; then
  grep -qxF "ExecStart=$bin/telclock /D+0" "$units/telclock@.service" ||
    fail "telclock@.service does not start $bin/telclock /D+0"
  grep -qF '"TELCLOCK_COM1=/dev/%I"' "$units/telclock@.service" ||
    fail "telclock@.service does not take its device from the instance"
fi
if command -v systemd-analyze >/dev/null && [ -f "$units/telclock@.service" ] &&
  [ -f "$units/telclock@.timer" ]; then
  # The manual page that the units name is the one in the install tree.
  verify=$(MANPATH=$prefix/share/man systemd-analyze verify \
    "$units/telclock@.service" "$units/telclock@.timer" 2>&1)
  status=$?
  ((status == 0)) && [ -z "$verify" ] ||
    fail "systemd-analyze verify does not accept the units (status $status):"$'\n'"$verify"
fi

if ((failures > 0)); then
  echo "$failures check(s) of the install tree failed" >&2
  exit 1
fi
echo "install tree: ${programs[*]}, their manual pages and the systemd units in place"
