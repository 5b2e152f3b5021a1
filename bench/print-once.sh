#!/usr/bin/env bash
# Does each job print once? A provisioned box with an emulated receipt
# printer takes print jobs from 4 clients at once, one after another for as
# long as the faults last, each client retrying a job after 5 s without a
# reply (or at once after a broker error), while the broker drops every
# connection four times and the service is killed (SIGKILL) twice and
# started again a second later, as systemd would. Run twice: with a message id per job (kept
# on the retries), and without one (how every job was sent before the job
# journal). Prints, for each, how many jobs came out of the printer never,
# once and twice or more, and how the clients were answered ("OK", an empty
# reply for a job left unconfirmed, or nothing).
#
# Then what the journal costs: the time of a request through posnode-request
# with and without a message id, interleaved, and the journal's bytes per job.
#
# Usage: bench/print-once.sh [SECONDS_BETWEEN_FAULTS]   (default 3)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
name=print-once
# shellcheck source=scripts/boxes.sh
source "$root/scripts/boxes.sh"
fault_every=${1:-3}
clients=4
build="$root/build-soak"

build_with_usb_harness "$build"
boxes_init
use_own_broker  # its connections are dropped
export POSNODE_REQUEST_URL="$POSNODE_TEST_AMQP_URL"
start_sim "$build/tarn-core-sim"

box="$work/box"
new_box "$box"

# start_posnode: posnode under the harness with the printer; its log and
# the harness's lines (with the bytes written at the end) go to posnode.log.
start_posnode() {
  (cd "$box" && exec env POSNODE_STATUS_PORT_FOR_TEST=0 POSNODE_STATUS_HOST_FOR_TEST=127.0.0.1 \
     POSNODE_CYCLE_INTERVAL_MS_FOR_TEST=1000 POSNODE_BROKER_RETRY_MS_FOR_TEST=1000 \
     "$build/tools/usb-harness/posnode-usb-harness" --device printer=printer:04b8:0e03 \
     -- "$build/posnode" -v </dev/null >>"$box/posnode.log" 2>&1) &
  harness_pid=$!
  pids+=("$harness_pid")
}
posnode_pid() { pgrep -P "$harness_pid" -f "$build/posnode" || true; }

start_posnode
provision_box "$box"
queue="$uid-04b8-0e03"
wait_for 60 "the printer's queue" grep -q "Open queue: $queue" "$box/posnode.log"

# run MODE: the jobs of one run, MODE "keyed" or "unkeyed"; its figures go
# to $work/MODE.line.
run() {
  local mode=$1 dir="$work/$1" client log_start fault
  mkdir -p "$dir"
  log_start=$(wc -l <"$box/posnode.log")
  local clients_pids=()
  rm -f "$dir/done"
  for ((client = 0; client < clients; client++)); do
    (
      n=$client
      while [ ! -f "$dir/done" ]; do
        key=(--message-id "$mode-$n")
        [ "$mode" = keyed ] || key=(--no-message-id)
        if reply=$("$build/posnode-request" "${key[@]}" --timeout-ms 5000 --retries 30 "$queue" \
                     --body "$mode-job-$n;" 2>/dev/null); then
          echo "${reply:-<empty>}" >"$dir/reply-$n"
        else
          echo "<none>" >"$dir/reply-$n"
        fi
        n=$((n + clients))
      done
    ) &
    clients_pids+=($!)
  done
  for fault in drop kill drop drop kill drop; do
    sleep "$fault_every"
    if [ "$fault" = kill ]; then
      kill -KILL "$(posnode_pid)" 2>/dev/null || true
      wait "$harness_pid" 2>/dev/null || true
      sleep 1
      start_posnode
    else
      "${ctl[@]}" close_all_connections "print-once" >/dev/null 2>&1 || true
    fi
  done
  sleep "$fault_every"
  touch "$dir/done"
  wait "${clients_pids[@]}" 2>/dev/null || true
  sleep 5  # redeliveries
  # A clean stop: the harness writes out what the printer took.
  kill -INT "$(posnode_pid)" 2>/dev/null || true
  wait "$harness_pid" 2>/dev/null || true
  { tail -n +"$((log_start + 1))" "$box/posnode.log" | grep -a '^harness: written printer ' || true; } |
    sed 's/^harness: written printer //' | xxd -r -p >"$dir/printed"
  local never=0 once=0 more=0 ok=0 empty=0 none=0 count reply jobs=0 file
  for file in "$dir"/reply-*; do
    n=${file##*-}
    jobs=$((jobs + 1))
    count=$(grep -ao "$mode-job-$n;" "$dir/printed" | wc -l || true)
    case $count in 0) never=$((never + 1)) ;; 1) once=$((once + 1)) ;; *) more=$((more + 1)) ;; esac
    reply=$(cat "$file")
    case $reply in OK) ok=$((ok + 1)) ;; "<empty>") empty=$((empty + 1)) ;; *) none=$((none + 1)) ;; esac
    if [ "$reply" = OK ] && [ "$count" -eq 0 ]; then
      echo "$name: $mode-job-$n answered OK and never printed" >&2
    fi
    if [ "$reply" != OK ]; then
      echo "$name: $mode-job-$n answered '$reply', printed $count times" >&2
    fi
  done
  printf '%-8s %4d jobs: printed never %3d, once %3d, twice or more %3d; answered OK %3d, empty (unconfirmed) %3d, not at all %3d\n' \
    "$mode" "$jobs" "$never" "$once" "$more" "$ok" "$empty" "$none" >"$work/$mode.line"
  start_posnode
  wait_for 60 "the printer's queue again" sh -c \
    "tail -n +$((log_start + 1)) '$box/posnode.log' | grep -q 'Open queue: $queue'"
}

step "$clients clients, 4 connection drops and 2 kills per run, $fault_every s apart"
run keyed
run unkeyed

# The journal's cost, without faults: requests one after another, keyed and
# unkeyed interleaved.
journal="$box/posnode.jobs"
bytes_before=$(stat -c %s "$journal")
declare -A total=([keyed]=0 [unkeyed]=0)
samples=100
for ((n = 0; n < samples; n++)); do
  for mode in keyed unkeyed; do
    key=(--message-id "cost-$n")
    [ "$mode" = keyed ] || key=(--no-message-id)
    start=$(date +%s%N)
    "$build/posnode-request" "${key[@]}" "$queue" --body "cost-$n;" >/dev/null
    total[$mode]=$((total[$mode] + $(date +%s%N) - start))
  done
done
bytes_after=$(stat -c %s "$journal")

cat "$work/keyed.line" "$work/unkeyed.line"
awk -v k="${total[keyed]}" -v u="${total[unkeyed]}" -v n=$samples \
  'BEGIN {printf "request through posnode-request, mean of %d: with a message id %.2f ms, without %.2f ms (%+.2f ms)\n", n, k / n / 1e6, u / n / 1e6, (k - u) / n / 1e6}'
echo "journal bytes per job: $(( (bytes_after - bytes_before) / samples ))"
