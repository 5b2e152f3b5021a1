#!/usr/bin/env bash
# End-to-end check of the ARM build (scripts/build-arm.sh) under qemu-arm
# emulating an ARM1176: the static posnode starts in a scratch directory
# against the ARM backend simulator and a private RabbitMQ, both reached by
# host name (localhost), logs its banner, registers, is activated, serves its
# device queue (a "version" request from the ARM posnode-request) and its
# status page. Exits non-zero, with the service's log, when a step fails.
#
# Uses the broker named by POSNODE_TEST_AMQP_URL (scripts/test-broker.sh's
# broker.env), or starts its own.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
name=check-arm
# shellcheck source=scripts/boxes.sh
source "$root/scripts/boxes.sh"
build="$root/build-arm"
qemu=(qemu-arm -cpu arm1176)
programs=(posnode posnode-request tarn-core-sim)

for program in "${programs[@]}"; do
  [ -x "$build/$program" ] || fail "$build/$program missing: run scripts/build-arm.sh"
done
boxes_init

# A program built for another processor, or for a newer one than the box's,
# traps (SIGILL) or fails to start here; its exit status then tells.
for program in "${programs[@]}"; do
  set +e
  "${qemu[@]}" "$build/$program" -h >/dev/null 2>&1
  status=$?
  set -e
  [ $status -lt 128 ] || fail "$program ended with signal $((status - 128)) under ${qemu[*]}"
done
step "${programs[*]} start under ${qemu[*]}"

# Code the emulator never reaches must fit the box too. ARMv7-only
# instructions may appear only in libatomic's variants for ARMv7 (names ending
# in _i1), which it selects at start from the processor's capabilities.
for program in "${programs[@]}"; do
  v7=$(arm-linux-gnueabi-objdump -d "$build/$program" |
       awk '/^[0-9a-f]+ <.*>:$/ { fn = $2 }
            /\t(dmb|dsb|isb|movw|movt|sdiv|udiv|bfi|bfc|ubfx|sbfx|rbit|ldrd\.w|it[et]*)\t/ &&
              fn !~ /^<libat_.*_i1>:$/ { print fn }' | sort -u | head -5)
  [ -z "$v7" ] || fail "$program has ARMv7 instructions in: $v7"
done
step "no ARMv7 instructions outside libatomic's run-time selected variants"

use_broker
start_sim "${qemu[@]}" "$build/tarn-core-sim"
status_port=$(free_port)
box="$work/box"
start_box "$box" "$status_port" "${qemu[@]}" "$build/posnode"

wait_for 60 "the banner" grep -q 'Running posnode version' "$box/posnode.log"
grep -q ' linux arm(32)' "$box/posnode.log" || fail "the banner does not say linux arm(32)"
step "banner: $(grep -m1 -A1 'Running posnode version' "$box/posnode.log" | tr -s '\n ' ' ')"

provision_box "$box"
step "registered, activated and serving as $uid"

reply=$(POSNODE_REQUEST_URL="$amqp_url" "${qemu[@]}" "$build/posnode-request" "$uid-posnode" \
          --body version --timeout-ms 30000)
version=$(grep -o -m1 'Running posnode version v[0-9.]*' "$box/posnode.log" | sed 's/.* //')
[ "$reply" = "$version" ] || fail "\"version\" answered '$reply', not $version"
step "\"version\" through the broker answered $reply"

page=""
deadline=$((SECONDS + 60))
until [[ "$page" == *"Posnode Stats"* ]]; do
  [ $SECONDS -lt $deadline ] || fail "no status page on port $status_port"
  sleep 1
  page=$(exec 3<>"/dev/tcp/127.0.0.1/$status_port" &&
         printf 'GET / HTTP/1.0\r\nHost: localhost\r\n\r\n' >&3 && cat <&3) 2>/dev/null || true
done
grep -q "$uid" <<<"$page" || fail "the status page does not show the box's identifier"
step "status page on port $status_port shows the box"
echo "$name: passed"
