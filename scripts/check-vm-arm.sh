#!/usr/bin/env bash
# Checks the armhf package's posnode on the box's own processor and a real
# kernel's USB stack: boots qemu's Raspberry Pi Zero (raspi0, an ARM1176)
# with Debian's armel kernel for the board and an initramfs made here (a
# busybox shell, the package's posnode and posnode-request, the ARM gadget
# player). scripts/vm/arm-init.sh, the initramfs's init, plugs a gadget
# printer into the board's kernel and checks the box against the host's
# broker and backend simulator, which the board reaches through qemu's USB
# network device on its restricted user network (two forwarded addresses,
# nothing else). The host activates the box once it has registered.
#
# Needs dist/posnode_<version>-1_armhf.deb (scripts/package.sh armhf), the ARM
# build's posnode-usb-gadget (scripts/build-arm.sh) and the normal build's
# tarn-core-sim. POSNODE_VM_IDLE_SECONDS: how long the served printer idles
# while the kernel's driver lines are counted (default 30: six status polls).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
name=check-vm-arm
# shellcheck source=scripts/boxes.sh
source "$root/scripts/boxes.sh"
version=$(sed -n 's/^project(posnode VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
deb="$root/dist/posnode_${version}-1_armhf.deb"
sim="$root/build-normal/tarn-core-sim"
gadget="$root/build-arm/posnode-usb-gadget"
[ -f "$deb" ] || fail "$deb missing: run scripts/package.sh armhf"
[ -x "$sim" ] || fail "$sim missing: build the normal build first"
[ -x "$gadget" ] || fail "$gadget missing: run scripts/build-arm.sh"
image=$("$root/scripts/vm-arm-image.sh") || fail "no kernel for the board"
[ -f "$image/vmlinuz" ] || fail "scripts/vm-arm-image.sh named no kernel: '$image'"

boxes_init
use_broker
broker_port=${POSNODE_TEST_AMQP_URL##*:}
broker_port=${broker_port%%/*}
guest_host=10.0.2.100
guest_amqp=$(sed -E "s#@[^/@]+:[0-9]+#@$guest_host:5672#" <<<"$POSNODE_TEST_AMQP_URL")
amqp_url=$guest_amqp  # what the simulator hands the box
start_sim "$sim"
sim_port=${backend#http://localhost:}
sim_port=${sim_port%/}

# --- the initramfs -----------------------------------------------------------------
initramfs="$work/initramfs"
mkdir -p "$initramfs"/{bin,modules,proc,sys,dev,run,tmp}
dpkg-deb -x "$deb" "$work/package"
cp "$work/package/usr/bin/posnode" "$work/package/usr/bin/posnode-request" "$gadget" \
  "$image/busybox" "$initramfs/bin/"
cp "$work/package/usr/share/posnode/allowed_peripherals.yaml" "$initramfs/"
cp "$image"/modules/* "$initramfs/modules/"
install -m 0755 "$root/scripts/vm/arm-init.sh" "$initramfs/init"
head -c 1024 /dev/urandom >"$initramfs/job.bin"
# A job with no real-time request in it: the printer's answers are asked apart.
sed -i 's/\x10\x04/\x10\x05/g; s/\x1b[uv]/\x1b\x00/g; s/\x1d[rIa(]/\x1d\x00/g' "$initramfs/job.bin"
printf 'amqp_url=%q\nidle_seconds=%d\nepoch=%d\n' "$guest_amqp" \
  "${POSNODE_VM_IDLE_SECONDS:-30}" "$(date +%s)" >"$initramfs/check.env"
(cd "$initramfs" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.gz"

step "booting the board (kernel $(cat "$image/release"))"
booted_at=$SECONDS
# The board has no network device of its own: qemu's USB network device
# hangs off its USB host. initcall_blacklist: qemu does not model the power
# domain registers that driver waits for.
qemu-system-arm -M raspi0 -nographic -no-reboot \
  -kernel "$image/vmlinuz" -dtb "$image/board.dtb" -initrd "$work/initramfs.gz" \
  -append "console=ttyAMA0 rdinit=/init initcall_blacklist=bcm2835_power_driver_init panic=-1 quiet" \
  -netdev "user,id=net0,restrict=on,guestfwd=tcp:$guest_host:5672-cmd:socat - TCP:127.0.0.1:$broker_port,guestfwd=tcp:$guest_host:80-cmd:socat - TCP:127.0.0.1:$sim_port" \
  -device usb-net,netdev=net0 \
  -serial "file:$work/console.log" -monitor none -display none </dev/null \
  >"$work/qemu.log" 2>&1 &
qemu_pid=$!
pids+=("$qemu_pid")

# The box registers from the board; once its activation code has come out of
# the gadget printer (the board says so on its console), activate it here, as
# a person would.
# The console's lines, without the serial line's carriage returns.
console() { [ ! -f "$work/console.log" ] || tr -d '\r' <"$work/console.log"; }
deadline=$((SECONDS + ${POSNODE_VM_TIMEOUT:-900}))
activated=""
while kill -0 "$qemu_pid" 2>/dev/null; do
  if [ -z "$activated" ]; then
    code=$(console | sed -n 's/^guest: .* the activation code \([^ ]*\) came out of the printer$/\1/p' |
             head -1)
    if [ -n "$code" ]; then
      "${sim_command[@]}" activate --url "$backend" "$code" >/dev/null
      activated=$code
    fi
  fi
  if [ $SECONDS -ge $deadline ]; then
    step "the board did not power off; stopping it"
    kill "$qemu_pid" 2>/dev/null || true
    break
  fi
  sleep 1
done
wait "$qemu_pid" 2>/dev/null || true
step "the board ran $((SECONDS - booted_at)) s"
console | grep '^guest:' || true
if ! console | grep -qx 'guest: passed'; then
  echo "--- the board's console" >&2
  tail -60 "$work/console.log" >&2 || true
  tail -5 "$work/qemu.log" >&2 || true
  fail "the check on the board failed"
fi
step "figures: $(console | sed -n 's/^guest: figure //p' | tr '\n' ' ')"
step "passed"
