#!/usr/bin/env bash
# Checks the amd64 package on a real kernel's USB stack: boots the virtual
# machine of scripts/vm-image.sh under qemu (software emulation; no KVM
# needed), where scripts/vm/guest-check.sh installs the package, plugs
# gadget printers and a drawer into the machine's kernel (dummy_hcd) and
# checks the box under its systemd unit with the kernel's printer driver and
# udev around it. The broker (POSNODE_TEST_AMQP_URL, or one of its own) and
# the backend simulator run here, on loopback; the machine reaches them
# through qemu's restricted user network, which forwards two addresses of
# its own to them and nothing else. Prints the guest's figures.
#
# Needs dist/posnode_<version>-1_amd64.deb (scripts/package.sh amd64) and
# the normal build (build-normal: the simulator, posnode-usb-gadget and
# bench/amqp_roundtrip_bench, which run in the machine too).
# POSNODE_VM_IDLE_SECONDS sets how long the served printer idles while the
# kernel's driver lines are counted (default 30: six status polls). POSNODE_VM_BENCH_PAIRS=N
# measures N pairs of 1 KB job round trips, a label printer's beside the
# receipt printer's (whose status is read after each job), as
# bench/printer-status.sh does on the emulator. POSNODE_VM_BINARY=FILE
# runs that posnode (an amd64 build) in place of the package's, to measure
# another build the same way.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
name=check-vm
# shellcheck source=scripts/boxes.sh
source "$root/scripts/boxes.sh"
version=$(sed -n 's/^project(posnode VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
deb="$root/dist/posnode_${version}-1_amd64.deb"
sim="$root/build-normal/tarn-core-sim"
gadget="$root/build-normal/posnode-usb-gadget"
bench="$root/build-normal/bench/amqp_roundtrip_bench"
[ -f "$deb" ] || fail "$deb missing: run scripts/package.sh amd64"
for file in "$sim" "$gadget" "$bench"; do
  [ -x "$file" ] || fail "$file missing: build the normal build first"
done
image=$("$root/scripts/vm-image.sh" "$deb") || fail "no image"
[ -f "$image/root.img" ] || fail "scripts/vm-image.sh named no image: '$image'"

boxes_init
use_broker
broker_port=${POSNODE_TEST_AMQP_URL##*:}
broker_port=${broker_port%%/*}
# The broker and the backend as the machine reaches them.
guest_host=10.0.2.100
guest_amqp=$(sed -E "s#@[^/@]+:[0-9]+#@$guest_host:5672#" <<<"$POSNODE_TEST_AMQP_URL")
amqp_url=$guest_amqp  # what the simulator hands the box
start_sim "$sim"
sim_port=${backend#http://localhost:}
sim_port=${sim_port%/}

share="$work/share"
mkdir -p "$share"
cp "$deb" "$share/posnode.deb"
cp "$gadget" "$bench" "$root/scripts/vm/guest-check.sh" "$root/scripts/boxes.sh" "$share/"
[ -z "${POSNODE_VM_BINARY:-}" ] || cp "$POSNODE_VM_BINARY" "$share/posnode"
printf 'amqp_url=%q\nidle_seconds=%d\nbench_pairs=%d\n' "$guest_amqp" \
  "${POSNODE_VM_IDLE_SECONDS:-30}" "${POSNODE_VM_BENCH_PAIRS:-0}" >"$share/check.env"
chmod -R a+rX "$share"
qemu-img create -q -f qcow2 -F raw -b "$image/root.img" "$work/root.qcow2"

step "booting the machine (image $(basename "$image"))"
booted_at=$SECONDS
# restrict=on: the machine reaches nothing but the two forwarded addresses.
qemu-system-x86_64 -m 1024 -smp 1 -nographic -no-reboot \
  -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
  -append "root=/dev/vda rw console=ttyS0 noapic panic=-1 quiet" \
  -drive "file=$work/root.qcow2,if=virtio,format=qcow2" \
  -virtfs "local,path=$share,mount_tag=share,security_model=none,id=share" \
  -netdev "user,id=net0,restrict=on,guestfwd=tcp:$guest_host:5672-cmd:socat - TCP:127.0.0.1:$broker_port,guestfwd=tcp:$guest_host:80-cmd:socat - TCP:127.0.0.1:$sim_port" \
  -device virtio-net-pci,netdev=net0 \
  -serial "file:$work/console.log" -monitor none -display none </dev/null \
  >"$work/qemu.log" 2>&1 &
qemu_pid=$!
pids+=("$qemu_pid")
# The machine powers itself off once the check has written its status; a
# shutdown that hangs (a gadget program stuck in the kernel, say) is cut
# short, as is a check that never ends.
deadline=$((SECONDS + ${POSNODE_VM_TIMEOUT:-1500}))
ended_at=""
while kill -0 "$qemu_pid" 2>/dev/null; do
  if [ -z "$ended_at" ] && [ -f "$share/guest.status" ]; then ended_at=$SECONDS; fi
  if [ $SECONDS -ge $deadline ] || { [ -n "$ended_at" ] && [ $((SECONDS - ended_at)) -ge 60 ]; }; then
    step "the machine did not power off; stopping it"
    kill "$qemu_pid" 2>/dev/null || true
    break
  fi
  sleep 1
done
wait "$qemu_pid" 2>/dev/null || true
step "the machine ran $((SECONDS - booted_at)) s"
cat "$share/guest.log" 2>/dev/null || true
status=$(cat "$share/guest.status" 2>/dev/null || echo none)
if [ "$status" != 0 ]; then
  echo "--- the machine's console" >&2
  tail -40 "$work/console.log" >&2 || true
  tail -5 "$work/qemu.log" >&2 || true
  fail "the check in the machine failed (status $status)"
fi
step "figures: $(tr '\n' ' ' <"$share/figures")"
step "passed"
