#!/usr/bin/env bash
# Measures request/reply round trips through posnode's queue server against a
# bare rabbitmq-c loop, on a private local broker. Prints the figures twice:
# with the benchmark on one CPU, as on the single-core till box, and free to
# use every CPU of this machine.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
"$root/scripts/install-deps.sh" >/dev/null
cmake -S "$root" -B "$build" -G Ninja -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target amqp_roundtrip_bench

broker=$(mktemp -d /tmp/posnode-bench-broker-XXXXXX)
trap '"$root/scripts/test-broker.sh" stop "$broker" >/dev/null; rm -rf "$broker"' EXIT
"$root/scripts/test-broker.sh" start "$broker"
# shellcheck source=/dev/null
source "$broker/broker.env"

trips=${1:-2000}
echo "== one CPU (taskset -c 0), as on the till box =="
taskset -c 0 "$build/bench/amqp_roundtrip_bench" "$POSNODE_TEST_AMQP_URL" "$trips" 2>/dev/null
echo "== all $(nproc) CPUs =="
"$build/bench/amqp_roundtrip_bench" "$POSNODE_TEST_AMQP_URL" "$trips" 2>/dev/null
