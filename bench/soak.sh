#!/usr/bin/env bash
# A soak run: a provisioned box with an emulated receipt printer and cash
# drawer, for MINUTES, while the broker drops every connection now and then
# and print jobs, drawer requests and page fetches keep coming. Prints the
# box's threads, broker channels and consumers, resident memory and open
# descriptors at the start and at the end, and how many of the print jobs
# came out of the printer never, once, or more than once.
#
# Usage: bench/soak.sh [MINUTES] [DROP_EVERY_SECONDS]   (default 10, 30)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
name=soak
# shellcheck source=scripts/boxes.sh
source "$root/scripts/boxes.sh"
minutes=${1:-10}
drop_every=${2:-30}
build="$root/build-soak"

build_with_usb_harness "$build"
boxes_init
use_own_broker  # its connections are dropped
start_sim "$build/tarn-core-sim"

box="$work/box"
new_box "$box"
status_port=$(free_port)
mkfifo "$box/harness.in"
(cd "$box" && exec env POSNODE_STATUS_PORT_FOR_TEST="$status_port" POSNODE_STATUS_HOST_FOR_TEST=127.0.0.1 \
   "$build/tools/usb-harness/posnode-usb-harness" \
   --device printer=printer:04b8:0e03 --device drawer=drawer:04b3:4554 \
   -- "$build/posnode" -v <"$box/harness.in" >"$box/posnode.log" 2>&1) &
pids+=($!)
exec 3>"$box/harness.in"
provision_box "$box"
printer_queue="$uid-04b8-0e03"
drawer_queue="$uid-04b3-4554"
wait_for 60 "the printer's queue" grep -q "Open queue: $printer_queue" "$box/posnode.log"
wait_for 60 "the drawer's queue" grep -q "Open queue: $drawer_queue" "$box/posnode.log"
posnode_pid=$(pgrep -f -n "^$build/posnode -v")
sleep 3

# Everything the printer received, decoded, gathered in one file.
printed="$work/printed"
: >"$printed"
collect_printed() {
  local before
  before=$(grep -c "harness: written printer " "$box/posnode.log" || true)
  echo "written printer" >&3
  wait_for 20 "the harness" test "$(grep -c "harness: written printer " "$box/posnode.log")" -gt "$before"
  grep "harness: written printer " "$box/posnode.log" | tail -n 1 | sed 's/^harness: written printer //' |
    xxd -r -p >>"$printed"
}

figures() {  # figures LABEL
  local threads rss fds channels consumers
  threads=$(awk '$1 == "Threads:" { print $2 }' "/proc/$posnode_pid/status")
  rss=$(awk '$1 == "VmRSS:" { print $2 }' "/proc/$posnode_pid/status")
  fds=$(find "/proc/$posnode_pid/fd" -mindepth 1 | wc -l)
  channels=$("${ctl[@]}" list_channels -q --no-table-headers name 2>/dev/null | grep -c . || true)
  consumers=$("${ctl[@]}" list_consumers -q --no-table-headers queue_name 2>/dev/null | grep -c "^$uid" || true)
  printf '%-8s %8s %9s %10s %8s %10s\n' "$1" "$threads" "$channels" "$consumers" "$rss" "$fds"
}

# The consumer checks of the supervision runs, at idle: each opens and
# closes one channel.
step "counting channel opens at idle for 60 s"
read -r _ _ opens_before _ < <(broker_churn "$POSNODE_TEST_RABBITMQCTL")
idle_start=$SECONDS
sleep 60
read -r _ _ opens_after _ < <(broker_churn "$POSNODE_TEST_RABBITMQCTL")
idle_opens=$(awk -v o=$((opens_after - opens_before)) -v s=$((SECONDS - idle_start)) \
  'BEGIN {printf "%.1f", o * 60 / s}')

export POSNODE_REQUEST_URL="$POSNODE_TEST_AMQP_URL"
header=$(printf '%-8s %8s %9s %10s %8s %10s' "" threads channels consumers "RSS KiB" descriptors)
start_figures=$(figures start)
step "running for $minutes min, dropping every connection every $drop_every s"
end=$((SECONDS + minutes * 60))
next_drop=$((SECONDS + drop_every))
jobs=0 drops=0 pages=0 unanswered=0
while [ $SECONDS -lt $end ]; do
  jobs=$((jobs + 1))
  "$build/posnode-request" --timeout-ms 20000 "$printer_queue" --body "soak-job-$jobs;" >/dev/null ||
    unanswered=$((unanswered + 1))
  if [ $((jobs % 5)) -eq 0 ]; then
    "$build/posnode-request" --timeout-ms 20000 "$drawer_queue" --body open >/dev/null ||
      unanswered=$((unanswered + 1))
    curl -s -o /dev/null --max-time 30 "http://127.0.0.1:$status_port/" && pages=$((pages + 1))
    collect_printed
  fi
  if [ $SECONDS -ge "$next_drop" ]; then
    "${ctl[@]}" close_all_connections "soak" >/dev/null 2>&1 || true
    drops=$((drops + 1))
    next_drop=$((SECONDS + drop_every))
  fi
done
sleep 30  # redeliveries after the last drop
collect_printed
end_figures=$(figures end)

declare -A times
for ((n = 1; n <= jobs; n++)); do times[$n]=0; done
while read -r n; do times[$n]=$((times[$n] + 1)); done < <(grep -ao 'soak-job-[0-9]*;' "$printed" | tr -dc '0-9\n')
never=0 once=0 more=0
for ((n = 1; n <= jobs; n++)); do
  case ${times[$n]} in 0) never=$((never + 1)) ;; 1) once=$((once + 1)) ;; *) more=$((more + 1)) ;; esac
done

echo "$header"
echo "$start_figures"
echo "$end_figures"
echo "channel opens per minute at idle (printer and drawer): $idle_opens"
echo "connection drops: $drops, page fetches: $pages, requests without a reply: $unanswered"
echo "print jobs: $jobs sent; printed never: $never, once: $once, twice or more: $more"
