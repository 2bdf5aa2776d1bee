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

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# rabbitmqctl is an Erlang node too: a second or so of start-up per call.
ctl() {
  # shellcheck disable=SC1091
  . "$dir/env"
  timeout 60 rabbitmqctl -q "$@" >>"$dir/ctl.log" 2>&1
}

case "$cmd" in
start)
  port=${3:-$(free_port)}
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
  setsid epmd -port "$epmd_port" -address 127.0.0.1 >/dev/null 2>&1 </dev/null &
  echo $! >"$dir/epmd.pid"
  setsid rabbitmq-server >"$dir/server.out" 2>&1 </dev/null &
  echo $! >"$dir/server.pid"
  for _ in $(seq 1 1200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "amqp://guest:guest@127.0.0.1:$port/%2f"
      exit 0
    fi
    kill -0 "$(cat "$dir/server.pid")" 2>/dev/null || break
    sleep 0.1
  done
  echo "rabbitmq-server did not come up; see $dir/server.out" >&2
  "$0" stop "$dir" || true
  exit 1
  ;;
stop)
  [ -f "$dir/env" ] || exit 0
  ctl stop || true
  if [ -f "$dir/server.pid" ]; then
    pid=$(cat "$dir/server.pid")
    for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill "$pid" 2>/dev/null || true
    rm -f "$dir/server.pid"
  fi
  if [ -f "$dir/epmd.pid" ]; then
    kill "$(cat "$dir/epmd.pid")" 2>/dev/null || true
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
