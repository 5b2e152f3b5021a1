#!/usr/bin/env bash
# What the ARM build costs the box, beside the x86_64 build on this machine:
# the stripped size of posnode, the time from exec to the first "Open queue"
# line of an already provisioned box, and the CPU an idle provisioned box
# uses over a minute. The ARM figures are taken under qemu-arm emulating an
# ARM1176, so they are only comparable with each other and with the x86_64
# figures of the same run, not with a real box. The idle CPU is measured twice:
# with the 15 s supervision run (what an idle box costs), and with the run
# pushed out of the minute (what is left between runs; a busy loop shows here).
#
# Usage: bench/arm-footprint.sh [IDLE_SECONDS]   (default 60)
# Needs build-arm (scripts/build-arm.sh); builds build-normal's posnode.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
name=arm-footprint
# shellcheck source=scripts/boxes.sh
source "$root/scripts/boxes.sh"
idle_seconds=${1:-60}
arm="$root/build-arm"
native="$root/build-normal"
qemu=(qemu-arm -cpu arm1176)

[ -x "$arm/posnode" ] || fail "$arm/posnode missing: run scripts/build-arm.sh"
if [ ! -f "$native/build.ninja" ]; then
  cmake -S "$root" -B "$native" -G Ninja >/dev/null
fi
cmake --build "$native" --target posnode tarn-core-sim >/dev/null
boxes_init

size() { strip -o "$work/stripped" "$1" 2>/dev/null || arm-linux-gnueabi-strip -o "$work/stripped" "$1"; stat -c %s "$work/stripped"; }
arm_size=$(size "$arm/posnode")
native_size=$(size "$native/posnode")

use_broker
start_sim "$native/tarn-core-sim"
# The normal intervals: an idle box should cost what it costs in a shop.
export POSNODE_CYCLE_INTERVAL_MS_FOR_TEST=15000 POSNODE_BROKER_RETRY_MS_FOR_TEST=5000

# time_to_open DIR PORT COMMAND...: restarts a provisioned box; sets
# elapsed_ms, the milliseconds from its start to its first new "Open queue"
# line, and box_pid.
time_to_open() {
  local dir=$1 port=$2 before start now
  shift 2
  before=$(grep -c 'Open queue' "$dir/posnode.log" || true)
  start=$(date +%s%N)
  start_box "$dir" "$port" "$@"
  while [ "$(grep -c 'Open queue' "$dir/posnode.log" || true)" -le "$before" ]; do
    now=$(date +%s%N)
    [ $(((now - start) / 1000000000)) -lt 120 ] || fail "$dir did not open its queue again"
    sleep 0.02
  done
  now=$(date +%s%N)
  elapsed_ms=$(((now - start) / 1000000))
}

# cpu_ticks PID: user and system clock ticks the process has used.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

declare -A port start_ms pid
for kind in arm native; do
  port[$kind]=$(free_port)
  if [ $kind = arm ]; then command=("${qemu[@]}" "$arm/posnode"); else command=("$native/posnode"); fi
  start_box "$work/$kind" "${port[$kind]}" "${command[@]}"
  provision_box "$work/$kind"
  stop_box "$box_pid"
  time_to_open "$work/$kind" "${port[$kind]}" "${command[@]}"
  start_ms[$kind]=$elapsed_ms
  pid[$kind]=$box_pid
done

# idle_ticks: both boxes idle side by side over the same minute; sets ticks.
declare -A ticks
idle_ticks() {
  local kind
  declare -A before
  sleep 5
  for kind in arm native; do before[$kind]=$(cpu_ticks "${pid[$kind]}"); done
  sleep "$idle_seconds"
  for kind in arm native; do ticks[$kind]=$(( $(cpu_ticks "${pid[$kind]}") - before[$kind] )); done
}
idle_ticks
declare -A cycle_ticks
for kind in arm native; do cycle_ticks[$kind]=${ticks[$kind]}; done

# The same with the supervision run pushed out of the minute: what is left
# is the USB polling, the broker heartbeats and any loop that should not be.
export POSNODE_CYCLE_INTERVAL_MS_FOR_TEST=3600000
for kind in arm native; do
  stop_box "${pid[$kind]}"
  if [ $kind = arm ]; then command=("${qemu[@]}" "$arm/posnode"); else command=("$native/posnode"); fi
  time_to_open "$work/$kind" "${port[$kind]}" "${command[@]}"
  pid[$kind]=$box_pid
done
idle_ticks
hz=$(getconf CLK_TCK)

printf '%-52s %12s %12s\n' "" "arm (qemu)" "x86_64"
printf '%-52s %12s %12s\n' "stripped posnode, bytes" "$arm_size" "$native_size"
printf '%-52s %12s %12s\n' "exec to first \"Open queue\", ms" "${start_ms[arm]}" "${start_ms[native]}"
printf '%-52s %12s %12s\n' "CPU ticks idle over ${idle_seconds} s (${hz}/s)" "${cycle_ticks[arm]}" "${cycle_ticks[native]}"
printf '%-52s %12s %12s\n' "  the same between supervision runs" "${ticks[arm]}" "${ticks[native]}"
awk -v a="${cycle_ticks[arm]}" -v n="${cycle_ticks[native]}" -v s="$arm_size" 'BEGIN {
  printf "goal: stripped arm posnode <= 6 MiB (6291456 bytes): %s\n", (s <= 6291456 ? "met" : "missed");
  if (n > 0) printf "idle CPU arm/x86_64: %.2fx (goal <= 2x)\n", a / n;
  else printf "idle CPU: arm %d ticks, x86_64 0 ticks\n", a }'
