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

low=32768 high=60999
read -r low high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
# Below the range; where that leaves too few, above it; where neither has
# room, anywhere above the privileged ports.
if [ $((low - 1)) -ge 11000 ]; then
  first=10000 last=$((low - 1))
elif [ $((65535 - high)) -ge 1000 ]; then
  first=$((high + 1)) last=65535
else
  first=1024 last=65535
fi
for _ in $(seq 2000); do
  port=$(shuf -i "$first-$last" -n 1)
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue  # a listener
  if command -v ss >/dev/null && [ -n "$(ss -Htan "( sport = :$port )" 2>/dev/null)" ]; then
    continue  # bound, or a connection's end
  fi
  echo "$port"
  exit 0
done
echo "free-port: no free port found in $first-$last" >&2
exit 1
