#!/usr/bin/env bash
# Runs posnode on its embedded defaults, with no hardware: builds the
# service and the backend simulator, starts the simulator on 127.0.0.1 and
# posnode with "-v" in a scratch working directory whose ".env" points at
# it. Ctrl-C stops posnode and everything this script started.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-demo"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target posnode tarn-core-sim

work=$(mktemp -d /tmp/posnode-demo-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

"$build/tools/tarn-core-sim/tarn-core-sim" serve --port 0 --token-pace-ms 1000 \
  > "$work/tarn-core-sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q 'listening on' "$work/tarn-core-sim.log" 2>/dev/null && break
  sleep 0.1
done
backend=$(grep -o 'http://127.0.0.1:[0-9]*/' "$work/tarn-core-sim.log")
echo "demo: backend simulator at $backend"

cat > "$work/.env" <<ENV
POSNODE_CORE_API_URL=$backend
ENV
echo "demo: working directory $work"
echo "demo: back office: $build/tools/tarn-core-sim/tarn-core-sim state --url $backend"
cd "$work"
"$build/posnode" -v &
pids+=($!)
wait "${pids[-1]}" || true
