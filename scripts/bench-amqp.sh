#!/usr/bin/env bash
# Measures request/reply round trips through posnode's queue server against a
# bare rabbitmq-c loop, on a private local broker: the queue server in the
# benchmark's own process, and a provisioned posnode service serving its
# device queue. Prints the figures twice: with everything on one CPU, as on
# the single-core till box, and free to use every CPU of this machine.
#
# Usage: scripts/bench-amqp.sh [ROUND_TRIPS]   (default 10000)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
name=bench-amqp
# shellcheck source=scripts/boxes.sh
source "$root/scripts/boxes.sh"
build="$root/build-bench"
"$root/scripts/install-deps.sh" >/dev/null
cmake -S "$root" -B "$build" -G Ninja -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target amqp_roundtrip_bench posnode tarn-core-sim

boxes_init
use_broker
start_sim "$build/tarn-core-sim"
# The normal intervals: a supervision run now and then, as in a shop.
export POSNODE_CYCLE_INTERVAL_MS_FOR_TEST=15000 POSNODE_BROKER_RETRY_MS_FOR_TEST=5000
start_box "$work/box" "$(free_port)" "$build/posnode"
provision_box "$work/box"
sleep 2

trips=${1:-10000}
echo "== one CPU (taskset -c 0), as on the till box =="
taskset -a -p -c 0 "$box_pid" >/dev/null
taskset -c 0 "$build/bench/amqp_roundtrip_bench" "$POSNODE_TEST_AMQP_URL" "$trips" \
  "$uid-posnode" "$box_pid" 2>/dev/null
echo "== all $(nproc) CPUs =="
taskset -a -p -c "0-$(($(nproc) - 1))" "$box_pid" >/dev/null
"$build/bench/amqp_roundtrip_bench" "$POSNODE_TEST_AMQP_URL" "$trips" "$uid-posnode" "$box_pid" \
  2>/dev/null
