# Installs the Debian packages the build and the tests need, when they are
# missing. Sourced by test.sh and demo.sh.
telclock_install_deps() {
  telclock_build_deps pkg-config libgtest-dev libgmock-dev libvterm-dev man-db "$@"
}

# The packages that building the programs alone needs (-DTELCLOCK_TESTS=OFF),
# and those named after it.
telclock_build_deps() {
  local packages=(g++ cmake make "$@")
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  if [ "$(id -u)" = 0 ]; then
    echo "== Installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them first:  sudo apt-get install ${missing[*]}" >&2
    return 1
  fi
}

# What some tests run besides the build's own programs: minicom (the lock
# files of a serial terminal program), setcap from libcap2-bin (a run with a
# file capability), setpriv from util-linux (runs as another user), and
# systemd-analyze from systemd and strace (the checks of the installed units
# and of the system calls their filter lets through). Nothing here is fatal:
# without them those tests are skipped, and test.sh's summary names each.
telclock_test_deps() {
  local packages=(minicom libcap2-bin util-linux systemd strace) missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  if [ "$(id -u)" = 0 ]; then
    echo "== Installing ${missing[*]} (tests)"
    export DEBIAN_FRONTEND=noninteractive
    { apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null 2>&1 ||
      { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }; } ||
      echo "Could not install ${missing[*]}: the tests that use them will be skipped" >&2
  else
    echo "Some tests need: sudo apt-get install --no-install-recommends ${missing[*]}" >&2
  fi
}

# What the guest tests (tests/guest/) need: QEMU, a static busybox, and a
# guest kernel with its USB serial modules, unpacked from Debian's generic
# kernel package into DIR (default build/guest-kernel) without installing it.
# Nothing here is fatal: what cannot be had is named, and the guest tests
# then say why they are skipped.
telclock_guest_deps() {
  local dir=${1:-build/guest-kernel}
  local packages=(qemu-system-x86 busybox-static) missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  # busybox-static replaces the dynamic busybox: never behind the user's back.
  if [[ " ${missing[*]} " == *" busybox-static "* ]] &&
    dpkg-query -W -f='${Status}' busybox 2>/dev/null | grep -q 'install ok installed'; then
    echo "The guest tests need busybox-static, which would replace the installed busybox:" \
      "install it yourself to run them" >&2
    missing=("${missing[@]/busybox-static/}")
    missing=(${missing[@]})
  fi
  if ((${#missing[@]})); then
    if [ "$(id -u)" = 0 ]; then
      echo "== Installing ${missing[*]} (guest tests)"
      export DEBIAN_FRONTEND=noninteractive
      { apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null 2>&1 ||
        { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }; } ||
        echo "Could not install ${missing[*]}: the guest tests will be skipped" >&2
    else
      echo "The guest tests need: sudo apt-get install --no-install-recommends ${missing[*]}" >&2
    fi
  fi
  compgen -G "$dir/boot/vmlinuz-*" >/dev/null && return 0
  command -v apt-get >/dev/null || return 0
  # The version the generic kernel's meta-package points at.
  local image
  image=$(apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-amd64\)$/\1/p' | head -n 1)
  if [ -z "$image" ] && [ "$(id -u)" = 0 ]; then
    # A fresh machine may have no package lists yet.
    apt-get update -qq >/dev/null 2>&1
    image=$(apt-cache depends linux-image-amd64 2>/dev/null |
      sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-amd64\)$/\1/p' | head -n 1)
  fi
  if [ -z "$image" ]; then
    echo "No guest kernel package found (apt-cache depends linux-image-amd64): the guest tests will be skipped" >&2
    return 0
  fi
  echo "== Unpacking $image into $dir (guest tests)"
  local work
  work=$(mktemp -d)
  if (cd "$work" && apt-get download -qq "$image" >/dev/null 2>&1) &&
    dpkg-deb -x "$work"/*.deb "$work/x"; then
    # Only the kernel and its USB drivers are kept.
    mkdir -p "$dir"
    rm -rf "$dir/boot" "$dir/lib"
    mkdir -p "$dir/boot"
    cp "$work"/x/boot/vmlinuz-* "$dir/boot/"
    local m
    for m in "$work"/x/lib/modules/*; do
      mkdir -p "$dir/lib/modules/${m##*/}/kernel/drivers"
      cp -a "$m/kernel/drivers/usb" "$dir/lib/modules/${m##*/}/kernel/drivers/"
    done
  else
    echo "Could not fetch or unpack $image: the guest tests will be skipped" >&2
  fi
  rm -rf "$work"
}

# What the tests of the hand-off to an NTP daemon run: chrony's chronyd and
# chronyc, unpacked from Debian's chrony package into DIR (default
# build/chrony) without installing it. Installing the package would make the
# machine's time setup chrony's: it replaces systemd-timesyncd and starts a
# service that disciplines the real clock. The tests run their own chronyd,
# with its own configuration, that never touches the clock. An installed
# chrony is used as it is. The libraries chronyd and chronyc need are
# installed as libraries where they are missing. Nothing here is fatal: what
# cannot be had is named, and the tests that need chronyd say why they are
# skipped.
telclock_chrony_deps() {
  local dir=${1:-build/chrony}
  if dpkg-query -W -f='${Status}' chrony 2>/dev/null | grep -q 'install ok installed'; then
    return 0
  fi
  if [ ! -x "$dir/usr/sbin/chronyd" ] || [ ! -x "$dir/usr/bin/chronyc" ]; then
    command -v apt-get >/dev/null || {
      echo "No apt-get to fetch chrony: the tests with chronyd will be skipped" >&2
      return 0
    }
    echo "== Unpacking chrony into $dir (tests of the hand-off to chronyd)"
    local work
    work=$(mktemp -d)
    chmod 755 "$work"  # apt-get download fetches as its own user
    if ! (cd "$work" && apt-get download -qq chrony >/dev/null 2>&1); then
      [ "$(id -u)" = 0 ] && apt-get update -qq >/dev/null 2>&1
      (cd "$work" && apt-get download -qq chrony >/dev/null 2>&1)
    fi
    if compgen -G "$work/chrony_*.deb" >/dev/null && dpkg-deb -x "$work"/chrony_*.deb "$work/x"; then
      mkdir -p "$dir/usr/sbin" "$dir/usr/bin"
      cp "$work/x/usr/sbin/chronyd" "$dir/usr/sbin/"
      cp "$work/x/usr/bin/chronyc" "$dir/usr/bin/"
      # The libraries the package depends on, for the check below.
      dpkg-deb -f "$work"/chrony_*.deb Depends >"$dir/depends"
    else
      echo "Could not fetch or unpack chrony: the tests with chronyd will be skipped" >&2
    fi
    rm -rf "$work"
  fi
  [ -x "$dir/usr/sbin/chronyd" ] || return 0
  # Every shared library the two programs load must be there.
  if ldd "$dir/usr/sbin/chronyd" "$dir/usr/bin/chronyc" 2>/dev/null | grep -q 'not found'; then
    local libraries=() p
    for p in $(tr ',' '\n' <"$dir/depends" 2>/dev/null | sed -n 's/^ *\(lib[^ (]*\).*/\1/p'); do
      dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || libraries+=("$p")
    done
    if ((${#libraries[@]})) && [ "$(id -u)" = 0 ]; then
      echo "== Installing ${libraries[*]} (chronyd's libraries)"
      export DEBIAN_FRONTEND=noninteractive
      apt-get install -y -qq --no-install-recommends "${libraries[@]}" >/dev/null 2>&1 ||
        echo "Could not install ${libraries[*]}" >&2
    elif ((${#libraries[@]})); then
      echo "chronyd needs: sudo apt-get install --no-install-recommends ${libraries[*]}" >&2
    fi
    if ldd "$dir/usr/sbin/chronyd" "$dir/usr/bin/chronyc" 2>/dev/null | grep -q 'not found'; then
      echo "chronyd or chronyc lacks a library:" \
        "$(ldd "$dir/usr/sbin/chronyd" "$dir/usr/bin/chronyc" | sed -n 's/^\t*\([^ ]*\) => not found/\1/p' | sort -u | tr '\n' ' ')" \
        "- the tests with chronyd will be skipped" >&2
    fi
  fi
}
