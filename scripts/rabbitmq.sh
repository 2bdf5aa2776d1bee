#!/usr/bin/env bash
# A throw-away RabbitMQ broker for the tests and benchmarks: loopback only, its
# own node name, epmd, ports and directories, all under DIR.
#   rabbitmq.sh start DIR [PORT]  prints the AMQP URL once the broker takes connections
#   rabbitmq.sh stop DIR          stops the broker and its epmd, by pid
#   rabbitmq.sh stop-app DIR      closes every connection and the listener; the node stays up
#   rabbitmq.sh start-app DIR     opens the listener again
set -euo pipefail
cmd=${1:?command}
dir=${2:?directory}

# The project's interpreter where the caller names it (only its standard
# library is used).
py=${PYTHON:-python3}

free_port() { "$py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# rabbitmqctl is an Erlang node too: a second or so of start-up per call.
ctl() {
  # shellcheck disable=SC1091
  . "$dir/env"
  timeout 60 rabbitmqctl -q "$@" >>"$dir/ctl.log" 2>&1
}

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# The broker itself answers on the port (a connection.start frame), not
# another process that took the port first.
amqp_answers() {
  "$py" - "$1" <<'PY' 2>/dev/null
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
s.sendall(b"AMQP\x00\x00\x09\x01")
sys.exit(0 if s.recv(1) == b"\x01" else 1)
PY
}

# One try at starting the broker on the given port: 0 once it takes
# connections; otherwise everything it started is stopped again.
start_once() {
  local port=$1 dist epmd_port
  rm -rf "$dir/mnesia" "$dir/log"
  mkdir -p "$dir/mnesia" "$dir/log"
  dist=$(free_port)
  epmd_port=$(free_port)
  echo "[]." >"$dir/enabled_plugins"
  cat >"$dir/rabbitmq.conf" <<CONF
listeners.tcp.1 = 127.0.0.1:$port
loopback_users = none
disk_free_limit.absolute = 1
log.console = false
CONF
  cat >"$dir/env" <<ENV
export ERL_EPMD_PORT=$epmd_port ERL_EPMD_ADDRESS=127.0.0.1
export RABBITMQ_NODENAME=zorvtest$port@localhost RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
export RABBITMQ_NODE_PORT=$port RABBITMQ_DIST_PORT=$dist
export RABBITMQ_MNESIA_BASE=$dir/mnesia RABBITMQ_LOG_BASE=$dir/log
export RABBITMQ_ENABLED_PLUGINS_FILE=$dir/enabled_plugins RABBITMQ_CONFIG_FILE=$dir/rabbitmq.conf
export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1} +S 2:2"
export RABBITMQ_CTL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
ENV
  echo "$port" >"$dir/port"
  # The server runs as the rabbitmq user, which must own its directories.
  if [ "$(id -u)" = 0 ]; then chown -R rabbitmq:rabbitmq "$dir"; fi
  # shellcheck disable=SC1091
  . "$dir/env"
  setsid epmd -port "$epmd_port" -address 127.0.0.1 >"$dir/epmd.out" 2>&1 </dev/null &
  echo $! >"$dir/epmd.pid"
  # Listening before the node starts: a node that finds no epmd starts one
  # of its own, which nothing here would stop.
  for _ in $(seq 1 100); do
    listening "$epmd_port" && break
    kill -0 "$(cat "$dir/epmd.pid")" 2>/dev/null || break
    sleep 0.05
  done
  if ! listening "$epmd_port"; then
    echo "epmd did not listen on $epmd_port: $(cat "$dir/epmd.out")" >"$dir/failure"
    "$0" stop "$dir" || true
    return 1
  fi
  setsid rabbitmq-server >"$dir/server.out" 2>&1 </dev/null &
  echo $! >"$dir/server.pid"
  for _ in $(seq 1 1200); do
    kill -0 "$(cat "$dir/server.pid")" 2>/dev/null || break
    if listening "$port" && amqp_answers "$port"; then
      echo "amqp://guest:guest@127.0.0.1:$port/%2f"
      return 0
    fi
    sleep 0.1
  done
  local why=""
  if grep -qis eaddrinuse "$dir/server.out" "$dir"/log/*; then why=" (eaddrinuse: a port it needs was taken)"; fi
  { echo "rabbitmq-server did not come up on port $port$why; the end of its output:"; tail -n 3 "$dir/server.out"; } >"$dir/failure"
  "$0" stop "$dir" || true
  return 1
}

case "$cmd" in
start)
  # A port that another process takes between its choice here and the
  # broker's bind: tried again with new ports.
  for attempt in 1 2 3; do
    start_once "${3:-$(free_port)}" && exit 0
    [ -z "${3:-}" ] || break
    grep -qs -e eaddrinuse -e "epmd did not listen" "$dir/failure" || break
    echo "rabbitmq.sh: a port was taken (try $attempt), starting again on others" >&2
  done
  cat "$dir/failure" >&2
  exit 1
  ;;
stop)
  [ -f "$dir/env" ] || exit 0
  ctl stop || true
  if [ -f "$dir/server.pid" ]; then
    pid=$(cat "$dir/server.pid")
    for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    # The node and its helpers, in the session setsid gave them.
    kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true
    rm -f "$dir/server.pid"
  fi
  if [ -f "$dir/epmd.pid" ]; then
    pid=$(cat "$dir/epmd.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    rm -f "$dir/epmd.pid"
  fi
  ;;
stop-app) ctl stop_app ;;
start-app)
  ctl start_app
  port=$(cat "$dir/port")
  for _ in $(seq 1 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && exit 0
    sleep 0.1
  done
  exit 1
  ;;
*) echo "unknown command $cmd" >&2; exit 2 ;;
esac
