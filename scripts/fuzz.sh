#!/usr/bin/env bash
# Fuzzes the readers of outside input: the .env reader, the backend's JSON
# answers, the catalogue and the host-statistics parsers.
#
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]   (default 60 s each; targets:
#        envfile backend_json catalogue host_stats)
#
# Builds build-fuzz (g++ with coverage, AddressSanitizer and UBSan) and runs
# each target for SECONDS, starting from its seed corpus (fuzz/corpus/TARGET)
# and what earlier runs found (build-fuzz/corpus/TARGET). A crash leaves its
# input in build-fuzz/crash-* (or timeout-*) and fails the script; replay one
# with build-fuzz/fuzz/fuzz_TARGET FILE.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(envfile backend_json catalogue host_stats)
build="$root/build-fuzz"

# A compiler launcher (the test command's ccache) follows the environment.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  "-DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-}" \
  "-DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-}" \
  -DPOSNODE_FUZZ=ON -DPOSNODE_SANITIZE=address >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:max_allocation_size_mb=1024:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Each target is one process on one core: as many run at once as there are
# cores (POSNODE_FUZZ_JOBS), each for its whole time; their output follows
# in the targets' order.
at_once=${POSNODE_FUZZ_JOBS:-$(nproc)}
failed=()
cd "$build"
logs=$(mktemp -d /tmp/posnode-fuzz-XXXXXX)
trap 'rm -rf "$logs"' EXIT
run_target() {
  mkdir -p "corpus/$1"
  "fuzz/fuzz_$1" -max_total_time="$seconds" "corpus/$1" "$root/fuzz/corpus/$1" >"$logs/$1.log" 2>&1
  echo $? >"$logs/$1.status"
}
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$at_once" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  echo "fuzz: $target for ${seconds} s"
  run_target "$target" &
  running=$((running + 1))
done
wait || true
for target in "${targets[@]}"; do
  echo "--- fuzz: $target"
  cat "$logs/$target.log"
  [ "$(cat "$logs/$target.status" 2>/dev/null)" = 0 ] || failed+=("$target")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: crashes in ${failed[*]}; inputs:" $(ls "$build" | grep -E '^(crash|timeout)-' || true) >&2
  exit 1
fi
