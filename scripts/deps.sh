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
