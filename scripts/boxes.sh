# Shell helpers for the scripts that run whole posnode boxes against the
# backend simulator and a private broker on this machine (the ARM check and
# the benchmarks). Sourced, not run. The sourcing script sets `name` (for
# messages) and `root`, then calls boxes_init; it stops everything it started
# when the script exits, and shows the logs of the boxes when it failed.
#
# A box is a working directory with the example catalogue and a ".env" that
# points at the simulator; its log is DIR/posnode.log. Programs are given as
# command words, so an emulator can stand in front of them.

step() { echo "$name: $*"; }
fail() { echo "$name: $*" >&2; exit 1; }

wait_for() {  # wait_for SECONDS WHAT COMMAND...
  local deadline=$((SECONDS + $1)) what=$2
  shift 2
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || fail "gave up waiting for $what"
    sleep 0.2
  done
}

free_port() { "$root/scripts/free-port.sh"; }

boxes_init() {
  work=$(mktemp -d "/tmp/posnode-$name-XXXXXX")
  pids=()
  boxes=()
  own_broker=""
  joined_brokers=()
  trap boxes_cleanup EXIT
}

boxes_cleanup() {
  local status=$? box
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for box in "${joined_brokers[@]}"; do
    "$root/scripts/test-broker.sh" stop "$box" >/dev/null 2>&1 || true
  done
  [ -z "$own_broker" ] || "$root/scripts/test-broker.sh" stop "$own_broker" >/dev/null 2>&1 || true
  if [ $status -ne 0 ]; then
    for box in "${boxes[@]}"; do
      echo "$name: FAILED; the log of $box:" >&2
      sed 's/^/  /' "$box/posnode.log" >&2 2>/dev/null || true
    done
  fi
  rm -rf "$work"
}

# The broker named by POSNODE_TEST_AMQP_URL (scripts/test-broker.sh's
# broker.env), or a private one started here. Sets amqp_url, with the broker
# named by host name.
use_broker() {
  if [ -z "${POSNODE_TEST_AMQP_URL:-}" ]; then
    own_broker="$work/broker"
    "$root/scripts/test-broker.sh" start "$own_broker" >/dev/null
    # shellcheck source=/dev/null
    source "$own_broker/broker.env"
  fi
  amqp_url=${POSNODE_TEST_AMQP_URL/@127.0.0.1:/@localhost:}
}

# use_own_broker: a private broker, started here, whose connections the
# script may drop. Sets amqp_url (by host name) and ctl, its rabbitmqctl.
use_own_broker() {
  own_broker="$work/broker"
  "$root/scripts/test-broker.sh" start "$own_broker" >/dev/null
  # shellcheck source=/dev/null
  source "$own_broker/broker.env"
  amqp_url=${POSNODE_TEST_AMQP_URL/@127.0.0.1:/@localhost:}
  ctl=("$POSNODE_TEST_RABBITMQCTL")
}

# build_with_usb_harness DIR: builds posnode, the simulator, posnode-request
# and the USB harness in DIR, without the tests.
build_with_usb_harness() {
  cmake -S "$root" -B "$1" -G Ninja -DBUILD_TESTING=OFF -DPOSNODE_USB_EMULATION=ON >/dev/null
  cmake --build "$1" --target posnode tarn-core-sim posnode-request posnode-usb-harness >/dev/null
}

# new_box DIR: makes DIR a box: the example catalogue and a ".env" that
# points at the simulator.
new_box() {
  mkdir -p "$1"
  cp "$root/examples/allowed_peripherals.yaml" "$1/"
  echo "POSNODE_CORE_API_URL=$backend" >"$1/.env"
  boxes+=("$1")
}

# start_sim COMMAND...: the backend simulator; sets backend (by host name)
# and sim_command, the words that run the simulator's back-office commands.
start_sim() {
  sim_command=("$@")
  "$@" serve --port 0 --connection-string "$amqp_url" --token-pace-ms 500 \
    --workers "${sim_workers:-0}" >"$work/sim.log" 2>&1 &
  pids+=($!)
  wait_for 60 "the backend simulator" grep -q 'listening on' "$work/sim.log"
  local port
  port=$(grep -o 'http://127.0.0.1:[0-9]*/' "$work/sim.log" | grep -o '[0-9]*/$' | tr -d /)
  backend="http://localhost:$port/"
}

# start_box DIR STATUS_PORT COMMAND...: starts posnode (COMMAND, then -v) in
# DIR, made a box first if it is not one yet; sets box_pid.
start_box() {
  local dir=$1 status_port=$2
  shift 2
  [ -f "$dir/.env" ] || new_box "$dir"
  (cd "$dir" && exec env POSNODE_STATUS_PORT_FOR_TEST="$status_port" \
     POSNODE_STATUS_HOST_FOR_TEST=127.0.0.1 \
     POSNODE_CYCLE_INTERVAL_MS_FOR_TEST="${POSNODE_CYCLE_INTERVAL_MS_FOR_TEST:-1000}" \
     POSNODE_BROKER_RETRY_MS_FOR_TEST="${POSNODE_BROKER_RETRY_MS_FOR_TEST:-1000}" \
     "$@" -v >>"$dir/posnode.log" 2>&1) &
  box_pid=$!
  pids+=("$box_pid")
}

# provision_box DIR: waits until the box in DIR registers, activates it in
# the simulator and waits until it serves its device queue; sets uid.
provision_box() {
  local dir=$1 code
  wait_for 60 "the registration of $dir" grep -q '^POSNODE_POSNODE_ID=.' "$dir/posnode.conf"
  uid=$(sed -n 's/^POSNODE_POSNODE_ID=//p' "$dir/posnode.conf")
  code=$(sed -n 's/^POSNODE_ACTIVATION_CODE=//p' "$dir/posnode.conf")
  "${sim_command[@]}" activate --url "$backend" "$code" >/dev/null
  wait_for 90 "the device queue of $dir" grep -q "Open queue: $uid-posnode" "$dir/posnode.log"
}

# stop_box PID: interrupts a box and waits for it to end.
stop_box() {
  kill -INT "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# broker_churn RABBITMQCTL...: connections and channels the broker node
# opened and closed since it started, without the management plugin:
# "connections_opened connections_closed channels_opened channels_closed".
broker_churn() {
  "$@" -q eval 'ets:tab2list(connection_churn_metrics).' | tr -d '[]{}' |
    awk -F, '{print $2, $3, $4, $5}'
}
