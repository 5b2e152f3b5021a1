#!/usr/bin/env bash
# What a large request costs a provisioned box: for each body size, the
# box's resident memory before the request, its peak while it handles it,
# and what it holds afterwards. Requests go to the box's device queue with
# posnode-request; bodies over the bound are refused unread.
#
# Usage: bench/large-request.sh [SIZE_MiB...]   (default 1 10 16 100 10)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
name=large-request
# shellcheck source=scripts/boxes.sh
source "$root/scripts/boxes.sh"
build="$root/build-normal"
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1 10 16 100 10)

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target posnode tarn-core-sim posnode-request >/dev/null
boxes_init
use_broker
start_sim "$build/tarn-core-sim"
start_box "$work/box" "$(free_port)" "$build/posnode"
provision_box "$work/box"
sleep 2

kib() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$box_pid/status"; }
printf '%10s %14s %14s %14s   %s\n' "body MiB" "RSS before KiB" "peak KiB" "after KiB" "reply"
for mib in "${sizes[@]}"; do
  head -c $((mib * 1024 * 1024)) /dev/urandom >"$work/body"
  before=$(kib VmRSS)
  echo 5 >"/proc/$box_pid/clear_refs"  # resets the peak
  reply=$(POSNODE_REQUEST_URL="$amqp_url" "$build/posnode-request" --timeout-ms 60000 \
            "$uid-posnode" --file "$work/body" | head -c 80)
  sleep 1
  printf '%10s %14s %14s %14s   %s\n' "$mib" "$before" "$(kib VmHWM)" "$(kib VmRSS)" "${reply:-(empty)}"
done
