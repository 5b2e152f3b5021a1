#!/usr/bin/env bash
# How long posnode takes to end after SIGINT, in the states a box spends its
# time in, for one or more builds side by side: SIGINT 4 s after start, the
# time until the process is gone, and its exit status.
#
# States: provisioned with the broker and the backend up; provisioned and
# serving when the broker freezes (SIGSTOP: it keeps its connections and
# answers nothing, as a broker whose machine hangs), with the supervision's
# consumer checks waiting for it; provisioned with a broker host that never
# completes the TCP handshake, and with one that accepts TCP and never speaks
# AMQP (amqp:// and amqps://); registered and waiting for activation with a
# backend that accepts and never answers; and, run as root, with a name
# server that never answers while the box looks up its backend's name, and
# its broker's (the box in a mount namespace of its own whose resolv.conf
# names that server alone). Each line says too whether the stop was cut
# short at its limit ("stopping took longer than 800 ms").
#
# Usage: bench/stop-time.sh [POSNODE...]   (default: build-normal/posnode)
# Builds build-normal's posnode and tarn-core-sim; needs python3 for the
# silent listeners.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
name=stop-time
# shellcheck source=scripts/boxes.sh
source "$root/scripts/boxes.sh"
native="$root/build-normal"
binaries=("$@")
[ ${#binaries[@]} -gt 0 ] || binaries=("$native/posnode")
for i in "${!binaries[@]}"; do binaries[i]=$(realpath "${binaries[i]}"); done
if [ ! -f "$native/build.ninja" ]; then
  cmake -S "$root" -B "$native" -G Ninja >/dev/null
fi
cmake --build "$native" --target posnode tarn-core-sim >/dev/null
boxes_init

# Listeners that never answer: "silent" completes TCP handshakes, "unanswered"
# keeps its queue full so that handshakes never complete.
python3 - "$work/ports" <<'PY' &
import socket, sys, time
silent = socket.socket(); silent.bind(("127.0.0.1", 0)); silent.listen(16)
unanswered = socket.socket(); unanswered.bind(("127.0.0.1", 0)); unanswered.listen(0)
filler = socket.create_connection(unanswered.getsockname())
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(f"{silent.getsockname()[1]} {unanswered.getsockname()[1]}\n")
import os; os.rename(sys.argv[1] + ".tmp", sys.argv[1])
time.sleep(3600)
PY
pids+=($!)
wait_for 10 "the silent listeners" test -f "$work/ports"
read -r silent unanswered <"$work/ports"

# A name server that never answers, for boxes started behind-silent-dns.
silent_dns=
if [ "$(id -u)" = 0 ]; then
  printf 'nameserver 127.0.83.53\noptions timeout:30 attempts:1\n' >"$work/resolv.conf"
  python3 - "$work/dns-up" <<'PY' &
import socket, sys, time
server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); server.bind(("127.0.83.53", 53))
open(sys.argv[1], "w").close()
time.sleep(3600)
PY
  pids+=($!)
  wait_for 10 "the silent name server" test -f "$work/dns-up"
  silent_dns=1
else
  echo "not root: the states with a silent name server are left out" >&2
fi
# behind-silent-dns BINARY...: runs BINARY with that name server alone.
cat >"$work/behind-silent-dns" <<EOF
#!/bin/sh
exec unshare -m sh -c 'mount --make-rprivate / &&
  mount --bind "\$0" /etc/resolv.conf && exec "\$@"' "$work/resolv.conf" "\$@"
EOF
chmod +x "$work/behind-silent-dns"

use_broker
start_sim "$native/tarn-core-sim"
# A broker of its own to freeze.
frozen_broker="$work/frozen-broker"
"$root/scripts/test-broker.sh" start "$frozen_broker" >/dev/null
joined_brokers+=("$frozen_broker")
frozen_url=$(. "$frozen_broker/broker.env"; echo "$POSNODE_TEST_AMQP_URL")
frozen_pid=$(. "$frozen_broker/broker.env"; echo "$POSNODE_TEST_BROKER_PID")

# A provisioned box, made once by the first build.
start_box "$work/provisioned" "$(free_port)" "${binaries[0]}"
provision_box "$work/provisioned"
stop_box "$box_pid"
provisioned_conf="$work/provisioned/posnode.conf"

# The last three parts of a binary's path, to tell builds apart.
label() { echo "$1" | awk -F/ '{print $(NF-2) "/" $(NF-1) "/" $NF}'; }

# measure STATE DIR BINARY [freeze|silent-dns]: prints the state, the
# seconds, the status and whether the stop was cut short; with "freeze", the
# broker of its own is frozen a second before the interrupt, and thawed
# after; with "silent-dns" the box knows only the silent name server.
measure() {
  local state=$1 dir=$2 binary=$3 freeze='' start end status cut=''
  case "${4:-}" in
    freeze) freeze=1; start_box "$dir" "$(free_port)" "$binary" ;;
    silent-dns) start_box "$dir" "$(free_port)" "$work/behind-silent-dns" "$binary" ;;
    *) start_box "$dir" "$(free_port)" "$binary" ;;
  esac
  sleep 4
  if [ -n "$freeze" ]; then
    kill -STOP "$frozen_pid"
    sleep 1
  fi
  start=$(date +%s.%N)
  kill -INT "$box_pid"
  status=0
  wait "$box_pid" || status=$?
  end=$(date +%s.%N)
  [ -z "$freeze" ] || kill -CONT "$frozen_pid"
  ! grep -q "stopping took longer than" "$dir/posnode.log" || cut="  cut short at the limit"
  printf '%-40s %-32s %6.2f s   exit %d%s\n' "$state" "$(label "$binary")" \
    "$(echo "$end - $start" | bc)" "$status" "$cut"
}

# box_for STATE: a fresh box directory for STATE; prints its path.
box_for() {
  local dir="$work/$1-$RANDOM"
  new_box "$dir"
  echo "$dir"
}

for binary in "${binaries[@]}"; do
  dir=$(box_for up)
  cp "$provisioned_conf" "$dir/"
  measure "provisioned, broker and backend up" "$dir" "$binary"
  dir=$(box_for frozen)
  sed "s|^POSNODE_CONNECTION_STRING=.*|POSNODE_CONNECTION_STRING=$frozen_url|" \
    "$provisioned_conf" >"$dir/posnode.conf"
  measure "provisioned, the broker frozen" "$dir" "$binary" freeze
  for target in "amqp://u:p@127.0.0.1:$unanswered/ handshake never completes" \
                "amqp://u:p@127.0.0.1:$silent/ accepts TCP, never speaks AMQP" \
                "amqps://u:p@127.0.0.1:$silent/ accepts TCP, never speaks TLS"; do
    dir=$(box_for broker)
    sed "s|^POSNODE_CONNECTION_STRING=.*|POSNODE_CONNECTION_STRING=${target%% *}|" \
      "$provisioned_conf" >"$dir/posnode.conf"
    measure "broker ${target#* }" "$dir" "$binary"
  done
  dir=$(box_for silent-backend)
  echo "POSNODE_CORE_API_URL=http://127.0.0.1:$silent/" >"$dir/.env"
  measure "backend accepts and never answers" "$dir" "$binary"
  if [ -n "$silent_dns" ]; then
    dir=$(box_for silent-dns-backend)
    echo "POSNODE_CORE_API_URL=http://tarn-core.invalid/" >"$dir/.env"
    measure "backend's name server silent" "$dir" "$binary" silent-dns
    dir=$(box_for silent-dns-broker)
    sed "s|^POSNODE_CONNECTION_STRING=.*|POSNODE_CONNECTION_STRING=amqp://u:p@broker.invalid/|" \
      "$provisioned_conf" >"$dir/posnode.conf"
    # The backend is "localhost", which needs no name server.
    measure "broker's name server silent" "$dir" "$binary" silent-dns
  fi
done
