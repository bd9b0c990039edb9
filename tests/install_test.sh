#!/usr/bin/env bash
# Installs a build into a temporary prefix and checks the tree it makes: the
# three programs in bin/, executable and running from there, a manual page
# for each in share/man/man1/ that man finds, renders without a single warning
# and indexes, with the sections a reader looks for and the build's own
# default telephone number; the systemd units of both programs, which
# systemd-analyze accepts, whose instance gives the program the device it
# names, and whose system call filter and view of /proc let a whole run set
# the clock past a stale lock file; the hand-off's units (-ntp@), which hold
# no capability and whose filter lets a whole query through and never the
# clock's setting; the timers' fixed time of UTC, clear of
# the programs' midnight for every difference, and the service's wait before
# a whole hour; and in pages and units alike the prefix
# given at install time (a staged install with DESTDIR too).
#   tests/install_test.sh CMAKE BUILD_DIR
# Exits 77 (skipped) when every check it could make passed but some could not
# be made here; each such check is named on a line "SKIP: ...".
set -uo pipefail

if (($# != 2)); then
  echo "usage: $0 CMAKE BUILD_DIR" >&2
  exit 2
fi
cmake=$1
build=$(cd "$2" && pwd) || exit 1

# A short prefix, so that the pages' lines with its paths fit 80 columns.
work=$(mktemp -d "${TMPDIR:-/tmp}/tci.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
prefix=$work/p
bin=$prefix/bin
man1=$prefix/share/man/man1

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
skips=0
skip() {
  echo "SKIP: $*"
  skips=$((skips + 1))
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

# Each program runs from the install tree, away from the build. The help and
# the usage text go to a pipe (line mode), and asking for them touches no port.
cd "$work" || exit 1
declare -A default_number
for p in telclock telclkfd; do
  [ -x "$bin/$p" ] || continue
  upper=${p^^}
  "$bin/$p" --help </dev/null | cat >"$work/help"
  status=${PIPESTATUS[0]}
  ((status == 0)) || fail "$p --help ended with status $status, not 0"
  grep -q "^Usage: $p \[OPTION\]" "$work/help" && grep -q "man $p\$" "$work/help" ||
    fail "$p --help did not print its help; it printed:"$'\n'"$(<"$work/help")"
  "$bin/$p" "?" </dev/null | cat >"$work/usage"
  status=${PIPESTATUS[0]}
  output=$(<"$work/usage")
  ((status == 0)) || fail "$p '?' ended with status $status, not 0"
  grep -qxF "Use: $upper /Cport /Nnumber /Ddiff" <<<"$output" ||
    fail "$p '?' did not print its usage text; it printed:"$'\n'"$output"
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
  # The simulator is of the same release as the programs.
  for p in telclock telclkfd; do
    [ -x "$bin/$p" ] || continue
    version=$("$bin/$p" --version </dev/null)
    [ "$("$bin/modemsim" --version </dev/null)" = "modemsim ${version#"$p "}" ] ||
      fail "modemsim --version says '$("$bin/modemsim" --version </dev/null 2>&1)', $p --version '$version'"
  done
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

  # Each option that the simulator's --help lists is an item of its own in
  # the page's OPTIONS, its name at the start of the item's tag line, not
  # run into the text of the item before it.
  if [ "$p" = modemsim ] && [ -x "$bin/$p" ]; then
    options_text=$(sed -n '/^OPTIONS$/,/^[A-Z][A-Z ]*$/p' <<<"$text")
    for option in $("$bin/$p" --help </dev/null | grep -oE '^ +(-[A-Za-z], )?--[a-z-]+' | grep -oE -- '--[a-z-]+'); do
      grep -qE -- "^ {7}(-[A-Za-z], )?$option( |,|$)" <<<"$options_text" ||
        fail "$p.1 has no item of its own for $option in OPTIONS"
    done
  fi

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

# The pages name the tree they are installed in, not the prefix the build was
# configured with.
configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
units=$prefix/lib/systemd/system
examples=$prefix/share/doc/telclock/examples
if [ -f "$man1/telclock.1" ]; then
  text=$(render "$man1/telclock.1" 2>/dev/null)
  for named in "$units/telclock@.service" "$units/telclock@.timer" "$bin/telclock" \
    "$examples/telclock.default"; do
    grep -qF "$named" <<<"$text" || fail "telclock.1 does not name $named"
  done
fi
if [ -f "$man1/telclkfd.1" ]; then
  text=$(render "$man1/telclkfd.1" 2>/dev/null)
  for named in "$units/telclkfd@.service" "$units/telclkfd@.timer"; do
    grep -qF "$named" <<<"$text" || fail "telclkfd.1 does not name $named"
  done
fi
if [ -n "$configured" ] && [ "$configured" != "$prefix" ]; then
  for f in "$man1"/*.1 "$units"/* "$examples"/*; do
    [ -f "$f" ] || continue
    grep -qF "$configured/" "$f" && fail "${f#"$prefix"/} names the configured prefix $configured"
  done
fi

# The units of both programs and the example of their settings file, in
# place, with every build variable filled in, naming the installed program and
# its page, and taking the device from the instance.
[ -f "$examples/telclock.default" ] || fail "share/doc/telclock/examples/telclock.default is not installed"
for p in telclock telclkfd; do
  for unit in "$p@.service" "$p@.timer"; do
    if [ ! -f "$units/$unit" ]; then
      fail "lib/systemd/system/$unit is not installed"
    elif grep -q '@[A-Z_]*@' "$units/$unit"; then
      fail "$unit holds a build variable that was not filled in"
    fi
    [ -f "$units/$unit" ] && { grep -qxF "Documentation=man:$p(1)" "$units/$unit" ||
      fail "$unit does not name its page as man:$p(1)"; }
  done
  service=$units/$p@.service
  [ -f "$service" ] || continue
  grep -q "^ExecStart=$bin/$p --device=%f " "$service" ||
    fail "$p@.service does not start $bin/$p --device=%f"
  # Every variable the command line takes has a default in the unit and is
  # described in the example settings file.
  for variable in $(sed -n 's/^ExecStart=//p' "$service" | grep -o '\$[{]\?[A-Z_]*' | tr -d '${'); do
    grep -qE "^Environment=.*[ \"]$variable=" "$service" ||
      fail "$p@.service gives \$$variable no default"
    grep -q "^#$variable=" "$examples/telclock.default" 2>/dev/null ||
      fail "telclock.default does not describe $variable"
  done
done

# The hand-off's units: installed and filled in, naming the page, with a
# default for each variable of their command line, and never the right to
# set the clock.
for p in telclock telclkfd; do
  for unit in "$p-ntp@.service" "$p-ntp@.timer"; do
    if [ ! -f "$units/$unit" ]; then
      fail "lib/systemd/system/$unit is not installed"
    elif grep -q '@[A-Z_]*@' "$units/$unit"; then
      fail "$unit holds a build variable that was not filled in"
    else
      grep -qxF "Documentation=man:$p(1)" "$units/$unit" || fail "$unit does not name its page $p(1)"
    fi
  done
  service=$units/$p-ntp@.service
  [ -f "$service" ] || continue
  grep -q "^ExecStart=$bin/$p --device=%f " "$service" ||
    fail "$p-ntp@.service does not start $bin/$p --device=%f"
  for variable in $(sed -n 's/^ExecStart=//p' "$service" | grep -o '\$[{]\?[A-Z_]*' | tr -d '${'); do
    grep -q "^Environment=.*\b$variable=" "$service" || fail "$p-ntp@.service gives \$$variable no default"
    grep -q "^#$variable=" "$examples/telclock.default" 2>/dev/null ||
      fail "telclock.default does not describe $variable"
  done
  grep -qx 'CapabilityBoundingSet=' "$service" || fail "$p-ntp@.service keeps capabilities"
  grep -qx 'ProtectClock=yes' "$service" || fail "$p-ntp@.service may set the clock"
done
[ -f "$examples/chrony-telclock.conf" ] || fail "share/doc/telclock/examples/chrony-telclock.conf is not installed"

all_units=()
for p in telclock telclkfd; do
  for unit in "$p@.service" "$p@.timer" "$p-ntp@.service" "$p-ntp@.timer"; do
    [ -f "$units/$unit" ] && all_units+=("$units/$unit")
  done
done
if ! command -v systemd-analyze >/dev/null || ! command -v systemd-escape >/dev/null; then
  skip "systemd-analyze is not installed: the units were not verified"
elif ((${#all_units[@]} == 8)); then
  # The units of one device, as an administrator would check them, with the
  # prefix's pages where man looks for them (as /usr/local's are), so that
  # the pages the units name by name are found. (A template on its own is
  # read for the instance "i", whose device /i is no device.)
  mkdir -p "$work/instances"
  instances=()
  for unit in "${all_units[@]}"; do
    name=${unit##*/}
    instance=${name/@./@$(systemd-escape --path /dev/ttyACM0).}
    ln -sf "$unit" "$work/instances/$instance"
    instances+=("$work/instances/$instance")
  done
  verify=$(MANPATH=$prefix/share/man systemd-analyze verify "${instances[@]}" 2>&1)
  status=$?
  ((status == 0)) && [ -z "$verify" ] ||
    fail "systemd-analyze verify does not accept the units (status $status):"$'\n'"$verify"

  # What the service of an instance runs, with the specifiers resolved by
  # systemd's own unit loader: a link named as the instance, loaded by
  # verify, whose debugging output shows the unit as loaded. The device
  # comes back whole from the escaped instance, a USB modem's lasting name
  # included, and the unit binds itself to that device.
  for device in /dev/ttyACM0 /dev/serial/by-id/usb-Example_Modem_1200-if00; do
    device_unit=$(systemd-escape --path --suffix=device "$device")
    for p in telclock telclkfd; do
      instance=$(systemd-escape --template="$p@.service" --path "$device")
      ln -sf "$units/$p@.service" "$work/instances/$instance"
      loaded=$(SYSTEMD_LOG_LEVEL=debug systemd-analyze verify --man=no \
        "$work/instances/$instance" 2>&1)
      command=$(sed -n '/-> ExecStart:/,/Command Line:/s/^[[:space:]]*Command Line: //p' <<<"$loaded" | head -n 1)
      if [ -z "$command" ]; then
        fail "systemd-analyze verify shows no command line for $instance:"$'\n'"$loaded"
        continue
      fi
      read -r -a words <<<"$command"
      [ "${words[0]}" = "$bin/$p" ] && [ "${words[1]}" = "--device=$device" ] ||
        fail "$instance runs '$command', not $bin/$p --device=$device"
      for dependency in BindsTo After; do
        grep -qxF $'\t\t'"$dependency: $device_unit (origin-file)" <<<"$loaded" ||
          fail "$instance does not have $dependency=$device_unit"
      done
      grep -qxF $'\t\t'"DeviceAllow: $device rw" <<<"$loaded" ||
        fail "$instance does not allow the device $device"
    done
  done

  # The exposure score of each service, as the README quotes it.
  for p in telclock telclkfd telclock-ntp telclkfd-ntp; do
    instance=$(systemd-escape --template="$p@.service" --path /dev/ttyACM0)
    score=$(SYSTEMD_UNIT_PATH="$units:" systemd-analyze security --offline=yes --no-pager \
      "$instance" 2>&1 | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
    if [ -z "$score" ]; then
      fail "systemd-analyze security --offline=yes gives no score for $instance"
    elif ! awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }'; then
      fail "the exposure of $instance is $score, more than 2.0"
    else
      echo "exposure of $instance: $score"
    fi
  done
fi

# The timers call at a fixed time of UTC, the same whatever the machine's
# zone, and no run they start, from the timer's instant through its random
# delay and the service's time limit, meets the programs' midnight (UTC plus
# the difference /D) for any difference the clock takes, -47 to +47 hours.
if command -v systemd-analyze >/dev/null; then
  service=$units/telclock@.service
  for p in telclock telclkfd; do
    timer=$units/$p@.timer
    [ -f "$timer" ] || continue
    calendar=$(sed -n 's/^OnCalendar=//p' "$timer")
    span() { systemd-analyze timespan "$1" 2>/dev/null | sed -n '2s/.*: *\([0-9]*\)$/\1/p'; }
    delay=$(span "$(sed -n 's/^RandomizedDelaySec=//p' "$timer")")
    limit=$(span "$(sed -n 's/^TimeoutStartSec=//p' "$units/$p@.service")")
    if [ -z "$calendar" ] || [ -z "$delay" ] || [ -z "$limit" ]; then
      fail "$p@.timer or its service gives no OnCalendar=, RandomizedDelaySec= or TimeoutStartSec="
      continue
    fi
    window=$(((delay + limit) / 1000000))
    elapses= first=
    # Zones other than UTC, for which the calendar gives each instant in UTC too.
    for zone in Europe/Berlin Asia/Kolkata America/St_Johns; do
      these=$(TZ=$zone systemd-analyze calendar --iterations=3 "$calendar" 2>/dev/null |
        sed -n 's/^ *(in UTC): //p' | paste -sd, -)
      if [ -z "$these" ]; then
        fail "systemd-analyze calendar does not read $p@.timer's OnCalendar=$calendar"
        break
      elif [ -z "$elapses" ]; then
        elapses=$these first=$zone
      elif [ "$these" != "$elapses" ]; then
        fail "$p@.timer calls at $these in the zone $zone, at $elapses in $first: not a fixed time of UTC"
        break
      fi
    done
    met=()
    IFS=, read -r -a instants <<<"$elapses"
    for instant in "${instants[@]}"; do
      start=$(date -u -d "${instant% UTC}" +%s) || continue
      for ((difference = -47; difference <= 47; difference++)); do
        # Seconds from the start to the next local midnight.
        into=$((((start + difference * 3600) % 86400 + 86400) % 86400))
        ((into == 0 || 86400 - into > window)) || met+=("/D$difference at $instant")
      done
    done
    ((${#met[@]} == 0)) ||
      fail "$p@.timer ($calendar, a delay of $((delay / 1000000)) s, a run of up to $((limit / 1000000)) s) meets the programs' midnight: ${met[*]:0:4}"
  done
else
  skip "systemd-analyze is not installed: the timers' times were not checked"
fi

# A start of the service in the last two minutes before a whole hour of UTC
# (a retry, a boot's catch-up of a missed day, a start by hand) waits until
# just past it: its ExecStartPre= guard, run as systemd runs it ("$$" and
# "%%" unescaped) with the time of day and the sleep played by stand-ins.
service=$units/telclock@.service
guard=$(sed -n "s/^ExecStartPre=\/bin\/sh -c '\(.*\)'$/\1/p" "$service" 2>/dev/null)
guard=${guard//'$$'/'$'}
guard=${guard//'%%'/'%'}
if [ -z "$guard" ]; then
  fail "telclock@.service has no ExecStartPre=/bin/sh -c '...' guard before a whole hour"
else
  mkdir -p "$work/stand-ins"
  printf '#!/bin/sh\necho "$FAKE_NOW"\n' >"$work/stand-ins/date"
  printf '#!/bin/sh\necho "$1" >"$SLEPT"\n' >"$work/stand-ins/sleep"
  chmod +x "$work/stand-ins/date" "$work/stand-ins/sleep"
  hour=1798970400 # a whole hour of UTC
  # seconds into the hour, then the sleep expected ("-" for none)
  for case in "0 -" "1800 -" "3479 -" "3480 125" "3540 65" "3599 6"; do
    read -r into expected <<<"$case"
    rm -f "$work/slept"
    FAKE_NOW=$((hour + into)) SLEPT=$work/slept PATH=$work/stand-ins:$PATH sh -c "$guard"
    status=$?
    slept=$(cat "$work/slept" 2>/dev/null || echo -)
    ((status == 0)) && [ "$slept" = "$expected" ] ||
      fail "the guard at $into s into a UTC hour slept '$slept' (status $status), not '$expected'"
  done
fi

# Each program runs under its unit's system call filter: a whole run against
# the simulator, under strace with every call that the filter refuses failing
# as the unit makes it fail (SystemCallErrorNumber=), still sets the clock.
# The filter is the groups that the unit allows less those it takes out again.
service=$units/telclock@.service
if ! command -v strace >/dev/null || ! command -v systemd-analyze >/dev/null; then
  skip "strace or systemd-analyze is not installed: the system call filter was not checked"
elif grep -q '^TELCLOCK_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  # The sanitizers' own runtime makes calls (ptrace for the leak check) that
  # the program never does.
  echo "the system call filter is checked in a build without sanitizers"
elif [ -f "$service" ] && [ -x "$bin/modemsim" ]; then
  # The calls of systemd-analyze syscall-filter's groups, with the groups
  # named within them.
  calls_of() {
    local group line
    for group in "$@"; do
      systemd-analyze syscall-filter --no-pager "$group" 2>/dev/null | sed -n '2,$p' |
        sed 's/^[[:space:]]*//' | grep -v '^#\|^$' | while read -r line; do
          if [[ $line == @* ]]; then calls_of "$line"; else echo "$line"; fi
        done
    done
  }
  allowed=() denied=()
  while read -r value; do
    read -r -a groups <<<"${value#\~}"
    if [[ $value == ~* ]]; then denied+=("${groups[@]}"); else allowed+=("${groups[@]}"); fi
  done < <(sed -n 's/^SystemCallFilter=//p' "$service")
  errno=$(sed -n 's/^SystemCallErrorNumber=//p' "$service")
  calls_of "${allowed[@]}" | sort -u >"$work/allowed"
  : >"$work/denied"
  ((${#denied[@]})) && calls_of "${denied[@]}" | sort -u >"$work/denied"
  comm -23 "$work/allowed" "$work/denied" >"$work/filter"
  grep -qx clock_settime "$work/filter" || fail "the filter of telclock@.service refuses clock_settime"
  if [ -z "$errno" ] || ! [ -s "$work/filter" ]; then
    fail "telclock@.service has no SystemCallFilter= allow list with a SystemCallErrorNumber="
  else
    # strace's set of every call but these; "?" for names it may not know.
    refused="!$(sed 's/^/?/' "$work/filter" | paste -sd, -)"
    # The unit's view of /proc (ProtectProc=, ProcSubset=): where this test
    # may mount a proc of its own (root, in a mount namespace of the run's
    # own), the run sees /proc mounted with those options, as under the unit.
    proc_options=$(sed -n 's/^ProtectProc=\(invisible\|noaccess\|ptraceable\)$/hidepid=\1/p;
      s/^ProcSubset=\(pid\)$/subset=\1/p' "$service" | paste -sd, -)
    proc_view=()
    if [ -n "$proc_options" ]; then
      if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
        # The run's own /proc, and where the unit leaves only the processes'
        # entries, no sign of the others (/proc/stat); 97 if the mount failed.
        proc_view=(unshare -m sh -c 'mount -t proc -o "$1" proc /proc || exit 97
          [ "${1#*subset=pid}" = "$1" ] || [ ! -e /proc/stat ] || exit 97
          shift && exec "$@"' sh "$proc_options")
      else
        skip "the runs under the filter did not see /proc as the unit shows it ($proc_options): that needs root and unshare"
      fi
    fi
    for p in telclock telclkfd; do
      [ -x "$bin/$p" ] || continue
      link=$work/modem-$p
      "$bin/modemsim" --link "$link" --dial-delay 0.2 --log "$work/modemsim-$p.log" &
      sim=$!
      for _ in $(seq 200); do [ -L "$link" ] && break; sleep 0.05; done
      # Far off, so that a clock left alone cannot pass for one set.
      echo -100000000000000 >"$work/clock-$p"
      # A stale lock file on the device, of a process that has ended, which
      # the run must find stale and take over from what it may read.
      stale=
      device=$(readlink -f "$link")
      name=${device#/dev/}
      if [ -w /run/lock ] && [ -n "$name" ]; then
        sh -c 'exit 0' &
        dead=$!
        wait "$dead"
        if ! kill -0 "$dead" 2>/dev/null; then
          stale=/run/lock/LCK..${name//\//_}
          printf '%10d\n' "$dead" >"$stale"
        fi
      fi
      # The device as the unit gives it, TZ as the unit sets it; the ports'
      # variables too, so that no run could reach a real port.
      TZ=UTC0 TELCLOCK_COM1=$link TELCLKFD_PORT0=$link TELCLOCK_CLOCK_FILE=$work/clock-$p \
        "${proc_view[@]}" \
        strace -f -qq -o "$work/trace-$p" -e trace=all -e "inject=$refused:error=$errno" \
        "$bin/$p" --device="$link" /N123 /D+0 </dev/null >"$work/run-$p" 2>&1
      status=$?
      # The lock is looked at while the simulator still holds the
      # pseudo-terminal: once it lets go, another test's run may get the same
      # device name and lock it in its own right.
      if [ -n "$stale" ] && [ -e "$stale" ]; then
        fail "$p under its unit's settings left the lock file $stale: $(cat "$stale")"
        rm -f "$stale"
      fi
      kill "$sim" 2>/dev/null
      wait "$sim" 2>/dev/null
      offset=$(cat "$work/clock-$p")
      refusals=$(grep '(INJECTED)$' "$work/trace-$p" 2>/dev/null | sed -E 's/^[0-9]+ +//; s/\(.*//' |
        sort -u | tr '\n' ' ')
      if ((status == 97)) && ((${#proc_view[@]})); then
        fail "no /proc with $proc_options could be mounted for the run of $p"
      elif ((status != 0)); then
        fail "$p under its unit's filter ended with status $status (refused: ${refusals:-nothing}):"$'\n'"$(tail -n 3 "$work/run-$p")"
      elif ! grep -qF "$link" "$work/run-$p"; then
        fail "the report line of $p does not name the device $link:"$'\n'"$(tail -n 1 "$work/run-$p")"
      elif ((${offset#-} > 1000000000)); then
        fail "$p under its unit's filter left the clock file at $offset"
      else
        echo "$p under its unit's filter${proc_view:+ and /proc ($proc_options)}: status 0, the clock set${stale:+ past a stale lock}; calls refused: ${refusals:-none}"
      fi
    done
    # The hand-off's unit has a filter of its own, without the clock's calls:
    # a whole call under it, a query, which sets nothing as a hand-off does.
    ntp_service=$units/telclock-ntp@.service
    if [ -f "$ntp_service" ] && [ -x "$bin/telclock" ]; then
      ntp_allowed=() ntp_denied=()
      while read -r value; do
        read -r -a groups <<<"${value#\~}"
        if [[ $value == ~* ]]; then ntp_denied+=("${groups[@]}"); else ntp_allowed+=("${groups[@]}"); fi
      done < <(sed -n 's/^SystemCallFilter=//p' "$ntp_service")
      ntp_errno=$(sed -n 's/^SystemCallErrorNumber=//p' "$ntp_service")
      calls_of "${ntp_allowed[@]}" | sort -u >"$work/ntp-allowed"
      : >"$work/ntp-denied"
      ((${#ntp_denied[@]})) && calls_of "${ntp_denied[@]}" | sort -u >"$work/ntp-denied"
      comm -23 "$work/ntp-allowed" "$work/ntp-denied" >"$work/ntp-filter"
      grep -qx -e clock_settime -e clock_adjtime "$work/ntp-filter" &&
        fail "the filter of telclock-ntp@.service lets the clock be set"
      ntp_refused="!$(sed 's/^/?/' "$work/ntp-filter" | paste -sd, -)"
      link=$work/modem-ntp
      "$bin/modemsim" --link "$link" --dial-delay 0.2 --log "$work/modemsim-ntp.log" &
      sim=$!
      for _ in $(seq 200); do [ -L "$link" ] && break; sleep 0.05; done
      echo -100000000000000 >"$work/clock-ntp"
      TZ=UTC0 TELCLOCK_COM1=$link TELCLKFD_PORT0=$link TELCLOCK_CLOCK_FILE=$work/clock-ntp \
        "${proc_view[@]}" \
        strace -f -qq -o "$work/trace-ntp" -e trace=all -e "inject=$ntp_refused:error=${ntp_errno:-EPERM}" \
        "$bin/telclock" --device="$link" --query --exact /N123 /D+0 </dev/null >"$work/run-ntp" 2>&1
      status=$?
      kill "$sim" 2>/dev/null
      wait "$sim" 2>/dev/null
      refusals=$(grep '(INJECTED)$' "$work/trace-ntp" 2>/dev/null | sed -E 's/^[0-9]+ +//; s/\(.*//' |
        sort -u | tr '\n' ' ')
      if ((status != 0)); then
        fail "telclock --query under telclock-ntp@.service's filter ended with status $status (refused: ${refusals:-nothing}):"$'\n'"$(tail -n 3 "$work/run-ntp")"
      elif ! grep -qF "clock not set (query)" "$work/run-ntp"; then
        fail "telclock --query under telclock-ntp@.service's filter: $(tail -n 1 "$work/run-ntp")"
      elif [ "$(cat "$work/clock-ntp")" != -100000000000000 ]; then
        fail "telclock --query under telclock-ntp@.service's filter changed the clock file"
      else
        echo "telclock --query under telclock-ntp@.service's filter: status 0, nothing set; calls refused: ${refusals:-none}"
      fi
    fi
    # The guard before a whole hour under the same filter: the real date, and
    # the real sleep of its shortest wait (the time of day played as one
    # second before a whole hour).
    if [ -n "$guard" ]; then
      mkdir -p "$work/date-only"
      ln -sf "$work/stand-ins/date" "$work/date-only/date"
      real_date=$(command -v date)
      FAKE_NOW=$((1798970400 + 3599)) PATH=$work/date-only:$PATH \
        strace -f -qq -o "$work/trace-guard" -e trace=all -e "inject=$refused:error=$errno" \
        sh -c "$real_date -u +%s >/dev/null && $guard" </dev/null >"$work/run-guard" 2>&1
      status=$?
      ((status == 0)) || fail "the service's guard before a whole hour under its filter ended with status $status:"$'\n'"$(tail -n 3 "$work/run-guard")"
    fi
  fi
fi

# A staged install (DESTDIR) for another prefix: the files land under the
# stage, and name the prefix, as they will once the stage is copied there.
stage=$work/stage
target=/opt/telclock-install-test
if ! DESTDIR=$stage "$cmake" --install "$build" --prefix "$target" >"$work/stage.log" 2>&1; then
  cat "$work/stage.log" >&2
  fail "DESTDIR=$stage cmake --install $build --prefix $target"
else
  [ -e "$target" ] && fail "the staged install wrote to $target itself"
  for f in "$stage$target/share/man/man1/telclock.1" "$stage$target/lib/systemd/system/telclkfd@.service"; do
    if [ ! -f "$f" ]; then
      fail "${f#"$stage"} is not in the stage"
    else
      named=$target/
      [[ $f == *.1 ]] && named=${named//-/\\-}  # as a page writes a path
      grep -qF "$named" "$f" || fail "${f#"$stage"} does not name $target"
      grep -qF "$stage" "$f" && fail "${f#"$stage"} names the stage $stage"
    fi
  done
fi

if ((failures > 0)); then
  echo "$failures check(s) of the install tree failed" >&2
  exit 1
fi
if ((skips > 0)); then
  echo "install tree: every check that could be made passed; $skips skipped"
  exit 77
fi
echo "install tree: ${programs[*]}, their manual pages and the systemd units in place"
