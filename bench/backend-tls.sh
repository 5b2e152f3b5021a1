#!/usr/bin/env bash
# What the backend's TLS costs a box. Each build given runs two provisioned
# boxes side by side against the same backend simulator: one over https,
# one over plain http, both through an HAProxy on loopback that keeps
# client connections open for 120 s (as a real backend's front does) and
# counts them. The https box trusts the proxy's certificate the way the
# service trusts any backend: through the system trust store, here the
# system's bundle with the proxy's certificate added, mounted over
# /etc/ssl/certs/ca-certificates.crt in a mount namespace of its own.
#
# Printed for each box: with the supervision run every second, the CPU the
# box used per backend call and the TCP connections per call; then, with
# the normal 15 s run, the box's CPU over IDLE_SECONDS.
#
# Usage: bench/backend-tls.sh [--seconds N] [--idle-seconds N] NAME=POSNODE [NAME=POSNODE...]
#   POSNODE may be "qemu-arm -cpu arm1176 build-arm/posnode" (quoted).
# Default: x86_64=build-normal/posnode, and arm=... when build-arm/posnode exists.
# Needs root (the mount namespace) and haproxy.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
name=backend-tls
# shellcheck source=scripts/boxes.sh
source "$root/scripts/boxes.sh"
seconds=30
idle_seconds=60
builds=()
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --idle-seconds) idle_seconds=$2; shift 2 ;;
    *=*) builds+=("$1"); shift ;;
    *) fail "usage: $0 [--seconds N] [--idle-seconds N] NAME=POSNODE..." ;;
  esac
done
native="$root/build-normal"
if [ ${#builds[@]} -eq 0 ]; then
  builds=("x86_64=$native/posnode")
  [ -x "$root/build-arm/posnode" ] && builds+=("arm=qemu-arm -cpu arm1176 $root/build-arm/posnode")
fi
[ "$(id -u)" = 0 ] || fail "needs root for the mount namespace"
command -v haproxy >/dev/null || fail "needs haproxy (apt-get install haproxy)"
if [ ! -f "$native/build.ninja" ]; then
  cmake -S "$root" -B "$native" -G Ninja >/dev/null
fi
cmake --build "$native" --target posnode tarn-core-sim >/dev/null
boxes_init
use_broker
start_sim "$native/tarn-core-sim"
sim_port=$(grep -o 'http://127.0.0.1:[0-9]*/' "$work/sim.log" | grep -o '[0-9]*/$' | tr -d /)

# The proxy's certificate, and a trust store that holds it beside the system's.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$work/proxy.key" \
  -out "$work/proxy.crt" 2>/dev/null
cat "$work/proxy.crt" "$work/proxy.key" >"$work/proxy.pem"
cat /etc/ssl/certs/ca-certificates.crt "$work/proxy.crt" >"$work/trust.pem"

declare -A box_dir box_cmd box_scheme box_pid_of box_port
labels=()
for build in "${builds[@]}"; do
  label=${build%%=*}
  for scheme in https http; do
    key="$label/$scheme"
    labels+=("$key")
    dir="$work/$label-$scheme"
    new_box "$dir"
    box_port[$key]=$(free_port)
    echo "POSNODE_CORE_API_URL=$scheme://localhost:${box_port[$key]}/" >"$dir/.env"
    box_dir[$key]=$dir
    box_cmd[$key]=${build#*=}
    box_scheme[$key]=$scheme
  done
done

# One frontend a box, so that each box's calls and connections are its own.
cat >"$work/haproxy.cfg" <<CFG
global
  stats socket $work/haproxy.sock mode 600 level admin
  maxconn 1000
defaults
  mode http
  timeout connect 5s
  timeout client 120s
  timeout server 120s
  timeout http-keep-alive 120s
backend sim
  server sim 127.0.0.1:$sim_port
CFG
for key in "${labels[@]}"; do
  tls=""
  [ "${box_scheme[$key]}" = https ] && tls=" ssl crt $work/proxy.pem"
  printf 'frontend %s\n  bind 127.0.0.1:%s%s\n  default_backend sim\n' \
    "${key//\//-}" "${box_port[$key]}" "$tls" >>"$work/haproxy.cfg"
done
haproxy -f "$work/haproxy.cfg" -db >"$work/haproxy.log" 2>&1 &
pids+=($!)
wait_for 10 "haproxy" test -S "$work/haproxy.sock"

# frontend_stats NAME: "connections requests" the proxy's frontend NAME has had.
frontend_stats() {
  python3 - "$work/haproxy.sock" "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(b"show stat\n")
data = b""
while chunk := s.recv(65536): data += chunk
lines = data.decode().splitlines()
head = lines[0].lstrip("# ").split(",")
for line in lines[1:]:
    row = dict(zip(head, line.split(",")))
    if row.get("pxname") == sys.argv[2] and row.get("svname") == "FRONTEND":
        print(row["stot"], row["req_tot"])
PY
}

# cpu_ns PID: nanoseconds of CPU all threads of PID have used.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f\n", s }'; }

# start_tls_box DIR PORT COMMAND...: start_box with the trust store mounted.
start_tls_box() {
  local dir=$1 port=$2
  shift 2
  start_box "$dir" "$port" unshare --mount sh -c \
    "mount --bind '$work/trust.pem' /etc/ssl/certs/ca-certificates.crt && exec \"\$@\"" sh "$@"
}

# run_boxes CYCLE_MS: (re)starts every box with that supervision interval.
run_boxes() {
  local key port
  export POSNODE_CYCLE_INTERVAL_MS_FOR_TEST=$1
  for key in "${labels[@]}"; do
    [ -n "${box_pid_of[$key]:-}" ] && stop_box "${box_pid_of[$key]}"
    read -r -a command <<<"${box_cmd[$key]}"
    port=$(free_port)
    if [ "${box_scheme[$key]}" = https ]; then
      start_tls_box "${box_dir[$key]}" "$port" "${command[@]}"
    else
      start_box "${box_dir[$key]}" "$port" "${command[@]}"
    fi
    box_pid_of[$key]=$box_pid
  done
}

# The process that is posnode (or qemu running it) under a box's start.
posnode_of() {
  local pid=$1 child
  while child=$(pgrep -P "$pid" | head -1) && [ -n "$child" ]; do pid=$child; done
  echo "$pid"
}

run_boxes 1000
for key in "${labels[@]}"; do
  provision_box "${box_dir[$key]}"
done
sleep 3

# Per call: every box over the same seconds.
declare -A cpu_before cpu_after stats_before stats_after
for key in "${labels[@]}"; do
  stats_before[$key]=$(frontend_stats "${key//\//-}")
  cpu_before[$key]=$(cpu_ns "$(posnode_of "${box_pid_of[$key]}")")
done
sleep "$seconds"
for key in "${labels[@]}"; do
  cpu_after[$key]=$(cpu_ns "$(posnode_of "${box_pid_of[$key]}")")
  stats_after[$key]=$(frontend_stats "${key//\//-}")
done

echo "== supervision run every second, over $seconds s =="
printf '%-22s %10s %14s %18s\n' "box" "calls" "CPU ms/call" "connections/call"
for key in "${labels[@]}"; do
  read -r conns0 reqs0 <<<"${stats_before[$key]}"
  read -r conns1 reqs1 <<<"${stats_after[$key]}"
  awk -v k="$key" -v c=$((conns1 - conns0)) -v r=$((reqs1 - reqs0)) \
      -v cpu=$((cpu_after[$key] - cpu_before[$key])) 'BEGIN {
    printf "%-22s %10d %14.2f %18.3f\n", k, r, (r > 0 ? cpu / 1e6 / r : 0), (r > 0 ? c / r : 0) }'
done

echo "== normal 15 s supervision run, idle over $idle_seconds s =="
run_boxes 15000
opened_twice() { [ "$(grep -c 'Open queue' "$1/posnode.log")" -ge 2 ]; }
for key in "${labels[@]}"; do
  wait_for 120 "$key serving again" opened_twice "${box_dir[$key]}"
done
sleep 5
for key in "${labels[@]}"; do cpu_before[$key]=$(cpu_ns "$(posnode_of "${box_pid_of[$key]}")"); done
sleep "$idle_seconds"
for key in "${labels[@]}"; do cpu_after[$key]=$(cpu_ns "$(posnode_of "${box_pid_of[$key]}")"); done
printf '%-22s %14s\n' "box" "CPU ms"
for key in "${labels[@]}"; do
  awk -v k="$key" -v cpu=$((cpu_after[$key] - cpu_before[$key])) \
    'BEGIN { printf "%-22s %14.1f\n", k, cpu / 1e6 }'
done
