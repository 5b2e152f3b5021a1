#!/usr/bin/env bash
# What a fleet of provisioned boxes costs one RabbitMQ, and how the fleet
# comes back after the broker drops every connection at once.
#
# Starts a private RabbitMQ (one node, or with --cluster three nodes on
# loopback with the boxes on the first), the backend simulator and BOXES
# posnode processes without peripherals, each in its own working directory
# with its own status port, on the normal intervals (15 s supervision runs,
# 5 s broker retries). Then prints:
#   - the broker: connections, channels, channel opens and closes per second
#     and per box per minute, CPU and memory per box at steady state
#     (against the same node measured before the boxes came);
#   - the boxes: total RSS and CPU per box at idle;
#   - the round trip of "version" requests, each to a box picked at random;
#   - after every connection is closed by the broker (and, with --cluster,
#     after the boxes' node is stopped and started again): how long until
#     every box serves its queue again, how many boxes redialled within the
#     same 100 ms, and whether any channel was left behind.
#
# Usage: bench/fleet.sh [BOXES] [--cluster]      (default 100)
#   FLEET_WINDOW_S   seconds of each steady-state measurement (default 60)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
name=fleet
# shellcheck source=scripts/boxes.sh
source "$root/scripts/boxes.sh"

count=100
cluster=""
for arg in "$@"; do
  case "$arg" in
    --cluster) cluster=1 ;;
    *[!0-9]* | "") echo "usage: bench/fleet.sh [BOXES] [--cluster]" >&2; exit 2 ;;
    *) count=$arg ;;
  esac
done
window=${FLEET_WINDOW_S:-60}

build="$root/build-bench"
"$root/scripts/install-deps.sh" >/dev/null
cmake -S "$root" -B "$build" -G Ninja -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target amqp_roundtrip_bench posnode tarn-core-sim >/dev/null

boxes_init
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
# Always a broker of our own: its figures must be the fleet's alone.
unset POSNODE_TEST_AMQP_URL
use_broker
ctl=("$POSNODE_TEST_RABBITMQCTL" -q)
broker_pid=$POSNODE_TEST_BROKER_PID
if [ -n "$cluster" ]; then
  for node in 2 3; do
    step "joining broker node $node"
    joined_brokers+=("$work/broker$node")
    "$root/scripts/test-broker.sh" join "$work/broker$node" "$own_broker" >/dev/null
  done
fi

# --- Figures ----------------------------------------------------------------

ticks_per_s=$(getconf CLK_TCK)
cpu_ticks() {  # cpu_ticks PID...: user + system clock ticks of the processes
  local total=0 pid fields
  for pid in "$@"; do
    read -ra fields < <(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
    total=$((total + fields[11] + fields[12]))
  done
  echo "$total"
}
rss_kib() {  # rss_kib PID...: resident memory, KiB, summed
  local total=0 pid kib
  for pid in "$@"; do
    kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    total=$((total + ${kib:-0}))
  done
  echo "$total"
}
churn() { broker_churn "$POSNODE_TEST_RABBITMQCTL"; }  # on the boxes' node
count_of() { "${ctl[@]}" --no-table-headers "$@" | grep -c . || true; }
# Device queues with a consumer.
serving() {
  "${ctl[@]}" --no-table-headers list_queues name consumers |
    awk '$1 ~ /-posnode$/ && $2 > 0' | grep -c . || true
}

# measure LABEL PIDS...: CPU, memory and churn of the broker (and of PIDS)
# over the window; sets m_broker_ticks m_broker_kib m_box_ticks m_box_kib
# m_channels_opened m_channels_closed.
measure() {
  local label=$1
  shift
  step "measuring $label for ${window} s"
  local before after b_ticks x_ticks start
  before=$(churn)
  start=$(date +%s%3N)
  b_ticks=$(cpu_ticks "$broker_pid")
  x_ticks=$(cpu_ticks "$@")
  sleep "$window"
  m_broker_ticks=$(($(cpu_ticks "$broker_pid") - b_ticks))
  m_box_ticks=$(($(cpu_ticks "$@") - x_ticks))
  after=$(churn)
  # The churn figures span from one eval to the next, a little longer.
  m_churn_s=$(awk -v a="$start" -v b="$(date +%s%3N)" 'BEGIN {printf "%.3f", (b - a) / 1000}')
  m_broker_kib=$(rss_kib "$broker_pid")
  m_box_kib=$(rss_kib "$@")
  read -r _ _ o1 c1 <<<"$before"
  read -r _ _ o2 c2 <<<"$after"
  m_channels_opened=$((o2 - o1))
  m_channels_closed=$((c2 - c1))
}

pct() { awk -v t="$1" -v s="$window" -v hz="$ticks_per_s" -v n="${2:-1}" \
  'BEGIN {printf "%.4f", 100 * t / hz / s / n}'; }

# --- The broker alone ---------------------------------------------------------

step "broker alone"
measure "the idle broker"
idle_ticks=$m_broker_ticks
idle_kib=$m_broker_kib

# --- The fleet ----------------------------------------------------------------

start_sim "$build/tarn-core-sim"
export POSNODE_CYCLE_INTERVAL_MS_FOR_TEST=15000 POSNODE_BROKER_RETRY_MS_FOR_TEST=5000
step "starting $count boxes"
# Status ports in a row below the ephemeral range, so that no outgoing
# connection of the boxes takes one of them first.
port_base=$(shuf -i 20000-$((32000 - count)) -n 1)
for i in $(seq 1 "$count"); do
  (exec 3<>"/dev/tcp/127.0.0.1/$((port_base + i))") 2>/dev/null &&
    fail "port $((port_base + i)) is taken; run again"
done
fleet=()
dirs=()
for i in $(seq 1 "$count"); do
  dir="$work/box$i"
  mkdir -p "$dir"
  cp "$root/examples/allowed_peripherals.yaml" "$dir/"
  echo "POSNODE_CORE_API_URL=$backend" >"$dir/.env"
  start_box "$dir" "$((port_base + i))" "$build/posnode"
  fleet+=("$box_pid")
  dirs+=("$dir")
done
boxes=("${dirs[@]:0:3}")  # a failure shows the logs of the first three
started=$SECONDS

step "activating the boxes"
uids=()
for dir in "${dirs[@]}"; do
  wait_for 120 "the registration of $dir" grep -q '^POSNODE_POSNODE_ID=.' "$dir/posnode.conf"
  uids+=("$(sed -n 's/^POSNODE_POSNODE_ID=//p' "$dir/posnode.conf")")
  "${sim_command[@]}" activate --url "$backend" \
    "$(sed -n 's/^POSNODE_ACTIVATION_CODE=//p' "$dir/posnode.conf")" >/dev/null
done
all_serving() { [ "$(serving)" -ge "$count" ]; }
wait_for 300 "every box to serve its queue" all_serving
step "all $count boxes serve their queues, $((SECONDS - started)) s after they started"
sleep 20  # past the first supervision runs

measure "the idle fleet" "${fleet[@]}"
connections=$(count_of list_connections name)
channels=$(count_of list_channels name)
per_box_cpu=$(pct $((m_broker_ticks - idle_ticks)) "$count")
per_box_kib=$(((m_broker_kib - idle_kib) / count))
echo
echo "== $count boxes on one broker${cluster:+ node of a three-node cluster}, idle, ${window} s =="
printf '%-44s %s\n' \
  "broker connections / channels" "$connections / $channels" \
  "broker CPU, idle broker → with the fleet" "$(pct "$idle_ticks") % → $(pct "$m_broker_ticks") % of a core" \
  "broker CPU per box" "$per_box_cpu % of a core" \
  "broker memory, idle broker → with the fleet" "$((idle_kib / 1024)) → $((m_broker_kib / 1024)) MiB" \
  "broker memory per box" "$per_box_kib KiB" \
  "channel opens / closes per second" \
  "$(awk -v o="$m_channels_opened" -v c="$m_channels_closed" -v s="$m_churn_s" \
     'BEGIN {printf "%.1f / %.1f", o / s, c / s}')" \
  "channel opens per box per minute" \
  "$(awk -v o="$m_channels_opened" -v s="$m_churn_s" -v n="$count" 'BEGIN {printf "%.2f", o * 60 / s / n}')" \
  "boxes: total RSS" "$((m_box_kib / 1024)) MiB ($((m_box_kib / count)) KiB per box)" \
  "boxes: CPU per box" "$(pct "$m_box_ticks" "$count") % of a core"
queues=()
for uid in "${uids[@]}"; do queues+=("$uid-posnode"); done
"$build/bench/amqp_roundtrip_bench" "$POSNODE_TEST_AMQP_URL" --spread 1000 "${queues[@]}"
echo

# recovery LABEL: waits until every box serves its queue again; prints how
# long that took from now, the redials per 100 ms and the channels.
recovery() {
  local since=$1 label=$2
  local deadline=$((SECONDS + 300)) now
  until all_serving; do
    [ $SECONDS -lt $deadline ] || fail "$label: not every box serves again after 300 s"
    sleep 0.2
  done
  now=$(date +%s%3N)
  sleep 20  # let stragglers settle before counting channels
  local dead=0 pid
  for pid in "${fleet[@]}"; do kill -0 "$pid" 2>/dev/null || dead=$((dead + 1)); done
  echo "== $label =="
  printf '%-44s %s\n' \
    "every box serves again after" "$(awk -v a="$since" -v b="$now" 'BEGIN {printf "%.1f s", (b - a) / 1000}')" \
    "redials: first → last after the broker took connections" \
    "$("${ctl[@]}" --no-table-headers list_connections connected_at |
       awk -v a="$since" 'NR == 1 || $1 < lo {lo = $1} NR == 1 || $1 > hi {hi = $1}
         END {printf "%.1f s → %.1f s", (lo - a) / 1000, (hi - a) / 1000}')" \
    "most boxes redialling within one 100 ms" \
    "$("${ctl[@]}" --no-table-headers list_connections connected_at |
       awk '{n[substr($1, 1, length($1) - 2)]++} END {for (k in n) if (n[k] > m) m = n[k]; print m}')" \
    "connections / channels afterwards" \
    "$(count_of list_connections name) / $(count_of list_channels name) (before: $connections / $channels)" \
    "boxes that ended (need a restart)" "$dead"
  echo
}

step "closing every connection at once"
since=$(date +%s%3N)
"${ctl[@]}" close_all_connections "fleet benchmark" >/dev/null
recovery "$since" "after the broker closed all $count connections at once"

if [ -n "$cluster" ]; then
  # What the rest of the cluster makes of the boxes' queues meanwhile: their
  # states as node 2 lists them.
  queue_states() {
    "$work/broker2/rabbitmqctl" -q --no-table-headers list_queues name state |
      awk '$1 ~ /-posnode$/ {n[$2]++} END {for (s in n) printf "%s%d %s", sep, n[s], s; sep = ", "}'
  }
  step "stopping the boxes' broker node for 15 s"
  "${ctl[@]}" stop_app >/dev/null
  sleep 5
  during=$(queue_states)
  sleep 10
  "${ctl[@]}" start_app >/dev/null
  since=$(date +%s%3N)
  recovery "$since" "after the boxes' cluster node was stopped for 15 s and started again"
  printf '%-44s %s\n' "their queues seen from node 2, node down" "$during" \
    "their queues seen from node 2, node back" "$(queue_states)"
fi
