#!/usr/bin/env bash
# The no-hardware demo: posnode on its embedded defaults with a private
# RabbitMQ on 127.0.0.1, the backend simulator, and an emulated receipt
# printer and cash drawer. It walks the whole road (registration, the
# activation code on the printer, activation, a print job and the drawer
# through the broker), then what the box does for a shop beyond that: the
# printer's state in each job's reply and on the page (paper out and back),
# a job sent twice with one message id printed once, and the box's events
# as a back office follows them (paper out, the drawer unplugged). Each step
# checks what it shows; the demo ends with an error at the first that does
# not. It then leaves the service running until Ctrl-C, when it stops
# everything it started.
#
# Usage: scripts/demo.sh [--walk-only]
#   --walk-only  end after the walk (exit status 0 when every step did what
#                it shows), with the status page on a free port instead of
#                8080; the test command runs the demo so.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
walk_only=""
for arg in "$@"; do
  case "$arg" in
    --walk-only) walk_only=1 ;;
    *) echo "usage: scripts/demo.sh [--walk-only]" >&2; exit 2 ;;
  esac
done
build="$root/build-demo"
"$root/scripts/install-deps.sh"
# A compiler launcher (the test command's ccache) follows the environment,
# also in a directory configured before.
cmake -S "$root" -B "$build" -G Ninja -DBUILD_TESTING=OFF -DPOSNODE_USB_EMULATION=ON \
  "-DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-}" \
  "-DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-}" >/dev/null
cmake --build "$build" -j "$(nproc)" --target posnode tarn-core-sim posnode-request posnode-usb-harness \
  posnode-events

sim="$build/tarn-core-sim"
request="$build/posnode-request"
events="$build/posnode-events"
harness="$build/tools/usb-harness/posnode-usb-harness"

work=$(mktemp -d /tmp/posnode-demo-XXXXXX)
broker="$work/broker"
pids=()
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  echo
  echo "demo: stopping everything it started"
  exec 3>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$root/scripts/test-broker.sh" stop "$broker" >/dev/null 2>&1 || true
  if [ -n "$walk_only" ] && [ "$status" -eq 0 ]; then
    rm -rf "$work"
  else
    if [ -n "$walk_only" ] && [ -f "$work/posnode.log" ]; then
      echo "demo: the end of posnode's log:" >&2
      tail -n 40 "$work/posnode.log" | sed 's/^/  /' >&2
    fi
    echo "demo: files left in $work"
  fi
  exit "$status"
}
trap cleanup EXIT
# Ctrl-C ends the demo; a walk it cuts short has not passed.
if [ -n "$walk_only" ]; then trap 'exit 130' INT TERM; else trap 'exit 0' INT TERM; fi

# Shows what a step got, and ends the demo when it is not what the step
# shows (PATTERN, a shell pattern).
expect() {  # expect LABEL TEXT PATTERN
  printf '%s -> %s\n' "$1" "$2"
  # shellcheck disable=SC2053
  [[ "$2" == $3 ]] || { echo "demo: $1: expected $3" >&2; exit 1; }
}
step() {  # step TITLE [WHY]: what the step shows, and why a shop cares
  printf '\n== %s\n' "$1"
  [ $# -lt 2 ] || printf '   (%s)\n' "$2"
}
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

# A print job to the receipt printer (posnode-request's options: the body,
# a message id); prints the reply and the printer's state that came with it.
send_job() {
  local reply state
  reply=$("$request" "$uid-04b8-0e03" --show-headers "$@" 2>"$work/headers")
  state=$(sed -n 's/^x-printer-status: //p' "$work/headers")
  printf '%s%s\n' "$reply" "${state:+   x-printer-status: $state}"
}
status_port=8080
[ -z "$walk_only" ] || status_port=$("$root/scripts/free-port.sh")
page="http://127.0.0.1:$status_port/"
page_says() { curl -s --max-time 10 "$page" | grep -qF "$1"; }
# Follows every box's events into events.log, as a back office does, once
# the box has declared the exchange (posnode-events ends while it has not).
follow_events() {
  local deadline=$((SECONDS + 30)) pid
  while :; do
    "$events" >"$work/events.log" 2>"$work/events.err" &
    pid=$!
    while kill -0 "$pid" 2>/dev/null && ! grep -q following "$work/events.err"; do sleep 0.2; done
    if grep -q following "$work/events.err"; then
      pids+=("$pid")
      return
    fi
    wait "$pid" || true
    [ $SECONDS -lt $deadline ] || { echo "demo: cannot follow: $(cat "$work/events.err")" >&2; exit 1; }
    sleep 0.5
  done
}
# The events that came since the last look, without the box's uid.
shown_events=0
new_events() {
  local lines
  lines=$(wc -l <"$work/events.log")
  sed -n "$((shown_events + 1)),${lines}p" "$work/events.log" | sed "s/ $uid / /; s/^/  /"
  shown_events=$lines
}

step "a private RabbitMQ on 127.0.0.1" "the shop's broker: the till's software reaches every peripheral through it"
"$root/scripts/test-broker.sh" start "$broker"
# shellcheck source=/dev/null
source "$broker/broker.env"
export POSNODE_REQUEST_URL="$POSNODE_TEST_AMQP_URL"

step "the backend simulator (Tarn Core stand-in)" "the cloud backend that knows the shop's boxes"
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
port_setting=()
[ -z "$walk_only" ] || port_setting=(env "POSNODE_STATUS_PORT_FOR_TEST=$status_port")
(cd "$work" && exec "${port_setting[@]}" "$harness" --device printer=printer:04b8:0e03 \
  --device drawer=drawer:04b3:4554 -- "$build/posnode" -v < "$work/harness.in" > "$work/posnode.log" 2>&1) &
posnode_pid=$!
pids+=("$posnode_pid")
exec 3> "$work/harness.in"
wait_for 20 grep -q 'Running posnode version' "$work/posnode.log"
grep -v '^harness:' "$work/posnode.log" | head -n 3

step "the box registers" "it gets its identity and keeps it: nobody types a serial number"
wait_for 60 grep -q 'POSNODE_POSNODE_ID=.' "$work/posnode.conf"
uid=$(sed -n 's/^POSNODE_POSNODE_ID=//p' "$work/posnode.conf")
code=$(sed -n 's/^POSNODE_ACTIVATION_CODE=//p' "$work/posnode.conf")
echo "posnodeUid $uid, activation code $code"

step "the activation code comes out of the receipt printer" "the box has no screen: the code is on paper at the till"
printed=""
deadline=$((SECONDS + 90))
until [[ "$printed" == *"Activation Code"* ]]; do
  [ $SECONDS -lt $deadline ] || { echo "demo: no printout" >&2; exit 1; }
  sleep 2
  printed+=$(device_bytes printer)
done
echo "printer received: $printed"

step "a person activates the box in the back office" "from then on the box serves its queues"
"$sim" activate --url "$backend" "$code"
wait_for 60 grep -q "Open queue: $uid-posnode" "$work/posnode.log"
echo "queues served:"; grep 'Open queue' "$work/posnode.log" | sed 's/^/  /'

step "the back office follows the box's events" \
  "a printer out of paper or a drawer unplugged reaches the office without reaching the shop's LAN"
follow_events
echo "posnode-events follows every box on the broker (one line per event): $work/events.log"

step "requests through the broker" \
  "the till's software prints and opens the drawer through the broker, and learns the printer's state with each job"
wait_for 60 grep -q "Open queue: $uid-04b8-0e03" "$work/posnode.log"
wait_for 60 grep -q "Open queue: $uid-04b3-4554" "$work/posnode.log"
expect "version" "$("$request" "$uid-posnode" --body version)" "v[0-9]*"
expect "print job" "$(send_job --body "$(printf 'Thank you for shopping!\x1b\x64\x03')")" \
  "OK*x-printer-status: ready"
expect "  printer received" "$(device_bytes printer)" "*Thank you for shopping!<1B>d<03>*"
expect "open" "$("$request" "$uid-04b3-4554" --body open)" "OK"
expect "  drawer received" "$(device_bytes drawer)" "^HH"
echo "supply drawer 00" >&3
wait_for 20 grep -q "harness: supplied drawer" "$work/posnode.log"
expect "status" "$("$request" "$uid-04b3-4554" --body status)" "closed"

step "the receipt printer runs out of paper" \
  "the reply still says OK, as the printer took the job, but names the state, the page shows it and the office hears of it"
echo "status printer paper-end" >&3
expect "print job" "$(send_job --body "$(printf 'Order 17: 2 coffees\x1b\x64\x03')")" \
  "OK*x-printer-status: paper-end"
wait_for 20 page_says "Epson TM-T20 (out of paper)"
echo "status page: Epson TM-T20 (out of paper)"
wait_for 20 grep -q "printer.status: Epson TM-T20 out of paper" "$work/events.log"
new_events
device_bytes printer >/dev/null
echo "status printer ready" >&3
echo "paper back in: the idle poll (every 5 s) reads it"
wait_for 20 page_says "Epson TM-T20 (ready)"
echo "status page: Epson TM-T20 (ready)"
wait_for 20 grep -q "printer.status: Epson TM-T20 ready" "$work/events.log"
new_events

step "a job sent twice with one message id prints once" \
  "a back office that timed out sends the job again; the box answers it from its journal instead of printing a second receipt"
receipt=$(printf 'Receipt 0042: total 12.50\x1b\x64\x03')
expect "first try  " "$(send_job --message-id receipt-0042 --body "$receipt")" "OK*"
expect "second try " "$(send_job --message-id receipt-0042 --body "$receipt")" "OK*"
both=$(device_bytes printer)
expect "  printer received, both tries together" "$both" "*Receipt 0042*"
[[ "$both" != *"Receipt 0042"*"Receipt 0042"* ]] || { echo "demo: the receipt was printed twice" >&2; exit 1; }
grep -o "job receipt-0042 answered from the journal, not printed again" "$work/posnode.log" |
  sed 's/^/  log: /' | grep . || { echo "demo: the journal did not answer the second try" >&2; exit 1; }

step "the drawer is unplugged" \
  "the backend marks it unavailable, and the office's follower hears of it at once"
echo "unplug drawer" >&3
wait_for 60 sh -c "\"$sim\" state --url \"$backend\" | grep -A6 '\"$uid-04b3-4554\"' | grep -q UNAVAILABLE"
"$sim" state --url "$backend" | grep -B2 -A6 "\"$uid-04b3-4554\"" | grep -E 'posnodePeripheralUid|"name"|"status"'
wait_for 20 grep -q "peripheral.removed: IBM cash drawer" "$work/events.log"
new_events

step "the status page" "what the shop's IT team sees on the LAN"
wait_for 20 page_says 'Posnode Stats'
expect "$page shows" "$(curl -s --max-time 10 "$page" | grep -o '<caption><b>[^<]*' |
  sed 's/<caption><b>//' | paste -sd, -)" "System Stats,*PosNode,*Allowed Peripherals,*RabbitMQ Queues*"

if [ -n "$walk_only" ]; then
  step "the walk is done: every step did what it shows"
  exit 0
fi
step "posnode keeps running (log: $work/posnode.log, status page: $page, events: $work/events.log); Ctrl-C stops the demo"
wait "$posnode_pid" || true
