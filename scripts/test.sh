#!/usr/bin/env bash
# Installs the dependencies, starts a three-node RabbitMQ cluster on
# loopback, then builds and runs every test in four
# builds: normal, AddressSanitizer with UndefinedBehaviorSanitizer,
# ThreadSanitizer, and the static ARMv6 build (scripts/build-arm.sh), whose
# tests run under qemu-arm emulating the box's ARM1176, followed by the
# end-to-end check of its binaries (scripts/check-arm.sh). Last, "package"
# builds the Debian packages (scripts/package.sh) and checks them in a fresh
# Debian 12 chroot (scripts/check-package.sh); it needs the normal and ARM
# builds. "vm" boots the amd64 package in a virtual machine whose kernel
# presents gadget USB devices (scripts/check-vm.sh); it needs the normal
# build, and builds the amd64 package unless "package" ran before it. After
# "package" it boots the armhf package's posnode on an emulated Raspberry Pi
# Zero too (scripts/check-vm-arm.sh). "fuzz" runs each fuzz target for a minute (scripts/fuzz.sh;
# POSNODE_FUZZ_SECONDS changes it). Exits non-zero when any build or test
# fails.
#
# Usage: scripts/test.sh [normal|asan|tsan|fuzz|arm|package|vm ...]   (default: all)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh

# One private broker for every build's tests, a node with two more joined
# to it in a cluster (for the replicated queues' tests), stopped however
# this ends: the joined nodes first.
broker=$(mktemp -d /tmp/posnode-test-broker-XXXXXX)
trap 'for node in "$broker"/node3 "$broker"/node2 "$broker"; do
        scripts/test-broker.sh stop "$node"; done; rm -rf "$broker"' EXIT
scripts/test-broker.sh start "$broker"
scripts/test-broker.sh join "$broker/node2" "$broker"
scripts/test-broker.sh join "$broker/node3" "$broker"
export POSNODE_TEST_CLUSTER_NODES=3
# shellcheck source=/dev/null
source "$broker/broker.env"

builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(normal asan tsan fuzz arm package vm)
jobs=$(nproc)

for build in "${builds[@]}"; do
  if [ "$build" = arm ]; then
    echo "=== arm build ==="
    scripts/build-arm.sh
    # The emulated-USB tests are not built here: umockdev works through a
    # preload library, which a static program never loads.
    (cd "$root/build-arm" && ctest --output-on-failure -j "$jobs" --timeout 600)
    scripts/check-arm.sh
    continue
  fi
  if [ "$build" = fuzz ]; then
    echo "=== fuzz ==="
    scripts/fuzz.sh "${POSNODE_FUZZ_SECONDS:-60}"
    continue
  fi
  if [ "$build" = package ]; then
    echo "=== packages ==="
    scripts/package.sh
    scripts/check-package.sh
    packaged=1
    continue
  fi
  if [ "$build" = vm ]; then
    echo "=== vm ==="
    [ -n "${packaged:-}" ] || scripts/package.sh amd64
    scripts/check-vm.sh
    if [ -n "${packaged:-}" ]; then
      scripts/check-vm-arm.sh
    else
      echo "vm: the board check needs the armhf package: run the package stage before vm"
    fi
    continue
  fi
  case "$build" in
    normal) sanitize="" ;;
    asan) sanitize="address" ;;
    tsan) sanitize="thread" ;;
    *) echo "unknown build: $build" >&2; exit 2 ;;
  esac
  dir="$root/build-$build"
  echo "=== $build build ==="
  cmake -S "$root" -B "$dir" -G Ninja -DPOSNODE_SANITIZE="$sanitize" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (
    cd "$dir"
    # verify_asan_link_order=0: the USB tests run under umockdev's preload.
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:verify_asan_link_order=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    # ignore_noninstrumented_modules: libcurl, libusb, rabbitmq-c and umockdev are not built with
    # ThreadSanitizer, and umockdev's preload (the end-to-end tests run the service under it)
    # closes descriptors behind its back, so its descriptor tracking reports races inside them.
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$root/scripts/tsan.supp"
    ctest --output-on-failure -j "$jobs" --timeout 600
  )
done
echo "=== all builds passed: ${builds[*]} ==="
