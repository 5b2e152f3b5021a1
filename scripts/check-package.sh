#!/usr/bin/env bash
# Checks the Debian packages in dist/ (scripts/package.sh) as a shop's IT
# team meets them: lintian finds no errors in either; the amd64 package
# installs with dpkg into a fresh Debian 12 chroot, where its files, owners,
# modes, system user, udev rules and systemd unit are checked; the installed
# posnode, run as the posnode user in /var/lib/posnode, registers with the
# backend simulator; an upgrade over itself keeps the site's files byte for
# byte; booted with systemd-nspawn, the chroot runs posnode under its
# hardened unit, which logs to the journal and serves the status page; and
# a purge leaves nothing behind. Under the unit the box is activated and
# serves its queue on the test broker (POSNODE_TEST_AMQP_URL, or one of its
# own), so that the serving threads' system calls meet the unit's filter.
#
# Needs build-normal/tarn-core-sim (scripts/test.sh normal builds it).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
name=check-package
# shellcheck source=scripts/boxes.sh
source "$root/scripts/boxes.sh"
version=$(sed -n 's/^project(posnode VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
amd64="$root/dist/posnode_${version}-1_amd64.deb"
armhf="$root/dist/posnode_${version}-1_armhf.deb"
sim="$root/build-normal/tarn-core-sim"
for file in "$amd64" "$armhf"; do
  [ -f "$file" ] || fail "$file missing: run scripts/package.sh"
done
[ -x "$sim" ] || fail "$sim missing: build the normal build first"
"$root/scripts/install-deps.sh" lintian mmdebstrap systemd systemd-container curl >/dev/null

boxes_init
chroot_dir="$work/chroot"
mounts=()
nspawn_pid=""
# Stops the booted container: a polite shutdown, then SIGKILL.
stop_container() {
  [ -n "$nspawn_pid" ] || return 0
  kill -TERM "$nspawn_pid" 2>/dev/null || true
  for _ in $(seq 150); do
    case "$(ps -o stat= -p "$nspawn_pid" 2>/dev/null || true)" in "" | Z*) break ;; esac
    sleep 0.2
  done
  # Killing the container's init ends every process of the container.
  kill -KILL $(pgrep -P "$nspawn_pid") "$nspawn_pid" 2>/dev/null || true
  wait "$nspawn_pid" 2>/dev/null || true
  nspawn_pid=""
}
package_cleanup() {
  local status=$? mount
  stop_container
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -l "${mounts[i]}" 2>/dev/null || true; done
  # boxes_cleanup takes the status from $?; under set -e a failed status
  # would end this trap here, leaving the simulator running.
  set +e
  (exit $status)
  boxes_cleanup
}
trap package_cleanup EXIT

for deb in "$amd64" "$armhf"; do
  errors=$(lintian --fail-on none "$deb" 2>/dev/null | grep '^E: ' || true)
  [ -z "$errors" ] || fail "lintian errors in $(basename "$deb"):"$'\n'"$errors"
done
step "lintian: no errors in either package"

# A fresh Debian 12 with systemd and what the package depends on, then dpkg -i.
depends=$(dpkg-deb -f "$amd64" Depends | tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/ //g' | grep . |
          paste -sd, -)
depends+=",systemd,systemd-sysv"
# From the mirror apt on this machine uses (or POSNODE_DEBIAN_MIRROR).
mirror=$("$root/scripts/debian-mirror.sh") || fail "no Debian mirror to fetch packages from"
mmdebstrap --variant=minbase --mode=root --include="$depends" bookworm "$chroot_dir" \
  "deb $mirror bookworm main" \
  >"$work/mmdebstrap.log" 2>&1 || { tail -20 "$work/mmdebstrap.log" >&2; fail "mmdebstrap failed"; }
in_chroot() { chroot "$chroot_dir" "$@"; }
cp "$amd64" "$chroot_dir/tmp/posnode.deb"
in_chroot dpkg -i /tmp/posnode.deb >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "dpkg -i failed"; }
step "installed into a fresh Debian 12 chroot"

expect_stat() {  # expect_stat PATH "MODE OWNER GROUP"
  local got
  got=$(in_chroot stat -c '%a %U %G' "$1" 2>/dev/null) || fail "$1 is missing"
  [ "$got" = "$2" ] || fail "$1 is '$got', not '$2'"
}
expect_stat /usr/bin/posnode "755 root root"
expect_stat /usr/bin/posnode-request "755 root root"
expect_stat /usr/bin/posnode-events "755 root root"
expect_stat /usr/sbin/posnode-udev-rules "755 root root"
expect_stat /lib/systemd/system/posnode.service "644 root root"
expect_stat /var/lib/posnode "700 posnode posnode"
expect_stat /var/lib/posnode/.env "600 posnode posnode"
expect_stat /var/lib/posnode/allowed_peripherals.yaml "644 posnode posnode"
expect_stat /etc/udev/rules.d/60-posnode.rules "644 root root"
uid=$(in_chroot getent passwd posnode | cut -d: -f3)
[ -n "$uid" ] && [ "$uid" -lt 1000 ] || fail "no system user posnode (uid '$uid')"
grep -q 'ATTR{idVendor}=="04b8", ATTR{idProduct}=="0e03", MODE="0660", GROUP="posnode"' \
  "$chroot_dir/etc/udev/rules.d/60-posnode.rules" || fail "no udev rule for the example printer"
[ -L "$chroot_dir/etc/systemd/system/multi-user.target.wants/posnode.service" ] ||
  fail "the unit is not enabled"
systemd-analyze verify --root="$chroot_dir" /lib/systemd/system/posnode.service \
  >"$work/verify.log" 2>&1 || { cat "$work/verify.log" >&2; fail "systemd-analyze verify failed"; }
step "files, owners, modes, the user posnode, udev rules and the enabled unit are in place"
# How much of the system the unit leaves the service: systemd's own rating,
# which must not creep back above 2.0.
exposure=$(systemd-analyze security --offline=true --root="$chroot_dir" posnode.service 2>&1 |
  sed -n 's/.*Overall exposure level for posnode.service: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level for posnode.service"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' ||
  fail "the unit's exposure is $exposure, above 2.0: $(systemd-analyze security --offline=true \
    --root="$chroot_dir" posnode.service 2>&1 | grep '✗')"
step "systemd exposure of posnode.service: $exposure (at most 2.0)"

# The installed binary, as the service user in its state directory.
# The broker on this machine's loopback, which the container shares.
use_broker
amqp_url=${amqp_url/@localhost:/@127.0.0.1:}
start_sim "$sim"
backend="http://127.0.0.1:${backend#http://localhost:}"
for fs in proc sys dev; do
  mount --rbind "/$fs" "$chroot_dir/$fs"
  mount --make-rslave "$chroot_dir/$fs"
  mounts+=("$chroot_dir/$fs")
done
sed -i "s|^#POSNODE_CORE_API_URL=.*|POSNODE_CORE_API_URL=$backend|" "$chroot_dir/var/lib/posnode/.env"
box="$chroot_dir/var/lib/posnode"
chroot --userspec=posnode:posnode "$chroot_dir" /usr/bin/env -i PATH=/usr/bin:/bin \
  POSNODE_STATUS_PORT_FOR_TEST="$(free_port)" POSNODE_CYCLE_INTERVAL_MS_FOR_TEST=1000 \
  /bin/sh -c 'cd /var/lib/posnode && exec /usr/bin/posnode -v' >"$work/posnode.log" 2>&1 &
posnode_pid=$!
pids+=("$posnode_pid")
deadline=$((SECONDS + 60))
until grep -q '^POSNODE_POSNODE_ID=.' "$box/posnode.conf" 2>/dev/null; do
  if [ $SECONDS -ge $deadline ] || ! kill -0 "$posnode_pid" 2>/dev/null; then
    cat "$work/posnode.log" >&2
    fail "the installed posnode did not register"
  fi
  sleep 0.2
done
kill -INT "$posnode_pid"
wait "$posnode_pid" || true
expect_stat /var/lib/posnode/posnode.conf "600 posnode posnode"
step "the installed posnode, as user posnode in /var/lib/posnode, registered"
# Activated now, the box serves its queue once it runs under the unit.
box_uid=$(sed -n 's/^POSNODE_POSNODE_ID=//p' "$box/posnode.conf")
code=$(sed -n 's/^POSNODE_ACTIVATION_CODE=//p' "$box/posnode.conf")
"$sim" activate --url "$backend" "$code" >/dev/null || fail "the simulator did not activate $code"
for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -R "${mounts[i]}"; done
mounts=()

# The service under its unit, with every hardening setting of it: the chroot
# booted with systemd as its init. Only the status port is moved off 8080.
status_port=$(free_port)
mkdir -p "$chroot_dir/etc/systemd/system/posnode.service.d"
# A system call outside the unit's filter would fail with EPERM, which could
# go unnoticed; here it ends the service instead (SIGSYS, and the kernel's
# audit logs a SECCOMP record), which the checks below see.
printf '[Service]\nEnvironment=POSNODE_STATUS_PORT_FOR_TEST=%s\nSystemCallErrorNumber=\n' \
  "$status_port" >"$chroot_dir/etc/systemd/system/posnode.service.d/test.conf"
# The kernel's SECCOMP records of the service's processes (where the kernel
# log can be read): they only grow, though old lines may leave the buffer.
seccomp_records() { dmesg 2>/dev/null | grep 'type=1326' | grep -cE 'comm="(posnode|lsusb)"' || true; }
seccomp_before=$(seccomp_records)
systemd-nspawn -q --register=no --keep-unit -D "$chroot_dir" -b --console=pipe \
  >"$work/nspawn.log" 2>&1 &
nspawn_pid=$!
journal() { journalctl -D "$chroot_dir/var/log/journal" -u posnode.service --no-pager 2>/dev/null; }
wait_for 90 "the service serving its queue under the unit" sh -c \
  "journalctl -D '$chroot_dir/var/log/journal' -u posnode.service --no-pager | grep -q 'Open queue: $box_uid-posnode'"
# The container's process, by the uid of its posnode user (no user namespace).
service_pid=$(pgrep -x -U "$uid" posnode | head -1 || true)
[ -n "$service_pid" ] || fail "no posnode process of the user posnode under the unit"
status=$(cat "/proc/$service_pid/status")
grep -q '^NoNewPrivs:[[:space:]]*1' <<<"$status" || fail "the service may gain privileges"
grep -q '^CapBnd:[[:space:]]*0000000000000000' <<<"$status" || fail "the service keeps capabilities"
journal | grep -q 'start peripheral monitoring' || fail "no USB monitoring under the unit"
! journal | grep -q 'perpheral channel error' || fail "USB monitoring failed under the unit: $(journal | tail -5)"
wait_for 30 "the status page under the unit" sh -c \
  "curl -fsS http://127.0.0.1:$status_port/ | grep -q 'Posnode Stats'"
# The page's host figures come from /proc and statvfs, its USB section from
# lsusb: none of them may fail under the unit (a container has no thermal
# zones, so the temperature is not asked for). lsusb fails where the machine
# has no USB bus at all; under the unit it must then fail just as it does
# in the container outside it, and no other way.
container_init=$(pgrep -P "$nspawn_pid" | head -1)
in_container() { nsenter -t "$container_init" -m -u -i -n -p "$@"; }
lsusb_status=0
in_container lsusb >/dev/null 2>&1 || lsusb_status=$?
lsusb_expected="Error running lsusb: exit status $lsusb_status"
collector_errors=$(journal |
  grep -E 'Error (running lsusb|getting (CPU|memory|disk|hostname)|reading /proc|parsing uptime)' |
  { if [ "$lsusb_status" = 0 ]; then cat; else grep -vF "$lsusb_expected"; fi } || true)
[ -z "$collector_errors" ] || fail "the status page's figures failed under the unit: $collector_errors"
# systemctl stop runs the orderly stop: the service's own last line is its goodbye.
in_container systemctl stop posnode.service || fail "systemctl stop posnode failed"
service_lines() { journalctl -D "$chroot_dir/var/log/journal" -t posnode --no-pager -o cat 2>/dev/null; }
wait_for 10 "the goodbye in the journal" sh -c \
  "journalctl -D '$chroot_dir/var/log/journal' -t posnode --no-pager -o cat | grep -q 'Close uevent monitoring'"
last_line=$(service_lines | tail -1)
[[ "$last_line" == *" Close uevent monitoring..." ]] ||
  fail "after systemctl stop the service's last line is '$last_line', not the goodbye"
main_status=$(in_container systemctl show -p ExecMainStatus --value posnode.service)
[ "$main_status" = 0 ] || fail "after systemctl stop the service's exit status is $main_status"
restarts=$(in_container systemctl show -p NRestarts --value posnode.service)
[ "$restarts" = 0 ] || fail "the service was restarted $restarts times under its unit: $(journal | tail -80)"
seccomp_after=$(seccomp_records)
[ "$seccomp_after" -le "$seccomp_before" ] ||
  fail "the kernel logged SECCOMP records of the service: $(dmesg | grep 'type=1326' | tail -5)"
stop_container
rm -r "$chroot_dir/etc/systemd/system/posnode.service.d"
step "under its hardened unit: user posnode, no new privileges, no capabilities, its queue served, USB monitoring, journal, status page with its host figures and lsusb, an orderly systemctl stop, no system call outside the filter"

# An upgrade (here: the same package again) keeps the site's files.
for file in posnode.conf .env allowed_peripherals.yaml; do cp "$box/$file" "$work/before-$file"; done
in_chroot dpkg -i /tmp/posnode.deb >"$work/upgrade.log" 2>&1 ||
  { cat "$work/upgrade.log" >&2; fail "the upgrade failed"; }
for file in posnode.conf .env allowed_peripherals.yaml; do
  cmp -s "$work/before-$file" "$box/$file" || fail "the upgrade changed $file"
done
step "an upgrade keeps posnode.conf, .env and the catalogue byte for byte"

# Remove keeps the state; purge leaves nothing.
installed=$(in_chroot dpkg -L posnode | grep -v '^/\.$')
in_chroot dpkg --remove posnode >"$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; fail "remove failed"; }
[ -f "$box/posnode.conf" ] || fail "remove took the state directory"
in_chroot dpkg --purge posnode >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "purge failed"; }
left=""
for path in /var/lib/posnode /etc/udev/rules.d/60-posnode.rules \
            /etc/systemd/system/multi-user.target.wants/posnode.service; do
  [ ! -e "$chroot_dir$path" ] && [ ! -L "$chroot_dir$path" ] || left+=" $path"
done
while read -r path; do
  [ -d "$chroot_dir$path" ] && continue  # shared directories such as /usr/bin stay
  [ ! -e "$chroot_dir$path" ] || left+=" $path"
done <<<"$installed"
[ -z "$left" ] || fail "purge left:$left"
step "remove keeps the state directory; purge leaves nothing behind (the user posnode stays, as Debian does)"
echo "$name: passed"
