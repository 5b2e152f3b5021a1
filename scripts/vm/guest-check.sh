#!/usr/bin/env bash
# Runs inside the virtual machine that scripts/check-vm.sh boots, as root,
# from the host's share (/mnt/share): installs posnode from the package there
# as a shop would, plugs gadget devices into the machine's own kernel (one
# dummy USB host controller each) and checks the box under its unit against
# the host's broker and backend simulator (reached at 10.0.2.100). Writes
# "NAME VALUE" lines to /mnt/share/figures; its exit status is the check's.
set -euo pipefail

share=/mnt/share
host=10.0.2.100
backend="http://$host/"
records=/run/gadgets
config=/sys/kernel/config/usb_gadget
state_dir=/var/lib/posnode
# shellcheck source=/dev/null
source "$share/check.env"  # amqp_url (the broker, as the guest reaches it), idle_seconds

# wait_for, from the host's helpers; step and fail are the guest's own.
# shellcheck source=scripts/boxes.sh
source "$share/boxes.sh"
started=$SECONDS
step() { echo "guest: [$((SECONDS - started)) s] $*"; }
fail() {
  echo "guest: FAILED: $*" >&2
  echo "--- the service's journal" >&2
  journalctl -u posnode.service --no-pager -o short-monotonic 2>&1 | tail -60 >&2 || true
  echo "--- the kernel's lines about USB" >&2
  dmesg | grep -iE 'usb|gadget|printer|audit' | tail -30 >&2 || true
  echo "--- the gadgets" >&2
  tail -n 20 "$records"/*.log "$records"/*.state >&2 2>/dev/null || true
  exit 1
}
figure() { echo "$1 $2" >>"$share/figures"; step "figure: $1 = $2"; }
journal() { journalctl -u posnode.service --no-pager -o cat; }
journal_has() { journal | grep -qF -- "$1"; }
sim_state() { curl -fsS "${backend}admin/state" | tr -d ' \n'; }
# The status the backend holds for peripheral IDENTIFIER.
peripheral_status() {
  sim_state | grep -o "\"identifier\":\"$1\"[^}]*" | sed -n 's/.*"status":"\([A-Z]*\)".*/\1/p'
}
peripheral_is() { [ "$(peripheral_status "$1")" = "$2" ]; }
: >"$share/figures"

# --- posnode, installed from its package ------------------------------------
dpkg -i "$share/posnode.deb" >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "dpkg -i failed"; }
systemctl stop posnode.service
if [ -f "$share/posnode" ]; then
  install -m 0755 "$share/posnode" /usr/bin/posnode
  step "running the host's posnode in place of the package's"
fi
sed -i "s|^#POSNODE_CORE_API_URL=.*|POSNODE_CORE_API_URL=$backend|" "$state_dir/.env"
# As in the package check: a system call outside the unit's filter ends the
# service (SIGSYS, and an audit record in the kernel log). Short intervals,
# so that a supervision run and a USB poll take a second.
mkdir -p /etc/systemd/system/posnode.service.d
printf '[Service]\nSystemCallErrorNumber=\nEnvironment=POSNODE_CYCLE_INTERVAL_MS_FOR_TEST=1000 POSNODE_BROKER_RETRY_MS_FOR_TEST=1000\n' \
  >/etc/systemd/system/posnode.service.d/test.conf
systemctl daemon-reload
step "posnode installed from its package"

# --- the gadgets ---------------------------------------------------------------
modprobe dummy_hcd num=4
modprobe libcomposite
modprobe usb_f_printer
mountpoint -q /sys/kernel/config || mount -t configfs none /sys/kernel/config
wait_for 10 "four dummy USB device controllers" test -e /sys/class/udc/dummy_udc.3
mkdir -p "$records"
# gadget NAME VID PID SERIAL PRODUCT UDC: a device with the printer function.
gadget() {
  local g="$config/$1"
  mkdir "$g" "$g/strings/0x409" "$g/configs/c.1" "$g/functions/printer.$1"
  echo "0x$2" >"$g/idVendor"
  echo "0x$3" >"$g/idProduct"
  echo 0x0200 >"$g/bcdUSB"
  echo "$4" >"$g/strings/0x409/serialnumber"
  echo "posnode VM" >"$g/strings/0x409/manufacturer"
  echo "$5" >"$g/strings/0x409/product"
  echo "MFG:posnode VM;MDL:$5;CMD:ESC/POS;" >"$g/functions/printer.$1/pnp_string"
  ln -s "$g/functions/printer.$1" "$g/configs/c.1/"
  echo "$6" >"$g/UDC"
}
plug() { echo "$2" >"$config/$1/UDC"; }
unplug() { echo "" >"$config/$1/UDC"; }
# A catalogued receipt printer, cash drawer and label printer, and a device
# that is not catalogued. Real drawers commonly hang off a printer-class
# interface too.
gadget printer 04b8 0e03 VMPRINTER01 "TM-T20" dummy_udc.0
gadget drawer 04b3 4554 VMDRAWER01 "Cash drawer" dummy_udc.1
gadget other 1d6b 0104 VMOTHER01 "Not catalogued" dummy_udc.2
gadget label 0a5f 0081 VMLABEL01 "GK420t" dummy_udc.3
# The host side of each: its usbfs node and its sysfs device.
usb_node() {
  local d
  for d in /sys/bus/usb/devices/*; do
    [ "$(cat "$d/idVendor" 2>/dev/null)" = "$1" ] && [ "$(cat "$d/idProduct" 2>/dev/null)" = "$2" ] ||
      continue
    printf '/dev/bus/usb/%03d/%03d\n' "$(cat "$d/busnum")" "$(cat "$d/devnum")"
    return 0
  done
  return 1
}
for ids in "04b8 0e03" "04b3 4554" "1d6b 0104" "0a5f 0081"; do
  # shellcheck disable=SC2086
  wait_for 30 "the kernel's device $ids" usb_node $ids
done
udevadm settle
echo ready >"$records/printer.state"
echo closed >"$records/drawer.state"
# The function instances were made in this order: g_printer0 to 3.
play() {  # play ROLE NAME NUMBER
  "$share/posnode-usb-gadget" "$1" "/dev/g_printer$3" "$records/$2.bin" "$records/$2.state" \
    2>"$records/$2.log" &
}
echo ready >"$records/label.state"
play printer printer 0
play drawer drawer 1
play printer label 3
wait_for 10 "usblp on the printer" test -e /dev/usb/lp0
step "gadgets plugged: printer $(usb_node 04b8 0e03), drawer $(usb_node 04b3 4554), other $(usb_node 1d6b 0104); usblp bound the printer"

# --- device nodes: the package's udev rules ------------------------------------
can_open() { runuser -u posnode -- sh -c "exec 3<>'$1'" 2>/dev/null; }
for ids in "04b8 0e03" "04b3 4554" "0a5f 0081"; do
  # shellcheck disable=SC2086
  node=$(usb_node $ids)
  [ "$(stat -c '%a %G' "$node")" = "660 posnode" ] ||
    fail "$node ($ids) is $(stat -c '%a %U %G' "$node"), not 660 for the group posnode"
  can_open "$node" || fail "the user posnode cannot open $node ($ids)"
done
other=$(usb_node 1d6b 0104)
! can_open "$other" || fail "the user posnode can open the uncatalogued device's $other"
step "the catalogued devices' nodes are the service's, the uncatalogued one's is not"

# --- registration and the activation code on paper -------------------------------
usblp_lines() { dmesg | grep -c 'usblp.*USB Bidirectional printer' || true; }
systemctl start posnode.service
wait_for 90 "the registration" grep -q '^POSNODE_POSNODE_ID=.' "$state_dir/posnode.conf"
uid=$(sed -n 's/^POSNODE_POSNODE_ID=//p' "$state_dir/posnode.conf")
code=$(sed -n 's/^POSNODE_ACTIVATION_CODE=//p' "$state_dir/posnode.conf")
printer_id="$uid-04b8-0e03"
drawer_id="$uid-04b3-4554"
label_id="$uid-0a5f-0081"
wait_for 60 "the activation code on the printer" grep -qaF "$code" "$records/printer.bin"
step "registered as $uid; the activation code $code came out of the printer"
curl -fsS -X POST --data "$code" "${backend}admin/activate" >/dev/null || fail "activation failed"
wait_for 90 "the box's queue" journal_has "Open queue: $uid-posnode"
wait_for 60 "the printer's queue" journal_has "Open queue: $printer_id"
wait_for 60 "the drawer's queue" journal_has "Open queue: $drawer_id"
wait_for 60 "the label printer's queue" journal_has "Open queue: $label_id"
wait_for 30 "both peripherals registered" sh -c \
  "curl -fsS '${backend}admin/state' | tr -d ' \n' | grep -q '\"identifier\":\"$printer_id\"' &&
   curl -fsS '${backend}admin/state' | tr -d ' \n' | grep -q '\"identifier\":\"$drawer_id\"'"
if curl -fsS "${backend}admin/state" | grep -q "$uid-1d6b-0104"; then
  fail "the uncatalogued device was registered"
fi
step "activated; the box, the printers and the drawer are served and registered"

# --- jobs ------------------------------------------------------------------------
request() {  # request QUEUE TEXT-OR-@FILE: the reply on stdout, headers in $work_dir/headers
  local queue=$1 body=$2
  if [ "${body:0:1}" = @ ]; then
    POSNODE_REQUEST_URL="$amqp_url" posnode-request --timeout-ms 20000 --show-headers \
      "$queue" --file "${body:1}" 2>/tmp/headers
  else
    POSNODE_REQUEST_URL="$amqp_url" posnode-request --timeout-ms 20000 --show-headers \
      "$queue" --body "$body" 2>/tmp/headers
  fi
}
head -c 1024 /dev/urandom >/tmp/job.bin
# A job with no real-time request in it: the printer's answers are asked apart.
sed -i 's/\x10\x04/\x10\x05/g; s/\x1b[uv]/\x1b\x00/g; s/\x1d[rIa(]/\x1d\x00/g' /tmp/job.bin
before=$(stat -c %s "$records/printer.bin")
reply=$(request "$printer_id" @/tmp/job.bin) || fail "no reply to the print job"
[ "$reply" = OK ] || fail "the print job's reply is '$reply'"
grep -q '^x-printer-status: ready$' /tmp/headers || fail "no ready state in the reply: $(cat /tmp/headers)"
# The gadget records the idle poll's status requests too (12 bytes each): one
# may come between the size read above and the job.
job_arrived() {
  local skip
  for skip in 0 12 24 36; do
    tail -c +$((before + skip + 1)) "$records/printer.bin" | head -c 1024 | cmp -s - /tmp/job.bin &&
      return 0
  done
  return 1
}
job_arrived || fail "the job's bytes did not arrive exact"
step "a 1 KB job's bytes arrived exact; the reply says the printer is ready"

echo paper-end >"$records/printer.state"
reply=$(request "$printer_id" "paper job") || fail "no reply to the job on a printer out of paper"
[ "$reply" = OK ] || fail "the reply on paper end is '$reply'"
grep -q '^x-printer-status: paper-end$' /tmp/headers ||
  fail "no paper end in the reply: $(cat /tmp/headers)"
wait_for 15 "out of paper on the page" sh -c "curl -fsS http://127.0.0.1:8080/ | grep -q 'out of paper'"
echo ready >"$records/printer.state"
wait_for 30 "ready again on the page" sh -c "! curl -fsS http://127.0.0.1:8080/ | grep -q 'out of paper'"
step "paper end at the printer reached the reply's header and the page, and went away"

reply=$(request "$drawer_id" open) || fail "no reply to open"
[ "$reply" = OK ] || fail "the drawer's open answered '$reply'"
grep -qF '^HH' "$records/drawer.bin" || fail "the drawer received no ^HH"
# The gadget keeps a status byte queued ahead of the host's reads (it cannot
# tell when the host asks), and posnode reads away what the device holds
# before a write: the first answers after the open may tell the state before.
drawer_open() { [ "$(request "$drawer_id" status)" = open ]; }
for try in 1 2 3 4 5 6; do
  ! drawer_open || break
  [ "$try" -lt 6 ] || fail "the drawer does not report itself open"
done
step "the drawer opened and reports it"

# --- what a job costs on this stack (POSNODE_VM_BENCH_PAIRS) ----------------------
if [ "${bench_pairs:-0}" -gt 0 ]; then
  step "job round trips, $bench_pairs pairs: A = label printer (job alone), B = receipt printer (job, then its status)"
  "$share/amqp_roundtrip_bench" "$amqp_url" --pairs "$bench_pairs" 1024 "$label_id" "$printer_id"
  echo silent >"$records/printer.state"
  step "the same with the receipt printer silent"
  "$share/amqp_roundtrip_bench" "$amqp_url" --pairs "$bench_pairs" 1024 "$label_id" "$printer_id"
  echo ready >"$records/printer.state"
fi

# --- the kernel's printer driver -------------------------------------------------
binds_before=$(usblp_lines)
step "idle for $idle_seconds s with the printer served"
sleep "$idle_seconds"
binds=$(( $(usblp_lines) - binds_before ))
figure usblp_binds_idle "$binds"
figure idle_seconds "$idle_seconds"
[ "$binds" -eq 0 ] || fail "usblp bound the served printer $binds times in $idle_seconds s"

# --- unplug and replug --------------------------------------------------------------
unplugged_at=$SECONDS
unplug printer
wait_for 30 "the printer reported UNAVAILABLE" peripheral_is "$printer_id" UNAVAILABLE
figure unplug_reported_s $((SECONDS - unplugged_at))
plug printer dummy_udc.0
wait_for 60 "the printer AVAILABLE again" peripheral_is "$printer_id" AVAILABLE
reply=$(request "$printer_id" "after replug") || fail "no reply after the replug"
[ "$reply" = OK ] || fail "after the replug the job's reply is '$reply'"
grep -aqF "after replug" "$records/printer.bin" || fail "the job after the replug was not printed"
step "unplugged: UNAVAILABLE at the backend; plugged in again: served and printing"

# --- the orderly stop -------------------------------------------------------------
stop_started=$(date +%s%N)
systemctl stop posnode.service
figure stop_ms $(( ($(date +%s%N) - stop_started) / 1000000 ))
last=$(journalctl -t posnode --no-pager -o cat | tail -1)
[[ "$last" == *" Close uevent monitoring..." ]] || fail "the service's last line is '$last'"
[ "$(systemctl show -p ExecMainStatus --value posnode.service)" = 0 ] || fail "exit status not 0"
[ "$(systemctl show -p NRestarts --value posnode.service)" = 0 ] || fail "the service restarted"
wait_for 10 "usblp holding the printer again" test -e /dev/usb/lp0
step "stopped orderly, the goodbye last; usblp has the printer again"

seccomp=$(dmesg | grep 'type=1326' | grep -c 'comm="posnode\|comm="lsusb' || true)
figure seccomp_records "$seccomp"
[ "$seccomp" -eq 0 ] || fail "the kernel logged $seccomp SECCOMP records: $(dmesg | grep type=1326)"
step "passed"
