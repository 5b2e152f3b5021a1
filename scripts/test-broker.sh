#!/usr/bin/env bash
# A private RabbitMQ node for the tests, bound to 127.0.0.1 only, with its
# own data, log and configuration under DIR, its own ports, node name and
# epmd, an AMQP listener and a TLS listener with a test CA made here.
#
#   scripts/test-broker.sh start DIR   # starts it; writes DIR/broker.env
#   scripts/test-broker.sh join DIR FIRST  # another node in DIR, clustered with the
#                                          # node of directory FIRST (same epmd, cookie, users)
#   scripts/test-broker.sh stop DIR    # stops the node and its epmd by PID
#                                      # (stop joined nodes before the first)
#
# DIR/broker.env exports for the tests:
#   POSNODE_TEST_AMQP_URL         amqp://posnode:<random>@127.0.0.1:<port>/
#   POSNODE_TEST_AMQPS_URL        amqps://...@localhost:<tls port>/   (matches the certificate)
#   POSNODE_TEST_AMQPS_OTHER_URL  amqps://...@127.0.0.1:<tls port>/   (does not)
#   POSNODE_TEST_BROKER_CA        the test CA certificate
#   POSNODE_TEST_RABBITMQCTL      rabbitmqctl for this node
#   POSNODE_TEST_BROKER_PID       the node's process
set -euo pipefail

scripts=$(cd "$(dirname "$0")" && pwd)
command=${1:?start or stop}
dir=${2:?directory}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

free_port() { "$scripts/free-port.sh"; }

node_env() {
  cat <<ENV
export HOME="$home"
export RABBITMQ_NODENAME="$node_name"
export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
export RABBITMQ_NODE_PORT=$amqp_port
export RABBITMQ_DIST_PORT=$dist_port
export RABBITMQ_MNESIA_BASE="$dir/mnesia"
export RABBITMQ_LOG_BASE="$dir/log"
export RABBITMQ_CONFIG_FILE="$dir/rabbitmq.conf"
export RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins"
export RABBITMQ_PID_FILE="$dir/rabbitmq.pid"
export ERL_EPMD_ADDRESS=127.0.0.1
export ERL_EPMD_PORT=$epmd_port
ENV
}

start() {
  amqp_port=$(free_port)
  tls_port=$(free_port)
  dist_port=$(free_port)
  local first=${1:-}
  if [ -n "$first" ]; then
    # A node of the first node's cluster: its epmd, its cookie (in HOME).
    # shellcheck source=/dev/null
    source "$first/node.env"
    epmd_port=$ERL_EPMD_PORT
    home=$HOME
    first_node=$RABBITMQ_NODENAME
    node_name="posnode-test-$(basename "$dir" | tr -cd 'a-z0-9')@localhost"
    touch "$dir/joined"
  else
    epmd_port=$(free_port)
    home="$dir/home"
    node_name="posnode-test@localhost"
  fi
  mkdir -p "$home" "$dir/mnesia" "$dir/log"
  node_env > "$dir/node.env"
  # shellcheck source=/dev/null
  source "$dir/node.env"

  # A test CA and a server certificate for "localhost" only.
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=posnode test CA" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost\n' > "$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null

  cat > "$dir/rabbitmq.conf" <<CONF
listeners.tcp.default = 127.0.0.1:$amqp_port
listeners.ssl.default = 127.0.0.1:$tls_port
ssl_options.cacertfile = $dir/ca.pem
ssl_options.certfile = $dir/server.pem
ssl_options.keyfile = $dir/server.key
ssl_options.verify = verify_none
ssl_options.fail_if_no_peer_cert = false
CONF
  echo '[].' > "$dir/enabled_plugins"

  if [ -z "$first" ]; then
    epmd -address 127.0.0.1 -port "$epmd_port" > "$dir/log/epmd.log" 2>&1 &
    echo $! > "$dir/epmd.pid"
  fi
  /usr/lib/rabbitmq/bin/rabbitmq-server > "$dir/log/server.out" 2>&1 &
  echo $! > "$dir/server.pid"

  local deadline=$((SECONDS + 90))
  until (exec 3<>"/dev/tcp/127.0.0.1/$amqp_port") 2>/dev/null; do
    if [ $SECONDS -ge $deadline ] || ! kill -0 "$(cat "$dir/server.pid")" 2>/dev/null; then
      echo "test-broker: the node did not start; see $dir/log" >&2
      tail -n 30 "$dir/log/server.out" >&2 || true
      exit 1
    fi
    sleep 0.3
  done

  cat > "$dir/rabbitmqctl" <<CTL
#!/usr/bin/env bash
source "$dir/node.env"
exec /usr/lib/rabbitmq/bin/rabbitmqctl "\$@"
CTL
  chmod +x "$dir/rabbitmqctl"
  local password
  if [ -n "$first" ]; then
    "$dir/rabbitmqctl" -q stop_app >/dev/null
    "$dir/rabbitmqctl" -q join_cluster "$first_node" >/dev/null
    "$dir/rabbitmqctl" -q start_app >/dev/null
    password=$(sed -n 's|.*amqp://posnode:\([^@]*\)@.*|\1|p' "$first/broker.env" | head -n 1)
  else
    password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
    "$dir/rabbitmqctl" -q add_user posnode "$password" >/dev/null
    "$dir/rabbitmqctl" -q set_permissions -p / posnode '.*' '.*' '.*' >/dev/null
  fi

  local pid
  pid=$(cat "$RABBITMQ_PID_FILE" 2>/dev/null || cat "$dir/server.pid")
  cat > "$dir/broker.env" <<ENV
export POSNODE_TEST_AMQP_URL="amqp://posnode:$password@127.0.0.1:$amqp_port/"
export POSNODE_TEST_AMQPS_URL="amqps://posnode:$password@localhost:$tls_port/"
export POSNODE_TEST_AMQPS_OTHER_URL="amqps://posnode:$password@127.0.0.1:$tls_port/"
export POSNODE_TEST_BROKER_CA="$dir/ca.pem"
export POSNODE_TEST_RABBITMQCTL="$dir/rabbitmqctl"
export POSNODE_TEST_BROKER_PID=$pid
ENV
  echo "test-broker: node up on 127.0.0.1:$amqp_port (TLS $tls_port)"
}

stop() {
  [ -f "$dir/node.env" ] || return 0
  # shellcheck source=/dev/null
  source "$dir/node.env"
  [ -x "$dir/rabbitmqctl" ] && timeout 60 "$dir/rabbitmqctl" -q stop >/dev/null 2>&1 || true
  for file in rabbitmq.pid server.pid epmd.pid; do
    if [ -f "$dir/$file" ]; then
      local pid
      pid=$(cat "$dir/$file")
      kill -CONT "$pid" 2>/dev/null || true
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
    fi
  done
  # The Erlang tools start "epmd -daemon" on this node's private port when
  # they find none; stop any such one too, found by its port. A joined node
  # leaves the epmd to the first node.
  [ ! -f "$dir/joined" ] || { echo "test-broker: stopped"; return 0; }
  local pid
  for pid in $(pgrep -x epmd || true); do
    if tr '\0' '\n' < "/proc/$pid/environ" 2>/dev/null | grep -qx "ERL_EPMD_PORT=$ERL_EPMD_PORT"; then
      kill "$pid" 2>/dev/null || true
    fi
  done
  echo "test-broker: stopped"
}

case "$command" in
  start) start ;;
  join) start "$(cd "${3:?the directory of the first node}" && pwd)" ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop DIR, or $0 join DIR FIRST_DIR" >&2; exit 2 ;;
esac
