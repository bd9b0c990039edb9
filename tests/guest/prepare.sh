#!/bin/sh
# Prepares the guest machine for the guest tests, once per test run:
#   prepare.sh OUT_DIR KERNEL_DIR BUSYBOX INIT PROGRAM...
# OUT_DIR receives vmlinuz, initramfs.gz and accel (kvm or tcg). Exits 77
# (skipped) with one line saying why when something the guest needs is not
# on this machine.
set -eu
out=$1 kernel_dir=$2 busybox=$3 init=$4
shift 4

skip() {
  echo "guest tests skipped: $*"
  rm -f "$out/initramfs.gz" "$out/vmlinuz" "$out/accel"
  echo "$*" >"$out/skipped"
  exit 77
}

qemu=$(command -v qemu-system-x86_64 || true)
[ -n "$qemu" ] || skip "qemu-system-x86_64 not found (Debian package qemu-system-x86)"
[ -x "$busybox" ] || skip "no static busybox at $busybox (Debian package busybox-static)"
"$busybox" cpio --help >/dev/null 2>&1 || skip "$busybox has no cpio applet"
vmlinuz=$(ls "$kernel_dir"/boot/vmlinuz-* 2>/dev/null | head -n 1 || true)
[ -n "$vmlinuz" ] ||
  skip "no guest kernel in $kernel_dir (scripts/deps.sh unpacks Debian's linux-image-*-amd64 there)"
release=${vmlinuz##*/vmlinuz-}
modules=$kernel_dir/lib/modules/$release/kernel/drivers/usb

# The USB modules in the order they are loaded, uncompressed: busybox's
# insmod takes a plain module, and newer Debian kernels ship them compressed.
root=$out/root
rm -rf "$root"
mkdir -p "$root/bin" "$root/dev" "$root/proc" "$root/sys" "$root/modules"
for m in common/usb-common core/usbcore host/uhci-hcd mon/usbmon serial/usbserial serial/ftdi_sio; do
  f=$modules/$m.ko
  to=$root/modules/${m##*/}.ko
  if [ -f "$f" ]; then
    cp "$f" "$to"
  elif [ -f "$f.xz" ] && command -v xz >/dev/null; then
    xz -dc "$f.xz" >"$to"
  elif [ -f "$f.zst" ] && command -v zstd >/dev/null; then
    zstd -qdc "$f.zst" >"$to"
  elif [ -f "$f.gz" ]; then
    gzip -dc "$f.gz" >"$to"
  else
    skip "the guest kernel lacks $m.ko (expected at $f, plain or compressed with a tool this machine has)"
  fi
done
cp "$busybox" "$root/bin/busybox"
cp "$init" "$root/init"
chmod 755 "$root/init"
for p in "$@"; do cp "$p" "$root/bin/"; done

(cd "$root" && find . | "$busybox" cpio -o -H newc 2>/dev/null) | gzip -1 >"$out/initramfs.gz.new"
mv "$out/initramfs.gz.new" "$out/initramfs.gz"
cp "$vmlinuz" "$out/vmlinuz"
rm -rf "$root"

# Hardware virtualisation only when it is there and boots this guest: on some
# machines /dev/kvm opens and the guest then never starts. TELCLOCK_GUEST_ACCEL=tcg
# skips the trial.
accel=tcg
if [ -r /dev/kvm ] && [ -w /dev/kvm ] && [ "${TELCLOCK_GUEST_ACCEL:-}" != tcg ]; then
  if (timeout -s KILL 10 "$qemu" -machine pc,accel=kvm -cpu host -m 256 -display none \
      -monitor none -no-reboot -nodefaults -kernel "$out/vmlinuz" -initrd "$out/initramfs.gz" \
      -append "console=ttyS0 quiet panic=-1 no_timer_check tc_mode=probe" -serial stdio </dev/null 2>/dev/null |
      grep -q '^@@TC PROBE') 2>/dev/null; then
    accel=kvm
  fi
fi
echo "$accel" >"$out/accel"
rm -f "$out/skipped"
echo "guest machine ready: kernel $release, $accel, $(wc -c <"$out/initramfs.gz") bytes of initramfs"
