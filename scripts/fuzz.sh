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

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DPOSNODE_FUZZ=ON -DPOSNODE_SANITIZE=address >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:max_allocation_size_mb=1024:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
cd "$build"
for target in "${targets[@]}"; do
  mkdir -p "corpus/$target"
  echo "fuzz: $target for ${seconds} s"
  if ! "fuzz/fuzz_$target" -max_total_time="$seconds" "corpus/$target" "$root/fuzz/corpus/$target"; then
    failed+=("$target")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: crashes in ${failed[*]}; inputs:" $(ls "$build" | grep -E '^(crash|timeout)-' || true) >&2
  exit 1
fi
