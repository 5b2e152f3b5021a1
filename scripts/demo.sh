#!/usr/bin/env bash
# The no-hardware demo: posnode on its embedded defaults with a private
# RabbitMQ on 127.0.0.1, the backend simulator, and an emulated receipt
# printer and cash drawer. It walks the whole road (registration, the
# activation code on the printer, activation, a print job and the drawer
# through the broker, an unplugged drawer) and then leaves the service
# running until Ctrl-C, when it stops everything it started.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-demo"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DBUILD_TESTING=OFF -DPOSNODE_USB_EMULATION=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target posnode tarn-core-sim posnode-request posnode-usb-harness

sim="$build/tarn-core-sim"
request="$build/posnode-request"
harness="$build/tools/usb-harness/posnode-usb-harness"

work=$(mktemp -d /tmp/posnode-demo-XXXXXX)
broker="$work/broker"
pids=()
cleanup() {
  trap - EXIT INT TERM
  echo
  echo "demo: stopping everything it started"
  exec 3>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$root/scripts/test-broker.sh" stop "$broker" >/dev/null 2>&1 || true
  echo "demo: files left in $work"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

step() { printf '\n== %s\n' "$*"; }
wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || { echo "demo: gave up waiting for: $*" >&2; exit 1; }
    sleep 0.5
  done
}
readable() {  # hex on stdin -> printable text, other bytes as <XX>
  local hex out="" i byte
  read -r hex || true
  for ((i = 0; i < ${#hex}; i += 2)); do
    byte=${hex:i:2}
    if ((16#$byte >= 32 && 16#$byte < 127)); then out+=$(printf "\\x$byte"); else out+="<${byte^^}>"; fi
  done
  printf '%s\n' "$out"
}
# The bytes a device received since the last look, readably.
answers() { grep -c "harness: written $1 " "$work/posnode.log" || true; }
device_bytes() {
  local before after deadline=$((SECONDS + 20))
  before=$(answers "$1")
  echo "written $1" >&3
  while [ "$(answers "$1")" -le "$before" ]; do
    [ $SECONDS -lt $deadline ] || { echo "demo: the harness did not answer" >&2; exit 1; }
    sleep 0.2
  done
  after=$(grep "harness: written $1 " "$work/posnode.log" | tail -n 1)
  echo "${after#harness: written $1 }" | readable
}

step "a private RabbitMQ on 127.0.0.1"
"$root/scripts/test-broker.sh" start "$broker"
# shellcheck source=/dev/null
source "$broker/broker.env"

step "the backend simulator (Tarn Core stand-in)"
"$sim" serve --port 0 --connection-string "$POSNODE_TEST_AMQP_URL" --token-pace-ms 1000 \
  > "$work/tarn-core-sim.log" 2>&1 &
pids+=($!)
wait_for 20 grep -q 'listening on' "$work/tarn-core-sim.log"
backend=$(grep -o 'http://127.0.0.1:[0-9]*/' "$work/tarn-core-sim.log")
echo "backend at $backend"

step "posnode in $work, with an emulated Epson TM-T20 and an IBM cash drawer"
cp "$root/examples/allowed_peripherals.yaml" "$work/"
echo "POSNODE_CORE_API_URL=$backend" > "$work/.env"
mkfifo "$work/harness.in"
(cd "$work" && exec "$harness" --device printer=printer:04b8:0e03 --device drawer=drawer:04b3:4554 \
  -- "$build/posnode" -v < "$work/harness.in" > "$work/posnode.log" 2>&1) &
pids+=($!)
exec 3> "$work/harness.in"
wait_for 20 grep -q 'Running posnode version' "$work/posnode.log"
grep -v '^harness:' "$work/posnode.log" | head -n 3

step "the box registers"
wait_for 60 grep -q 'POSNODE_POSNODE_ID=.' "$work/posnode.conf"
uid=$(sed -n 's/^POSNODE_POSNODE_ID=//p' "$work/posnode.conf")
code=$(sed -n 's/^POSNODE_ACTIVATION_CODE=//p' "$work/posnode.conf")
echo "posnodeUid $uid, activation code $code"

step "the activation code comes out of the receipt printer"
printed=""
deadline=$((SECONDS + 90))
until [[ "$printed" == *"Activation Code"* ]]; do
  [ $SECONDS -lt $deadline ] || { echo "demo: no printout" >&2; exit 1; }
  sleep 2
  printed+=$(device_bytes printer)
done
echo "printer received: $printed"

step "a person activates the box in the back office"
"$sim" activate --url "$backend" "$code"
wait_for 60 grep -q "Open queue: $uid-posnode" "$work/posnode.log"
echo "queues served:"; grep 'Open queue' "$work/posnode.log" | sed 's/^/  /'

step "requests through the broker"
wait_for 60 grep -q "Open queue: $uid-04b8-0e03" "$work/posnode.log"
wait_for 60 grep -q "Open queue: $uid-04b3-4554" "$work/posnode.log"
export POSNODE_REQUEST_URL="$POSNODE_TEST_AMQP_URL"
echo "version -> $("$request" "$uid-posnode" --body version)"
job=$(printf 'Thank you for shopping!\x1b\x64\x03')
echo "print job -> $("$request" "$uid-04b8-0e03" --body "$job")"
echo "  printer received: $(device_bytes printer)"
echo "open -> $("$request" "$uid-04b3-4554" --body open)"
echo "  drawer received: $(device_bytes drawer)"
echo "supply drawer 00" >&3
echo "status -> $("$request" "$uid-04b3-4554" --body status)"

step "the drawer is unplugged"
echo "unplug drawer" >&3
wait_for 60 sh -c "\"$sim\" state --url \"$backend\" | grep -A6 '\"$uid-04b3-4554\"' | grep -q UNAVAILABLE"
"$sim" state --url "$backend" | grep -B2 -A6 "\"$uid-04b3-4554\"" | grep -E 'posnodePeripheralUid|"name"|"status"'

step "the status page"
wait_for 20 sh -c "curl -s http://127.0.0.1:8080/ | grep -q 'Posnode Stats'"
echo "http://127.0.0.1:8080/ shows: $(curl -s http://127.0.0.1:8080/ | grep -o '<caption><b>[^<]*' | sed 's/<caption><b>//' | paste -sd, -)"

step "posnode keeps running (log: $work/posnode.log, status page: http://127.0.0.1:8080/); Ctrl-C stops the demo"
wait "${pids[-1]}" || true
