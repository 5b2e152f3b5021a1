#!/usr/bin/env bash
# How soon the back office hears of a printer's state, and what events cost
# the broker. A provisioned box with an emulated receipt printer; a
# follower (posnode-events --json) bound to its events, each line stamped
# on arrival. Measures, ROUNDS times each:
#   idle   paper taken out of an idle printer (at a random moment of the
#          idle poll's 5 s interval) until its printer.status event arrives;
#   job    a job sent to a printer out of paper until the printer.status
#          event its status read raised arrives (the job's round trip
#          included), the paper put back by the poll in between;
# then counts the events of an idle box over IDLE_SECONDS.
#
# Usage: bench/events.sh [ROUNDS [IDLE_SECONDS]]   (default 20, 60)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
name=events
# shellcheck source=scripts/boxes.sh
source "$root/scripts/boxes.sh"
rounds=${1:-20}
idle=${2:-60}
build="$root/build-soak"

build_with_usb_harness "$build"
cmake --build "$build" --target posnode-events >/dev/null
boxes_init
use_broker
start_sim "$build/tarn-core-sim"

box="$work/box"
new_box "$box"
mkfifo "$work/harness.in"
exec 3<>"$work/harness.in"
(cd "$box" && exec env POSNODE_STATUS_PORT_FOR_TEST=0 POSNODE_STATUS_HOST_FOR_TEST=127.0.0.1 \
   "$build/tools/usb-harness/posnode-usb-harness" --device receipt=printer:04b8:0e03 \
   -- "$build/posnode" -v <&3 >>"$box/posnode.log" 2>&1) &
pids+=($!)
provision_box "$box"
printer="$uid-04b8-0e03"
wait_for 60 "the printer's queue" grep -q "Open queue: $printer" "$box/posnode.log"

# Each event on its own line, behind the time it arrived (ns).
POSNODE_REQUEST_URL="$POSNODE_TEST_AMQP_URL" "$build/posnode-events" --json "$uid" \
  2>"$work/follower.err" | while IFS= read -r line; do echo "$(date +%s%N) $line"; done \
  >"$work/events" &
pids+=($!)
wait_for 30 "the follower" grep -q "following" "$work/follower.err"

now() { date +%s%N; }
events_with() { grep -c "$1" "$work/events" || true; }
# wait_event TEXT BEFORE: until more than BEFORE events hold TEXT; prints
# the arrival time of the last.
wait_event() {
  local deadline=$((SECONDS + 30))
  until [ "$(events_with "$1")" -gt "$2" ]; do
    [ $SECONDS -lt $deadline ] || fail "no event with $1"
    sleep 0.01
  done
  grep "$1" "$work/events" | tail -1 | cut -d' ' -f1
}
ms() { echo $((($2 - $1) / 1000000)); }
summary() {  # summary NAME: median and largest of the figures on stdin
  sort -n | awk -v name="$1" '{a[NR] = $1} END {
    printf "%s: %d rounds, median %d ms, largest %d ms\n", name, NR, a[int((NR + 1) / 2)], a[NR]}'
}

paper_end='"status":"paper-end"'
ready='"status":"ready"'
# The printer was read as ready before the follower was bound.
step "paper out on an idle printer until its event (idle poll every 5 s)"
for _ in $(seq "$rounds"); do
  sleep "$(awk -v r="$RANDOM" 'BEGIN {printf "%.2f", r % 500 / 100}')"
  before=$(events_with "$paper_end")
  started=$(now)
  echo "status receipt paper-end" >&3
  ms "$started" "$(wait_event "$paper_end" "$before")"
  before=$(events_with "$ready")
  echo "status receipt ready" >&3
  wait_event "$ready" "$before" >/dev/null
done | summary idle

step "a job to a printer out of paper until the event of its status read"
for i in $(seq "$rounds"); do
  before=$(events_with "$paper_end")
  echo "status receipt paper-end" >&3
  sleep 0.05  # the harness has it; the idle poll (every 5 s) has most likely not read it
  started=$(now)
  POSNODE_REQUEST_URL="$POSNODE_TEST_AMQP_URL" "$build/posnode-request" "$printer" \
    --body "job $i" >/dev/null
  ms "$started" "$(wait_event "$paper_end" "$before")"
  before=$(events_with "$ready")
  echo "status receipt ready" >&3
  wait_event "$ready" "$before" >/dev/null
done | summary job

step "an idle box for $idle s"
before=$(wc -l <"$work/events")
sleep "$idle"
after=$(wc -l <"$work/events")
step "events at idle: $((after - before)) in $idle s ($(((after - before) * 3600 / idle)) an hour)"
