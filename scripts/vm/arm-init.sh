#!/bin/busybox sh
# The init of the initramfs that scripts/check-vm-arm.sh boots on qemu's
# Raspberry Pi Zero: a busybox shell, Debian's armel kernel for the board,
# and the ARM posnode and posnode-request from the armhf package. There is no
# systemd or udev on this image: posnode runs as root in /run/box, as the
# check's own child, and finds its devices through the nodes the kernel
# makes (devtmpfs) and its netlink events, as on a box without udev.
#
# It plugs a gadget receipt printer into the board's kernel (a dummy host
# controller) with the kernel's printer driver loaded, reaches the host's
# broker and backend simulator at 10.0.2.100 through qemu's USB network
# device, and checks: the registration, the activation code on paper (the
# host activates the box once it has registered), a 1 KB job's bytes and its
# "ready" reply header (the status read on the board's kernel), the printer
# driver kept off the served printer while it idles, and the orderly stop
# that hands the printer back to it. Each result is a console line that
# starts with "guest:"; "guest: figure NAME VALUE" lines carry the figures,
# and the last line is "guest: passed" or "guest: FAILED: ...".
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc none /proc
mount -t sysfs none /sys
mount -t devtmpfs none /dev
mkdir -p /tmp /run
# shellcheck source=/dev/null
. /check.env  # amqp_url, epoch, idle_seconds
date -u -s "@$epoch" >/dev/null  # the board has no real-time clock

step() { echo "guest: [$(cut -d' ' -f1 /proc/uptime) s] $*"; }
now_ms() { awk '{printf "%d", $1 * 1000}' /proc/uptime; }
figure() { echo "guest: figure $1 $2"; }
box=/run/box
records=/run/gadget
fail() {
  echo "guest: FAILED: $*"
  echo "--- posnode's log"
  tail -n 40 "$box/posnode.log" 2>/dev/null
  echo "--- the kernel's lines about USB"
  dmesg | grep -iE 'usb|gadget|printer' | tail -n 20
  echo "--- the gadget"
  tail -n 5 "$records/printer.log" 2>/dev/null
  poweroff -f
}
wait_for() {  # wait_for SECONDS WHAT COMMAND...
  local deadline=$(( $(cut -d. -f1 /proc/uptime) + $1 )) what=$2
  shift 2
  until "$@" >/dev/null 2>&1; do
    [ "$(cut -d. -f1 /proc/uptime)" -lt "$deadline" ] || fail "gave up waiting for $what"
    sleep 0.2
  done
}
step "up, kernel $(uname -r) on $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2)"

for m in $(cat /modules/order); do
  insmod "/modules/$m.ko" || fail "insmod $m"
done
mount -t configfs none /sys/kernel/config

# --- the network: qemu's USB network device ----------------------------------
wait_for 30 "the USB network device" test -e /sys/class/net/usb0
ip link set lo up
ip link set usb0 up
ip addr add 10.0.2.15/24 dev usb0

# --- the gadget printer, with usblp waiting for it -----------------------------
g=/sys/kernel/config/usb_gadget/printer
mkdir "$g" "$g/strings/0x409" "$g/configs/c.1" "$g/functions/printer.0"
echo 0x04b8 >"$g/idVendor"
echo 0x0e03 >"$g/idProduct"
echo 0x0200 >"$g/bcdUSB"
echo VMPRINTER01 >"$g/strings/0x409/serialnumber"
echo "posnode VM" >"$g/strings/0x409/manufacturer"
echo "TM-T20" >"$g/strings/0x409/product"
echo "MFG:posnode VM;MDL:TM-T20;CMD:ESC/POS;" >"$g/functions/printer.0/pnp_string"
ln -s "$g/functions/printer.0" "$g/configs/c.1/"
ls /sys/class/udc | head -n 1 >"$g/UDC"
wait_for 30 "usblp on the printer" test -e /dev/usb/lp0
wait_for 10 "the gadget's device" test -e /dev/g_printer0
mkdir -p "$records"
echo ready >"$records/printer.state"
/bin/posnode-usb-gadget printer /dev/g_printer0 "$records/printer.bin" "$records/printer.state" \
  2>"$records/printer.log" &
usblp_lines() { dmesg | grep -c 'usblp.*USB Bidirectional printer'; }
step "gadget printer 04b8:0e03 plugged; usblp bound it"

# --- posnode ----------------------------------------------------------------------
mkdir -p "$box"
cp /allowed_peripherals.yaml "$box/"
echo "POSNODE_CORE_API_URL=http://10.0.2.100/" >"$box/.env"
cd "$box" || fail "no $box"
POSNODE_CYCLE_INTERVAL_MS_FOR_TEST=1000 POSNODE_BROKER_RETRY_MS_FOR_TEST=1000 \
  /bin/posnode -v >"$box/posnode.log" 2>&1 &
posnode_pid=$!
wait_for 20 "posnode's banner" grep -q ' linux arm(32)' "$box/posnode.log"
step "posnode started: $(grep -m1 ' linux arm(32)' "$box/posnode.log")"
wait_for 120 "the registration" grep -q '^POSNODE_POSNODE_ID=.' "$box/posnode.conf"
uid=$(sed -n 's/^POSNODE_POSNODE_ID=//p' "$box/posnode.conf")
code=$(sed -n 's/^POSNODE_ACTIVATION_CODE=//p' "$box/posnode.conf")
printer_id="$uid-04b8-0e03"
wait_for 60 "the activation code on the printer" grep -qaF "$code" "$records/printer.bin"
step "registered as $uid; the activation code $code came out of the printer"
wait_for 120 "the printer's queue (the host activates the box)" \
  grep -qF "Open queue: $printer_id" "$box/posnode.log"
step "activated; the printer's queue is served"

# --- a job ----------------------------------------------------------------------
before=$(wc -c <"$records/printer.bin")
started=$(now_ms)
reply=$(POSNODE_REQUEST_URL="$amqp_url" /bin/posnode-request --timeout-ms 30000 --show-headers \
          "$printer_id" --file /job.bin 2>/tmp/headers) || fail "no reply to the print job"
figure job_round_trip_ms $(( $(now_ms) - started ))
[ "$reply" = OK ] || fail "the print job's reply is '$reply'"
grep -q '^x-printer-status: ready$' /tmp/headers || fail "no ready state in the reply: $(cat /tmp/headers)"
# The gadget records the idle poll's status requests too (12 bytes each): one
# may come between the size read above and the job.
arrived=""
for skip in 0 12 24 36; do
  if tail -c +$((before + skip + 1)) "$records/printer.bin" | head -c 1024 | cmp -s - /job.bin; then
    arrived=1
    break
  fi
done
[ -n "$arrived" ] || fail "the job's bytes did not arrive exact"
step "a 1 KB job's bytes arrived exact; the reply says the printer is ready"

# --- the kernel's printer driver ---------------------------------------------------
binds_before=$(usblp_lines)
step "idle for $idle_seconds s with the printer served"
sleep "$idle_seconds"
binds=$(( $(usblp_lines) - binds_before ))
figure usblp_binds_idle "$binds"
[ "$binds" -eq 0 ] || fail "usblp bound the served printer $binds times in $idle_seconds s"

# --- the orderly stop -------------------------------------------------------------
kill -INT "$posnode_pid"  # as its unit stops it
wait "$posnode_pid"
status=$?
[ "$status" -eq 0 ] || fail "posnode ended with status $status"
last=$(tail -n 1 "$box/posnode.log")
case "$last" in
  *" Close uevent monitoring...") ;;
  *) fail "posnode's last line is '$last'" ;;
esac
wait_for 10 "usblp holding the printer again" test -e /dev/usb/lp0
step "stopped orderly, the goodbye last; usblp has the printer again"
echo "guest: passed"
poweroff -f
