#!/usr/bin/env bash
# What reading a receipt printer's status costs. A provisioned box with two
# emulated printers of the same kind: a receipt printer, whose status is
# read after each job, and a label printer, which gets the job alone. The
# same 1 KB job goes to each in turn through the broker; the difference of
# each pair is what the status query adds to a job's round trip. Then the
# idle traffic: status queries (12 bytes out, 4 in) the receipt printer
# receives per minute with no job.
#
# Usage: bench/printer-status.sh [ROUND_TRIPS [IDLE_SECONDS]]   (default 1000, 60)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
name=printer-status
# shellcheck source=scripts/boxes.sh
source "$root/scripts/boxes.sh"
trips=${1:-1000}
idle=${2:-60}
build="$root/build-soak"

build_with_usb_harness "$build"
cmake --build "$build" --target amqp_roundtrip_bench >/dev/null
boxes_init
use_broker
start_sim "$build/tarn-core-sim"

box="$work/box"
new_box "$box"
# The harness takes its commands from a pipe held open here.
mkfifo "$work/harness.in"
exec 3<>"$work/harness.in"
(cd "$box" && exec env POSNODE_STATUS_PORT_FOR_TEST=0 POSNODE_STATUS_HOST_FOR_TEST=127.0.0.1 \
   "$build/tools/usb-harness/posnode-usb-harness" --device receipt=printer:04b8:0e03 \
   --device label=printer:0a5f:0081 -- "$build/posnode" -v <&3 >>"$box/posnode.log" 2>&1) &
pids+=($!)
provision_box "$box"
receipt="$uid-04b8-0e03"
label="$uid-0a5f-0081"
wait_for 60 "the receipt printer's queue" grep -q "Open queue: $receipt" "$box/posnode.log"
wait_for 60 "the label printer's queue" grep -q "Open queue: $label" "$box/posnode.log"

step "job round trips: A = label printer (job alone), B = receipt printer (job, then its status)"
"$build/bench/amqp_roundtrip_bench" "$POSNODE_TEST_AMQP_URL" --pairs "$trips" 1024 "$label" \
  "$receipt"

step "the same with a receipt printer that never answers status requests ($((trips < 200 ? trips : 200)) pairs)"
echo "status receipt silent" >&3
"$build/bench/amqp_roundtrip_bench" "$POSNODE_TEST_AMQP_URL" --pairs "$((trips < 200 ? trips : 200))" \
  1024 "$label" "$receipt"
echo "status receipt ready" >&3

# queries: the status requests the receipt printer has received so far.
answers() { grep -c "harness: queries receipt " "$box/posnode.log" || true; }
answered_after() { [ "$(answers)" -gt "$1" ]; }
queries() {
  local before
  before=$(answers)
  echo "queries receipt" >&3
  wait_for 10 "the harness" answered_after "$before"
  grep "harness: queries receipt " "$box/posnode.log" | tail -1 | awk '{print $4}'
}
start=$(queries)
sleep "$idle"
end=$(queries)
awk -v q=$((end - start)) -v s="$idle" 'BEGIN {
  printf "idle: %d status queries in %d s: %.1f a minute, %.0f bytes a minute over USB (12 out, 4 in each)\n",
    q, s, q * 60 / s, q * 60 / s * 16 }'
