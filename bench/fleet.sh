#!/usr/bin/env bash
# What a fleet of provisioned boxes costs one RabbitMQ, and how the fleet
# comes back after the broker drops every connection at once.
#
# Starts a private RabbitMQ (one node, or with --cluster three nodes on
# loopback behind HAProxy), the backend simulator and BOXES posnode
# processes without peripherals, each in its own working directory with its
# own status port, on the normal intervals (15 s supervision runs, 5 s
# broker retries). Then prints:
#   - the broker: connections, channels, channel opens and closes per second
#     and per box per minute, CPU and memory per box at steady state
#     (against the same node measured before the boxes came);
#   - the boxes: total RSS and CPU per box at idle;
#   - the round trip of "version" requests, each to a box picked at random;
#   - after every connection is closed by the broker, and (on one node)
#     after the node restarts: how long until every box serves its queue
#     again, how many boxes redialled within the same 100 ms, and whether
#     any channel was left behind.
#
# With --cluster, half the boxes declare classic queues and half quorum
# queues (POSNODE_QUEUE_TYPE), side by side, all connected through HAProxy
# (TCP mode, an AMQP health check every second). The idle figures are given
# for each half. Then three faults, each while a back office (fleet_office)
# sends a keyed job to a random box every 100 ms with publisher confirms:
#   - stop_app of the node holding the most of the boxes' queues (leaders
#     of quorum queues, classic queues) for 30 s, then start_app;
#   - that node frozen (SIGSTOP) for 30 s;
#   - a rolling restart of the three nodes, one after the other.
# For each: how long until every box of each half serves again (polled
# about every 2 s), jobs published / confirmed / answered / lost / answered
# twice per half, and whether any box ended. Last, what 10,000 boxes would
# need of the cluster, from the per-box figures.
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
cmake --build "$build" -j "$(nproc)" --target amqp_roundtrip_bench fleet_office posnode \
  tarn-core-sim >/dev/null

boxes_init
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
# Always a broker of our own: its figures must be the fleet's alone.
unset POSNODE_TEST_AMQP_URL
use_broker
ctl=("$POSNODE_TEST_RABBITMQCTL" -q)
node_dirs=("$own_broker")
if [ -n "$cluster" ]; then
  for node in 2 3; do
    step "joining broker node $node"
    joined_brokers+=("$work/broker$node")
    node_dirs+=("$work/broker$node")
    "$root/scripts/test-broker.sh" join "$work/broker$node" "$own_broker" >/dev/null
  done
fi
node_pids=()
for dir in "${node_dirs[@]}"; do
  node_pids+=("$(sed -n 's/^export POSNODE_TEST_BROKER_PID=//p' "$dir/broker.env")")
done
node_port() { sed -n 's|.*POSNODE_TEST_AMQP_URL=.*@127.0.0.1:\([0-9]*\)/.*|\1|p' "$1/broker.env"; }

if [ -n "$cluster" ]; then
  # HAProxy in front of the nodes, TCP mode. Its check opens an AMQP
  # connection and expects the broker's first frame, so a frozen node is
  # taken out within about 3 s, and its connections are cut then.
  command -v haproxy >/dev/null || apt-get install -y -q haproxy >/dev/null
  lb_port=$(free_port)
  {
    printf 'global\n  maxconn 4000\n'
    printf 'defaults\n  mode tcp\n  timeout connect 3s\n  timeout check 2s\n'
    printf '  timeout client 1h\n  timeout server 1h\n'
    printf 'listen amqp\n  bind 127.0.0.1:%s\n  balance roundrobin\n' "$lb_port"
    printf '  option tcp-check\n  tcp-check connect\n'
    printf '  tcp-check send-binary 414d515000000901\n  tcp-check expect binary 0100000000\n'
    for i in "${!node_dirs[@]}"; do
      printf '  server node%d 127.0.0.1:%s check inter 1s fall 2 rise 2 on-marked-down shutdown-sessions\n' \
        "$((i + 1))" "$(node_port "${node_dirs[$i]}")"
    done
  } > "$work/haproxy.cfg"
  haproxy -f "$work/haproxy.cfg" -db > "$work/haproxy.log" 2>&1 &
  pids+=($!)
  lb_up() {
    kill -0 "${pids[-1]}" 2>/dev/null || fail "HAProxy ended: $(cat "$work/haproxy.log")"
    (exec 3<>"/dev/tcp/127.0.0.1/$lb_port") 2>/dev/null
  }
  wait_for 30 "HAProxy" lb_up
  amqp_url=$(sed "s|@[^/]*/|@localhost:$lb_port/|" <<<"$amqp_url")
  step "HAProxy on 127.0.0.1:$lb_port in front of ${#node_dirs[@]} nodes"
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
  b_ticks=$(cpu_ticks "${node_pids[@]}")
  x_ticks=$(cpu_ticks "$@")
  sleep "$window"
  m_broker_ticks=$(($(cpu_ticks "${node_pids[@]}") - b_ticks))
  m_box_ticks=$(($(cpu_ticks "$@") - x_ticks))
  after=$(churn)
  # The churn figures span from one eval to the next, a little longer.
  m_churn_s=$(awk -v a="$start" -v b="$(date +%s%3N)" 'BEGIN {printf "%.3f", (b - a) / 1000}')
  m_broker_kib=$(rss_kib "${node_pids[@]}")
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
# A node that has just joined a cluster is still busy for a while.
[ -z "$cluster" ] || sleep 60
measure "the idle broker"
idle_ticks=$m_broker_ticks
idle_kib=$m_broker_kib

# --- The fleet ----------------------------------------------------------------

sim_workers=$((count + 16))  # a worker for each box's kept connection
start_sim "$build/tarn-core-sim"
export POSNODE_CYCLE_INTERVAL_MS_FOR_TEST=15000 POSNODE_BROKER_RETRY_MS_FOR_TEST=5000
# Status ports in a row below the ephemeral range, so that no outgoing
# connection of the boxes takes one of them first.
port_base=$(shuf -i 20000-$((32000 - count)) -n 1)
for i in $(seq 1 "$count"); do
  (exec 3<>"/dev/tcp/127.0.0.1/$((port_base + i))") 2>/dev/null &&
    fail "port $((port_base + i)) is taken; run again"
done
fleet=()
dirs=()
uids=()
types=()
# With --cluster the second half declares quorum queues.
queue_type_of() { if [ -n "$cluster" ] && [ "$1" -gt $((count / 2)) ]; then echo quorum; else echo classic; fi; }
# start_boxes FROM TO: starts boxes FROM..TO, activates them and waits
# until they all serve their queues.
start_boxes() {
  local i dir started=$SECONDS
  step "starting boxes $1 to $2"
  for i in $(seq "$1" "$2"); do
    dir="$work/box$i"
    mkdir -p "$dir"
    cp "$root/examples/allowed_peripherals.yaml" "$dir/"
    echo "POSNODE_CORE_API_URL=$backend" >"$dir/.env"
    [ -z "$cluster" ] || echo "POSNODE_QUEUE_TYPE=$(queue_type_of "$i")" >>"$dir/.env"
    start_box "$dir" "$((port_base + i))" "$build/posnode"
    fleet+=("$box_pid")
    dirs+=("$dir")
    types+=("$(queue_type_of "$i")")
  done
  boxes=("${dirs[@]:0:3}")  # a failure shows the logs of the first three
  step "activating boxes $1 to $2"
  for i in $(seq "$1" "$2"); do
    dir="$work/box$i"
    wait_for 120 "the registration of $dir" grep -q '^POSNODE_POSNODE_ID=.' "$dir/posnode.conf"
    uids+=("$(sed -n 's/^POSNODE_POSNODE_ID=//p' "$dir/posnode.conf")")
    # The simulator is busy with the boxes' token polls: a refused or
    # unanswered activation is tried again.
    local tries=0
    until "${sim_command[@]}" activate --url "$backend" \
      "$(sed -n 's/^POSNODE_ACTIVATION_CODE=//p' "$dir/posnode.conf")" >/dev/null 2>&1; do
      tries=$((tries + 1))
      [ "$tries" -lt 10 ] || fail "the simulator did not activate $dir"
      sleep 1
    done
  done
  local want=$2
  some_serving() { [ "$(serving)" -ge "$want" ]; }
  wait_for 300 "boxes $1 to $2 to serve their queues" some_serving
  step "boxes $1 to $2 serve their queues, $((SECONDS - started)) s after they started"
  sleep 20  # past the first supervision runs
}
all_serving() { [ "$(serving)" -ge "$count" ]; }

if [ -n "$cluster" ]; then
  half=$((count / 2))
  start_boxes 1 "$half"
  measure "the idle classic half" "${fleet[@]}"
  classic_ticks=$((m_broker_ticks - idle_ticks))
  classic_kib=$((m_broker_kib - idle_kib))
  classic_box_kib=$m_box_kib
  start_boxes $((half + 1)) "$count"
  measure "the idle fleet, both halves" "${fleet[@]}"
  quorum_ticks=$((m_broker_ticks - idle_ticks - classic_ticks))
  quorum_kib=$((m_broker_kib - idle_kib - classic_kib))
  echo
  echo "== $count boxes on a three-node cluster behind HAProxy, idle, ${window} s =="
  printf '%-44s %s\n' \
    "broker connections / channels" "$(count_of list_connections name) / $(count_of list_channels name)" \
    "cluster CPU, idle cluster" "$(pct "$idle_ticks") % of a core" \
    "cluster memory, idle cluster" "$((idle_kib / 1024)) MiB" \
    "classic half ($half boxes): cluster CPU per box" "$(pct "$classic_ticks" "$half") % of a core" \
    "classic half: cluster memory per box" "$((classic_kib / half)) KiB" \
    "quorum half ($((count - half)) boxes): cluster CPU per box" \
    "$(pct "$quorum_ticks" $((count - half))) % of a core" \
    "quorum half: cluster memory per box" "$((quorum_kib / (count - half))) KiB" \
    "boxes: RSS per box" "$((m_box_kib / count)) KiB"
  # 10,000 boxes at these figures: nodes of 4 cores and 8 GiB kept at half
  # load, never fewer than three (a quorum queue needs a majority of them).
  for type in classic quorum; do
    if [ "$type" = classic ]; then t=$classic_ticks k=$classic_kib n=$half; else t=$quorum_ticks k=$quorum_kib n=$((count - half)); fi
    awk -v t="$t" -v k="$k" -v n="$n" -v s="$window" -v hz="$ticks_per_s" -v type="$type" 'BEGIN {
      cores = 10000 * t / hz / s / n; gib = 10000 * k / n / 1048576
      nodes = 3; if (cores / 2 > nodes) nodes = int(cores / 2 + 0.999); if (gib / 4 > nodes) nodes = int(gib / 4 + 0.999)
      printf "%-44s %.2f cores, %.1f GiB: %d nodes of 4 cores / 8 GiB at half load\n",
        "10,000 boxes on " type " queues, idle", cores, gib, nodes }'
  done
  echo
else
  start_boxes 1 "$count"
fi

connections=$(count_of list_connections name)
channels=$(count_of list_channels name)
if [ -z "$cluster" ]; then
measure "the idle fleet" "${fleet[@]}"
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
fi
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

if [ -z "$cluster" ]; then
  # The node restarted: its connections go, its durable queues come back
  # when it does.
  step "restarting the node (stop_app, start_app)"
  since=$(date +%s%3N)
  "${ctl[@]}" stop_app >/dev/null
  "${ctl[@]}" start_app >/dev/null
  "${ctl[@]}" await_startup >/dev/null
  recovery "$since" "after the node restarted (stop_app, start_app)"
fi

if [ -n "$cluster" ]; then
  # The boxes' queues each live node holds (classic queues, leaders of
  # quorum queues), asked of the nodes in parallel; a node that is stopped
  # or frozen answers nothing within 10 s. Prints "served_classic
  # served_quorum" over the whole cluster: running, with a consumer.
  served_by_type() {
    local i queries=()
    for i in "${!node_dirs[@]}"; do
      timeout 5 "${node_dirs[$i]}/rabbitmqctl" -q list_queues --local --no-table-headers \
        name type consumers state >"$work/local$i" 2>/dev/null &
      queries+=($!)
    done
    wait "${queries[@]}" 2>/dev/null || true
    cat "$work"/local* 2>/dev/null |
      awk '$1 ~ /-posnode$/ && $3 > 0 && $4 == "running" {n[$2]++}
           END {printf "%d %d\n", n["classic"], n["quorum"]}'
    rm -f "$work"/local*
  }
  # The node that holds the most of the boxes' queues, by index.
  busiest_node() {
    local i best=0 most=-1 n
    for i in "${!node_dirs[@]}"; do
      n=$("${node_dirs[$i]}/rabbitmqctl" -q list_queues --local --no-table-headers name |
        grep -c -- '-posnode$' || true)
      if [ "$n" -gt "$most" ]; then most=$n best=$i; fi
    done
    echo "$best"
  }
  half=$((count / 2))
  : > "$work/office-queues"
  for i in "${!uids[@]}"; do echo "${types[$i]} ${uids[$i]}-posnode" >> "$work/office-queues"; done

  # fault LABEL SENDING_S ACTION...: runs ACTION in the background while the
  # office sends for SENDING_S seconds; polls the served queues until every
  # box of both halves serves again; prints the figures.
  fault() {
    local label=$1 sending=$2
    shift 2
    step "fault: $label"
    local full_classic=$half full_quorum=$((count - half))
    all_back() { [ "$(served_by_type)" = "$full_classic $full_quorum" ]; }
    wait_for 300 "every box to serve before the fault" all_back
    local since now action_pid ended=0 pid
    local last_classic="" last_quorum="" classic quorum
    "$build/bench/fleet_office" "$amqp_url" "$sending" "$work/office-queues" >"$work/office.out" &
    local office_pid=$!
    since=$(date +%s%3N)
    ("$@") > "$work/action.log" 2>&1 &
    action_pid=$!
    local deadline=$((SECONDS + 600))
    while true; do
      read -r classic quorum <<<"$(served_by_type)"
      now=$(date +%s%3N)
      [ "$classic" -ge "$full_classic" ] || last_classic=$now
      [ "$quorum" -ge "$full_quorum" ] || last_quorum=$now
      if ! kill -0 "$action_pid" 2>/dev/null && [ "$classic" -ge "$full_classic" ] &&
         [ "$quorum" -ge "$full_quorum" ]; then
        break
      fi
      [ $SECONDS -lt $deadline ] || fail "$label: not every box serves again after 600 s"
      sleep 0.5
    done
    wait "$action_pid" || fail "$label: the fault's commands failed: $(cat "$work/action.log")"
    wait "$office_pid" || fail "$label: the back office failed"
    for pid in "${fleet[@]}"; do kill -0 "$pid" 2>/dev/null || ended=$((ended + 1)); done
    local restarts
    restarts=$(cat "${dirs[@]/%//posnode.log}" | grep -c "Running posnode version" || true)
    echo "== $label =="
    served_after() {
      if [ -z "$1" ]; then echo "never stopped serving"; else
        awk -v a="$since" -v b="$1" 'BEGIN {printf "%.1f s after the fault began", (b - a) / 1000}'; fi
    }
    printf '%-44s %s\n' \
      "classic half: every box serves again" "$(served_after "$last_classic")" \
      "quorum half: every box serves again" "$(served_after "$last_quorum")"
    awk '{printf "%-44s published %d, confirmed %d, answered %d, lost %d, answered twice %d, never confirmed %d\n",
          $1 " half: jobs", $3, $5, $7, $9, $11, $13; r = $15
          printf "%-44s %d, the last sent %s\n", $1 " half: jobs answered > 2 s late or never", $17,
          $19 < 0 ? "-" : $19 " s after the fault began"}
         END {printf "%-44s %d\n", "back office reconnections", r}' "$work/office.out"
    printf '%-44s %s\n' "boxes that ended / starts logged" "$ended / $restarts (of $count)"
    echo
  }

  victim=$(busiest_node)
  victim_ctl=("${node_dirs[$victim]}/rabbitmqctl" -q)
  step "node $((victim + 1)) holds the most of the boxes' queues"
  stop_for_30() { "${victim_ctl[@]}" stop_app; sleep 30; "${victim_ctl[@]}" start_app; }
  fault "node $((victim + 1)) stopped (stop_app) for 30 s" 60 stop_for_30

  victim=$(busiest_node)
  victim_pid=${node_pids[$victim]}
  freeze_for_30() { kill -STOP "$victim_pid"; sleep 30; kill -CONT "$victim_pid"; }
  fault "node $((victim + 1)) frozen (SIGSTOP) for 30 s" 60 freeze_for_30

  rolling_restart() {
    local dir
    for dir in "${node_dirs[@]}"; do
      "$dir/rabbitmqctl" -q stop_app
      "$dir/rabbitmqctl" -q start_app
      "$dir/rabbitmqctl" -q await_startup
      sleep 10
    done
  }
  fault "rolling restart of the three nodes" 90 rolling_restart
fi
