#!/usr/bin/env bash
# Builds, or finds in its cache, the virtual machine that scripts/check-vm.sh
# boots: Debian 12 amd64 with systemd, udev, Debian's kernel and what the
# posnode package depends on, as a shop's box has them (posnode itself is
# installed at each boot, from the package under test). Prints the
# directory that holds it: root.img (ext4, the whole root file system),
# vmlinuz and initrd.img.
#
# Cached in $POSNODE_VM_CACHE (default /var/cache/posnode-vm), keyed by this
# script, the package's dependencies and the mirror; remove the directory to build
# it again with the mirror's newest packages.
#
# Usage: scripts/vm-image.sh DEB
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
deb=${1:?usage: scripts/vm-image.sh DEB}
suite=bookworm
cache=${POSNODE_VM_CACHE:-/var/cache/posnode-vm}

die() { echo "vm-image: $*" >&2; exit 1; }

# From the mirror apt on this machine uses (or POSNODE_DEBIAN_MIRROR).
sources_text=$("$root/scripts/debian-mirror.sh" sources) || die "no Debian mirror to fetch packages from"
mapfile -t sources <<<"$sources_text"

"$root/scripts/install-deps.sh" mmdebstrap e2fsprogs qemu-system-x86 qemu-utils socat >&2 ||
  die "could not install the host's tools"

depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/ //g' | grep . |
          grep -vx posnode | paste -sd, -)
# What a box's system has besides: the init, the device manager, the kernel
# and its modules' tools; curl and the USB tools serve the check.
include="$depends,systemd,systemd-sysv,udev,kmod,linux-image-amd64,initramfs-tools,curl,usbutils"
key=$( { echo "$include"; echo "${sources[*]}"; cat "$0"; } | sha256sum | cut -c1-16)
image="$cache/image-$key"
if [ -f "$image/root.img" ]; then
  echo "$image"
  exit 0
fi

mkdir -p "$cache"
work="$cache/work-$key"
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
rootfs="$work/rootfs"
echo "vm-image: building the image $key with mmdebstrap (a few minutes)" >&2

# The guest's own setup, run in the new root file system before its kernel's
# initramfs is built:
# - the block device and file system modules in the initramfs;
# - the network: the address of qemu's user network, no gateway (the host's
#   services are on its own subnet, and nothing else is reachable);
# - the host's share mounted at /mnt/share and its check run once booted
#   (posnode-vm-check.service), which powers the machine off when done;
# - nothing that would run on its own during a check: apt's and the file
#   systems' timers, a login on the console.
customize=$(cat <<'EOF'
set -e
r="$1"
printf 'virtio_pci\nvirtio_blk\next4\n' >>"$r/etc/initramfs-tools/modules"
echo posnode-vm >"$r/etc/hostname"
printf '/dev/vda / ext4 rw,noatime 0 1\n' >"$r/etc/fstab"
mkdir -p "$r/etc/systemd/network" "$r/mnt/share"
printf '[Match]\nName=en*\n\n[Network]\nAddress=10.0.2.15/24\nLinkLocalAddressing=no\nIPv6AcceptRA=no\n' \
  >"$r/etc/systemd/network/10-qemu.network"
cat >"$r/etc/systemd/system/posnode-vm-check.service" <<'UNIT'
[Unit]
Description=posnode VM check, from the host's share
After=multi-user.target systemd-networkd.service
[Service]
Type=oneshot
ExecStart=/bin/sh -c 'mount -t 9p -o trans=virtio,version=9p2000.L share /mnt/share && /bin/bash /mnt/share/guest-check.sh >/mnt/share/guest.log 2>&1; echo $? >/mnt/share/guest.status; sync'
ExecStartPost=/bin/systemctl poweroff --no-block
StandardOutput=journal+console
[Install]
WantedBy=multi-user.target
UNIT
chroot "$r" systemctl enable systemd-networkd.service posnode-vm-check.service
chroot "$r" systemctl mask apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer \
  fstrim.timer dpkg-db-backup.timer serial-getty@ttyS0.service getty@tty1.service \
  systemd-networkd-wait-online.service
# Drivers a box without sound, graphics, wireless or such never loads.
for d in sound drivers/gpu drivers/media drivers/net/wireless drivers/infiniband drivers/staging \
         drivers/isdn drivers/bluetooth net/wireless net/mac80211 net/bluetooth; do
  rm -rf "$r"/lib/modules/*/kernel/"$d"
done
for k in "$r"/lib/modules/*; do chroot "$r" depmod "$(basename "$k")"; done
chroot "$r" update-initramfs -u -k all
EOF
)
mmdebstrap --variant=minbase --mode=root --include="$include" \
  --customize-hook="$customize" "$suite" "$rootfs" \
  "${sources[@]}" >"$work/mmdebstrap.log" 2>&1 ||
  { tail -30 "$work/mmdebstrap.log" >&2; die "mmdebstrap failed"; }
cp -L "$rootfs/vmlinuz" "$work/vmlinuz"
cp -L "$rootfs/initrd.img" "$work/initrd.img"
rm -rf "$rootfs/var/cache/apt/archives/"*.deb "$rootfs/var/lib/apt/lists/"*_Packages
# Its only output on standard output is the image's directory.
mke2fs -q -t ext4 -L posnode-vm -d "$rootfs" "$work/root.img" 2G >"$work/mke2fs.log" 2>&1 ||
  { cat "$work/mke2fs.log" >&2; die "mke2fs could not make the root file system"; }
mkdir -p "$image.new"
mv "$work/root.img" "$work/vmlinuz" "$work/initrd.img" "$image.new/"
rm -rf "$image"
mv "$image.new" "$image"
echo "$image"
