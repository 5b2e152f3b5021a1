#!/usr/bin/env bash
# Installs the dependencies, then builds and runs every test, stage by stage:
#   normal, asan, tsan  the build without sanitizers, with AddressSanitizer and
#                       UndefinedBehaviorSanitizer, and with ThreadSanitizer,
#                       each with all its tests
#   fuzz                each fuzz target for a minute (scripts/fuzz.sh;
#                       POSNODE_FUZZ_SECONDS changes it)
#   arm                 the static ARMv6 build (scripts/build-arm.sh), whose
#                       tests run under qemu-arm emulating the box's ARM1176,
#                       then the end-to-end check of its binaries
#                       (scripts/check-arm.sh)
#   package             the Debian packages (scripts/package.sh), checked in a
#                       fresh Debian 12 chroot (scripts/check-package.sh);
#                       needs the normal and arm stages
#   vm                  the amd64 package in a virtual machine whose kernel
#                       presents gadget USB devices (scripts/check-vm.sh), and
#                       after "package" the armhf package's posnode on an
#                       emulated Raspberry Pi Zero (scripts/check-vm-arm.sh);
#                       needs the normal stage, and builds the amd64 package
#                       itself unless "package" runs too
#   demo                the README's demo, ending after its walk
#                       (scripts/demo.sh --walk-only)
# A stage that needs another one of those asked for waits for it, and is
# skipped when that one failed. Every stage runs, and at the end one table
# gives each stage's time, its tests passed, failed and skipped, and its
# compilation cache's hit rate. Exits non-zero when any stage failed.
#
# Compilation goes through ccache, whose cache outlives the clone
# (POSNODE_CCACHE_DIR, default /var/cache/posnode-ccache, bounded by
# POSNODE_CCACHE_SIZE, default 8G): a cache only saves time, and an empty one
# gives the same builds. The tests of a build run POSNODE_TEST_JOBS at once
# (default twice the cores: they mostly wait on the broker, the backend and
# the emulated devices). Stages that do not need each other run at the same
# time when the machine has the cores, POSNODE_STAGES_AT_ONCE of them (default
# one per four cores); each of them then has a broker of its own. Otherwise a
# private three-node RabbitMQ cluster on loopback (scripts/test-broker.sh)
# serves every stage's tests.
#
# Usage: scripts/test.sh [normal|asan|tsan|fuzz|arm|package|vm|demo ...]   (default: all)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
all_stages=(normal asan tsan fuzz arm package vm demo)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=("${all_stages[@]}")
for stage in "${stages[@]}"; do
  [[ " ${all_stages[*]} " == *" $stage "* ]] || { echo "unknown stage: $stage" >&2; exit 2; }
done
scripts/install-deps.sh

jobs=$(nproc)
test_jobs=${POSNODE_TEST_JOBS:-$((jobs * 2))}
at_once=${POSNODE_STAGES_AT_ONCE:-$((jobs / 4 > 1 ? jobs / 4 : 1))}

# --- the compilation cache -----------------------------------------------------
export CCACHE_DIR=${POSNODE_CCACHE_DIR:-/var/cache/posnode-ccache}
if ! mkdir -p "$CCACHE_DIR" 2>/dev/null || [ ! -w "$CCACHE_DIR" ]; then
  CCACHE_DIR=${XDG_CACHE_HOME:-$HOME/.cache}/posnode-ccache
  mkdir -p "$CCACHE_DIR"
fi
export CCACHE_MAXSIZE=${POSNODE_CCACHE_SIZE:-8G}
# Paths under the clone are hashed relative to it, and the build directory
# not at all, so that a fresh clone anywhere meets what an earlier one left
# (the debug information then names the directory of the build that filled
# the cache).
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
# Every CMake build that starts afresh, the scripts' own too.
export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache

results=$(mktemp -d /tmp/posnode-test-XXXXXX)
brokers=()
stop_brokers() {
  local i node
  for ((i = ${#brokers[@]} - 1; i >= 0; i--)); do
    for node in "${brokers[i]}"/node3 "${brokers[i]}"/node2 "${brokers[i]}"; do
      scripts/test-broker.sh stop "$node"
    done
  done
  brokers=()
}
# A broker node with two more joined to it in a cluster (for the replicated
# queues' tests), in a new directory; its settings go to the environment.
start_broker() {
  local dir
  dir=$(mktemp -d "$results/broker-XXXXXX")
  brokers+=("$dir")
  scripts/test-broker.sh start "$dir"
  scripts/test-broker.sh join "$dir/node2" "$dir"
  scripts/test-broker.sh join "$dir/node3" "$dir"
  export POSNODE_TEST_CLUSTER_NODES=3
  # shellcheck source=/dev/null
  source "$dir/broker.env"
}

# --- what a stage counts ---------------------------------------------------------
# count STAGE pass|fail|skip N
count() { echo "$2 $3" >>"$results/$1.counts"; }
# check STAGE COMMAND...: one check, counted.
check() {
  local stage=$1
  shift
  if "$@"; then count "$stage" pass 1; else count "$stage" fail 1; return 1; fi
}
# run_ctest STAGE DIR: the tests of the build in DIR, counted.
run_ctest() {
  local stage=$1 dir=$2 status=0 xml suite total failed skipped disabled
  xml="$results/$stage-$(basename "$dir").xml"
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$test_jobs" --timeout 600 \
     --output-junit "$xml") || status=$?
  suite=$(tr '\n\t' '  ' <"$xml" 2>/dev/null | grep -o '<testsuite [^>]*>' | head -1 || true)
  attribute() { sed -n "s/.* $1=\"\\([0-9][0-9]*\\)\".*/\\1/p" <<<"$suite"; }
  total=$(attribute tests) failed=$(attribute failures)
  skipped=$(attribute skipped) disabled=$(attribute disabled)
  if [ -z "$total" ] || [ -z "$failed" ] || [ -z "$skipped" ] || [ -z "$disabled" ]; then
    echo "$stage: ctest left no readable result in $xml" >&2
    count "$stage" fail 1
    return 1
  fi
  count "$stage" pass $((total - failed - skipped - disabled))
  count "$stage" fail "$failed"
  count "$stage" skip $((skipped + disabled))
  return $status
}

# --- the stages ----------------------------------------------------------------------
stage_build() {  # normal | asan | tsan
  local build=$1 sanitize dir
  case "$build" in
    normal) sanitize="" ;;
    asan) sanitize="address" ;;
    tsan) sanitize="thread" ;;
  esac
  dir="$root/build-$build"
  cmake -S "$root" -B "$dir" -G Ninja -DPOSNODE_SANITIZE="$sanitize" \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
  cmake --build "$dir" -j "$jobs"
  # verify_asan_link_order=0: the USB tests run under umockdev's preload.
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:verify_asan_link_order=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  # ignore_noninstrumented_modules: libcurl, libusb, rabbitmq-c and umockdev are not built with
  # ThreadSanitizer, and umockdev's preload (the end-to-end tests run the service under it)
  # closes descriptors behind its back, so its descriptor tracking reports races inside them.
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$root/scripts/tsan.supp"
  run_ctest "$build" "$dir"
}

stage_fuzz() {
  local status=0 log="$results/fuzz.out" passed
  # With other stages beside it, its targets share what cores are theirs.
  POSNODE_FUZZ_JOBS=${POSNODE_FUZZ_JOBS:-$((jobs / at_once > 1 ? jobs / at_once : 1))} \
    scripts/fuzz.sh "${POSNODE_FUZZ_SECONDS:-60}" 2>&1 | tee "$log" || status=$?
  passed=$(grep -c '^fuzz: .* no crash$' "$log" || true)
  count fuzz pass "$passed"
  [ "$status" -eq 0 ] || count fuzz fail 1
  return $status
}

stage_arm() {
  scripts/build-arm.sh
  # The emulated-USB tests are not built here: umockdev works through a
  # preload library, which a static program never loads.
  local status=0
  run_ctest arm "$root/build-arm" || status=$?
  check arm scripts/check-arm.sh || status=1
  return $status
}

stage_package() {
  scripts/package.sh
  check package scripts/check-package.sh
}

stage_vm() {
  local version status=0
  version=$(sed -n 's/^project(posnode VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  [[ " ${stages[*]} " == *" package "* ]] || scripts/package.sh amd64
  if [ -f "dist/posnode_${version}-1_armhf.deb" ] && [[ " ${stages[*]} " == *" package "* ]]; then
    # Each machine is one emulated processor: with two cores, both at once.
    if [ "$jobs" -ge 2 ]; then
      scripts/check-vm-arm.sh >"$results/vm-arm.out" 2>&1 &
      local board=$!
      check vm scripts/check-vm.sh || status=1
      if wait "$board"; then count vm pass 1; else count vm fail 1; status=1; fi
      cat "$results/vm-arm.out"
    else
      check vm scripts/check-vm.sh || status=1
      check vm scripts/check-vm-arm.sh || status=1
    fi
  else
    check vm scripts/check-vm.sh || status=1
    echo "vm: the board check needs the armhf package: run the package stage before vm"
    count vm skip 1
  fi
  return $status
}

stage_demo() {
  check demo scripts/demo.sh --walk-only
}

run_stage() {  # STAGE: in a subshell, its output to its log
  local stage=$1
  set -e
  if [ "$at_once" -gt 1 ] && [[ " normal asan tsan arm package vm " == *" $stage "* ]]; then
    trap stop_brokers EXIT
    start_broker >/dev/null
  fi
  # Its own statistics of the compilation cache.
  export CCACHE_STATSLOG="$results/$stage.ccache"
  case "$stage" in
    normal | asan | tsan) stage_build "$stage" ;;
    *) "stage_$stage" ;;
  esac
}

# --- the run -------------------------------------------------------------------------
kill_tree() {  # PID: it and every process under it
  # Each is stopped before its children are listed, so that none starts
  # another meanwhile (ctest -j would replace each test it loses); then all
  # are told to end, and let go on to do so.
  local queue=("$1") all=() pid child
  while [ ${#queue[@]} -gt 0 ]; do
    pid=${queue[0]}
    queue=("${queue[@]:1}")
    kill -STOP "$pid" 2>/dev/null || continue
    all+=("$pid")
    for child in $(pgrep -P "$pid" 2>/dev/null); do queue+=("$child"); done
  done
  [ ${#all[@]} -gt 0 ] || return 0
  kill -TERM "${all[@]}" 2>/dev/null || true
  kill -CONT "${all[@]}" 2>/dev/null || true
}
finish() {
  local status=$?
  trap - EXIT INT TERM
  local pid
  for pid in $(jobs -p); do kill_tree "$pid"; done
  wait 2>/dev/null || true
  stop_brokers
  rm -rf "$results"
  exit $status
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
[ "$at_once" -gt 1 ] || start_broker

declare -A needs=([package]="normal arm" [vm]="normal package")
declare -A state=() pid_of=() started=() took=()
for stage in "${stages[@]}"; do state[$stage]=pending; done
running=0
ccache -z >/dev/null
while :; do
  for stage in "${stages[@]}"; do
    [ "${state[$stage]}" = pending ] && [ "$running" -lt "$at_once" ] || continue
    ready=1 blocked=""
    for need in ${needs[$stage]:-}; do
      case "${state[$need]:-absent}" in
        absent | passed) ;;
        failed | skipped) blocked+=" $need" ;;
        *) ready="" ;;
      esac
    done
    if [ -n "$blocked" ]; then
      state[$stage]=skipped
      echo "=== $stage: skipped, as it needs$blocked ==="
      continue
    fi
    [ -n "$ready" ] || continue
    echo "=== $stage ==="
    started[$stage]=$SECONDS
    if [ "$at_once" -gt 1 ]; then
      (run_stage "$stage") >"$results/$stage.log" 2>&1 &
      pid_of[$stage]=$!
      tail -n +1 -f --pid="${pid_of[$stage]}" "$results/$stage.log" | sed -u "s/^/[$stage] /" &
    else
      (run_stage "$stage") &
      pid_of[$stage]=$!
    fi
    state[$stage]=running
    running=$((running + 1))
  done
  [ "$running" -gt 0 ] || break
  # Whichever stage ends first (the followers of their logs end too).
  ended=""
  while [ -z "$ended" ]; do
    status=0
    wait -n -p ended_pid || status=$?
    for stage in "${stages[@]}"; do
      if [ "${state[$stage]}" = running ] && [ "${pid_of[$stage]}" = "${ended_pid:-}" ]; then
        ended=$stage
        break
      fi
    done
  done
  took[$ended]=$((SECONDS - started[$ended]))
  if [ "$status" -eq 0 ]; then state[$ended]=passed; else state[$ended]=failed; fi
  echo "=== $ended: ${state[$ended]} in ${took[$ended]} s ==="
  running=$((running - 1))
done

# --- the table -------------------------------------------------------------------------
# hits/calls of the compilation cache, from a stats log
hit_rate() {
  local hits misses
  [ -f "$1" ] || { echo "-"; return; }
  hits=$(grep -cE '^(direct|preprocessed)_cache_hit$' "$1" || true)
  misses=$(grep -cx 'cache_miss' "$1" || true)
  if [ $((hits + misses)) -eq 0 ]; then echo "-"; else
    echo "$((100 * hits / (hits + misses)))% of $((hits + misses))"
  fi
}
sum() { awk -v kind="$2" '$1 == kind { n += $2 } END { print n + 0 }' "$1" 2>/dev/null || echo 0; }
failed_stages=()
echo
printf '%-8s %-8s %8s %7s %7s %8s  %s\n' stage result time passed failed skipped "cache hits"
for stage in "${stages[@]}"; do
  counts="$results/$stage.counts"
  [ -f "$counts" ] || : >"$counts"
  t=${took[$stage]:-0}
  printf '%-8s %-8s %5dm%02ds %7d %7d %8d  %s\n' "$stage" "${state[$stage]}" $((t / 60)) $((t % 60)) \
    "$(sum "$counts" pass)" "$(sum "$counts" fail)" "$(sum "$counts" skip)" \
    "$(hit_rate "$results/$stage.ccache")"
  [ "${state[$stage]}" = passed ] || failed_stages+=("$stage")
done
total=$SECONDS  # with the installation and the broker's start
printf '%-8s %-8s %5dm%02ds\n' all "" $((total / 60)) $((total % 60))
cat "$results"/*.ccache >"$results/all.ccache" 2>/dev/null || true
echo "compilation cache: $(hit_rate "$results/all.ccache") compilations hit;" \
  "$(du -sh "$CCACHE_DIR" 2>/dev/null | cut -f1) in $CCACHE_DIR (at most $CCACHE_MAXSIZE)"
if [ ${#failed_stages[@]} -gt 0 ]; then
  echo "=== failed or skipped: ${failed_stages[*]} ==="
  exit 1
fi
echo "=== all stages passed: ${stages[*]} ==="
