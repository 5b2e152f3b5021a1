#!/usr/bin/env bash
# Finds in its cache, or fetches, what scripts/check-vm-arm.sh boots on
# qemu's Raspberry Pi Zero (raspi0: an ARM1176, the box's processor): Debian
# 12's armel kernel for the Raspberry Pi, the board's device tree, the kernel
# modules the check loads and a static busybox for the initramfs's shell.
# Prints the directory that holds them: vmlinuz, board.dtb, busybox and
# modules/ (the .ko files, flat).
#
# Cached in $POSNODE_VM_CACHE (default /var/cache/posnode-vm), keyed by this
# script and the mirror; remove the directory to fetch the mirror's newest kernel.
#
# Usage: scripts/vm-arm-image.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
suite=bookworm
cache=${POSNODE_VM_CACHE:-/var/cache/posnode-vm}

die() { echo "vm-arm-image: $*" >&2; exit 1; }

# From the mirror apt on this machine uses (or POSNODE_DEBIAN_MIRROR).
sources_text=$("$root/scripts/debian-mirror.sh" sources) || die "no Debian mirror to fetch packages from"
mapfile -t sources <<<"$sources_text"

"$root/scripts/install-deps.sh" mmdebstrap qemu-system-arm cpio socat >&2 ||
  die "could not install the host's tools"

# The modules, in the order the check loads them: the gadget side (configfs
# gadgets with the printer function on a dummy host controller), the
# kernel's printer driver, and the USB network device through which the
# board reaches the host.
modules=(configfs libcomposite usb_f_printer dummy_hcd usblp mii usbnet cdc_ether)
key=$( { cat "$0"; echo "${sources[*]}"; } | sha256sum | cut -c1-16)
image="$cache/rpi-$key"
if [ -f "$image/vmlinuz" ]; then
  echo "$image"
  exit 0
fi

mkdir -p "$cache"
work="$cache/work-rpi-$key"
rm -rf "$work"
mkdir -p "$work/out/modules"
trap 'rm -rf "$work"' EXIT
echo "vm-arm-image: fetching the armel kernel for the Raspberry Pi and busybox" >&2
# extract: the packages' files only, nothing configured or run.
mmdebstrap --variant=extract --mode=root --architectures=armel \
  --include=linux-image-rpi,busybox-static "$suite" "$work/tree" \
  "${sources[@]}" >"$work/mmdebstrap.log" 2>&1 ||
  { tail -30 "$work/mmdebstrap.log" >&2; die "mmdebstrap failed"; }
tree="$work/tree"
kernel=$(ls "$tree"/boot/vmlinuz-*-rpi | sort -V | tail -1)
release=${kernel##*/vmlinuz-}
cp "$kernel" "$work/out/vmlinuz"
cp "$tree/usr/lib/linux-image-$release/bcm2835-rpi-zero.dtb" "$work/out/board.dtb"
cp "$tree/bin/busybox" "$work/out/busybox"
for m in "${modules[@]}"; do
  file=$(find "$tree/lib/modules/$release" -name "$m.ko" | head -1)
  [ -n "$file" ] || die "the kernel $release has no module $m"
  cp "$file" "$work/out/modules/"
done
printf '%s\n' "${modules[@]}" >"$work/out/modules/order"
echo "$release" >"$work/out/release"
rm -rf "$image"
mv "$work/out" "$image"
echo "$image"
