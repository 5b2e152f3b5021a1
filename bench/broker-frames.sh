#!/usr/bin/env bash
# What one idle box costs the broker a minute, frame by frame.
#
# Runs a provisioned box whose broker connection passes through a counting
# relay on loopback, first alone (no device plugged), then with an emulated
# receipt printer and cash drawer, on the normal intervals (15 s supervision
# runs). After each has settled it counts, over WINDOW seconds, the AMQP
# frames in each direction: heartbeats, and every method by name (channel
# opens and closes, declarations, QoS, consumes, publishes, ...), and the
# bytes, and prints them per minute.
#
# Usage: bench/broker-frames.sh [BUILD_DIR...]
#   Each BUILD_DIR holds a posnode and its tools/usb-harness (configured with
#   -DPOSNODE_USB_EMULATION=ON), to set two builds side by side; by default
#   build-soak, built here from this tree.
#   FRAMES_WINDOW_S   seconds of each count (default 120)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
name=broker-frames
# shellcheck source=scripts/boxes.sh
source "$root/scripts/boxes.sh"
window=${FRAMES_WINDOW_S:-120}

own="$root/build-soak"
build_with_usb_harness "$own"
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=("$own")
for i in "${!builds[@]}"; do
  builds[i]=$(realpath "${builds[i]}")
  if [ ! -x "${builds[i]}/posnode" ] || [ ! -x "${builds[i]}/tools/usb-harness/posnode-usb-harness" ]; then
    fail "${builds[i]} holds no posnode and USB harness"
  fi
done
boxes_init
use_own_broker
broker_port=$(echo "$POSNODE_TEST_AMQP_URL" | sed -n 's|.*@127.0.0.1:\([0-9]*\)/.*|\1|p')

# The relay: every connection to its port is passed on to the broker, and
# the frames of each direction are counted by kind. The totals since it
# started are rewritten to COUNTS every second.
python3 - "$broker_port" "$work/relay" <<'PY' &
import json, os, socket, struct, sys, threading, time

upstream, state = int(sys.argv[1]), sys.argv[2]
names = {(10, 10): "connection.start", (10, 11): "connection.start-ok", (10, 30): "connection.tune",
         (10, 31): "connection.tune-ok", (10, 40): "connection.open", (10, 41): "connection.open-ok",
         (10, 50): "connection.close", (10, 51): "connection.close-ok",
         (20, 10): "channel.open", (20, 11): "channel.open-ok", (20, 40): "channel.close",
         (20, 41): "channel.close-ok", (40, 10): "exchange.declare", (40, 11): "exchange.declare-ok",
         (50, 10): "queue.declare", (50, 11): "queue.declare-ok", (50, 20): "queue.bind",
         (50, 21): "queue.bind-ok", (60, 10): "basic.qos", (60, 11): "basic.qos-ok",
         (60, 20): "basic.consume", (60, 21): "basic.consume-ok", (60, 30): "basic.cancel",
         (60, 31): "basic.cancel-ok", (60, 40): "basic.publish", (60, 50): "basic.return",
         (60, 60): "basic.deliver", (60, 80): "basic.ack", (60, 120): "basic.nack",
         (85, 10): "confirm.select", (85, 11): "confirm.select-ok"}
lock = threading.Lock()
counts = {}

def count(direction, kind, size):
    with lock:
        key = direction + " " + kind
        counts[key] = counts.get(key, 0) + 1
        counts[direction + " bytes"] = counts.get(direction + " bytes", 0) + size

def relay(source, sink, direction):
    buffer = b""
    header = direction == "to-broker"  # the protocol header comes first
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
            buffer += data
            if header and len(buffer) >= 8:
                buffer, header = buffer[8:], False
            while not header and len(buffer) >= 7:
                kind, channel, size = struct.unpack(">BHI", buffer[:7])
                if len(buffer) < size + 8:
                    break
                if kind == 1:
                    ids = struct.unpack(">HH", buffer[7:11])
                    label = names.get(ids, "method %d.%d" % ids)
                else:
                    label = {2: "content header", 3: "content body", 8: "heartbeat"}.get(kind, "frame %d" % kind)
                count(direction, label, size + 8)
                buffer = buffer[size + 8:]
    except OSError:
        pass
    for s in (source, sink):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

def serve(client):
    broker = socket.create_connection(("127.0.0.1", upstream))
    threading.Thread(target=relay, args=(client, broker, "to-broker"), daemon=True).start()
    threading.Thread(target=relay, args=(broker, client, "to-box"), daemon=True).start()

def write_counts():
    while True:
        with lock:
            text = json.dumps(counts)
        with open(state + ".counts.tmp", "w") as f:
            f.write(text)
        os.rename(state + ".counts.tmp", state + ".counts")
        time.sleep(1)

listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(16)
threading.Thread(target=write_counts, daemon=True).start()
with open(state + ".port.tmp", "w") as f:
    f.write(str(listener.getsockname()[1]))
os.rename(state + ".port.tmp", state + ".port")
while True:
    serve(listener.accept()[0])
PY
pids+=($!)
wait_for 10 "the relay" test -f "$work/relay.counts"
relay_port=$(cat "$work/relay.port")
# The boxes are handed the relay's address instead of the broker's.
amqp_url=${amqp_url/@localhost:$broker_port\//@localhost:$relay_port\/}
start_sim "$root/build-soak/tarn-core-sim"

# per_minute BEFORE AFTER SECONDS: the counts that grew, per minute, one a
# line ("to-broker heartbeat 6.0").
per_minute() {
  python3 - "$1" "$2" "$3" <<'PY'
import json, sys
before, after = (json.load(open(p)) for p in sys.argv[1:3])
for key in sorted(after):
    grown = after[key] - before.get(key, 0)
    if grown:
        print(key, "%.1f" % (grown * 60 / float(sys.argv[3])))
PY
}

# count_window LABEL: counts for the window, into $work/LABEL.
count_window() {
  cp "$work/relay.counts" "$work/$1.before"
  local start=$SECONDS
  sleep "$window"
  cp "$work/relay.counts" "$work/$1.after"
  per_minute "$work/$1.before" "$work/$1.after" $((SECONDS - start)) >"$work/$1"
}

labels=()
for i in "${!builds[@]}"; do
  build=${builds[i]}
  box="$work/box$i"
  new_box "$box"
  mkfifo "$box/harness.in"
  step "$build: a box alone, then with a printer and a drawer, $window s each"
  (cd "$box" && exec env POSNODE_STATUS_PORT_FOR_TEST="$(free_port)" POSNODE_STATUS_HOST_FOR_TEST=127.0.0.1 \
     "$build/tools/usb-harness/posnode-usb-harness" -- "$build/posnode" -v \
     <"$box/harness.in" >"$box/posnode.log" 2>&1) &
  harness_pid=$!
  pids+=("$harness_pid")
  exec 3>"$box/harness.in"
  provision_box "$box"
  sleep 20  # the first supervision runs after the queue opened
  count_window "alone$i"
  echo "plug printer=printer:04b8:0e03" >&3
  echo "plug drawer=drawer:04b3:4554" >&3
  wait_for 90 "the printer's queue" grep -q "Open queue: $uid-04b8-0e03" "$box/posnode.log"
  wait_for 90 "the drawer's queue" grep -q "Open queue: $uid-04b3-4554" "$box/posnode.log"
  sleep 20
  count_window "devices$i"
  labels+=("alone$i" "devices$i")
  stop_box "$(sed -n 's/^harness: child pid //p' "$box/posnode.log")"
  wait "$harness_pid" 2>/dev/null || true
  exec 3>&-
done

# One column per box and build, a line per kind of frame.
echo
echo "frames per minute (window $window s); columns: a box alone, with a printer and a drawer, for each build"
for i in "${!builds[@]}"; do echo "  build $((i + 1)): ${builds[i]}"; done
python3 - "$work" "${labels[@]}" <<'PY'
import sys
work, labels = sys.argv[1], sys.argv[2:]
columns = []
for label in labels:
    figures = {}
    for line in open(work + "/" + label):
        key, value = line.rsplit(" ", 1)
        figures[key] = float(value)
    columns.append(figures)
for direction in ("to-broker", "to-box"):
    keys = sorted({k for c in columns for k in c if k.startswith(direction + " ")})
    frames = [sum(v for k, v in c.items() if k.startswith(direction + " ") and not k.endswith(" bytes"))
              for c in columns]
    print("%-42s" % (direction + " frames") + "".join("%12.1f" % f for f in frames))
    for key in keys:
        print("  %-40s" % key[len(direction) + 1:] + "".join("%12.1f" % c.get(key, 0) for c in columns))
PY
