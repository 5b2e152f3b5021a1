#!/usr/bin/env bash
# Prints a TCP port of 127.0.0.1 that no socket uses, for a server the
# scripts start. It is taken below the kernel's range of ephemeral ports:
# outgoing connections take their local ports from that range at any
# moment, unseen by a check for listeners, and a server that meets one
# there cannot bind. Another process may still take the port before the
# server binds it.
#
# Usage: scripts/free-port.sh
set -euo pipefail

low=32768
read -r low _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
first=10000
last=$((low - 1))
# A machine whose ephemeral range starts low: the ports above it instead.
if [ "$last" -lt $((first + 1000)) ]; then
  high=60999
  read -r _ high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  first=$((high + 1))
  last=65535
fi
while :; do
  port=$(shuf -i "$first-$last" -n 1)
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue  # a listener
  if command -v ss >/dev/null && [ -n "$(ss -Htan "( sport = :$port )" 2>/dev/null)" ]; then
    continue  # bound, or a connection's end
  fi
  echo "$port"
  exit 0
done
