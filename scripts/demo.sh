#!/usr/bin/env bash
# Runs posnode on its embedded defaults, with no hardware: builds the
# service and starts it with "-v" in a scratch working directory holding a
# ".env". Stop it with Ctrl-C.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build-normal" -G Ninja -DBUILD_TESTING=OFF >/dev/null
cmake --build "$root/build-normal" -j "$(nproc)" --target posnode

work=$(mktemp -d /tmp/posnode-demo-XXXXXX)
cat > "$work/.env" <<ENV
POSNODE_CORE_API_URL=http://127.0.0.1:8081/
ENV
echo "demo: working directory $work"
cd "$work"
exec "$root/build-normal/posnode" -v
