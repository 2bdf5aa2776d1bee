#!/usr/bin/env bash
# Runs the C++ and Python tests against servers started here on loopback.
# With arguments, runs that command instead, with the same servers.
# As root, all of it runs in a network namespace of its own with only loopback
# up: a test that reaches beyond the machine fails instead of leaking traffic.
set -uo pipefail
cd "$(dirname "$0")/.."
if [ -z "${PYTHON:-}" ]; then
  if [ -x .venv/bin/python ]; then PYTHON=$PWD/.venv/bin/python; else PYTHON=python3; fi
fi
# The scripts the tests start (rabbitmq.sh) use it too.
export PYTHON

if [ "${ZORV_TEST_NETNS:-}" != inside ]; then
  if [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then
    ZORV_TEST_NETNS=inside PYTHON=$PYTHON exec unshare --net -- bash "$PWD/scripts/test.sh" "$@"
  fi
  echo "warning: not root (or no unshare): the tests run in the machine's own network" >&2
else
  ip link set lo up || { echo "could not bring loopback up in the test namespace" >&2; exit 1; }
fi
work=$(mktemp -d /tmp/zorv-test.XXXXXX)

free_port() { "$PYTHON" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

redis_pid=""
amqp_dir=""
cleanup() {
  [ -n "$redis_pid" ] && kill "$redis_pid" 2>/dev/null && wait "$redis_pid" 2>/dev/null
  [ -n "$amqp_dir" ] && bash scripts/rabbitmq.sh stop "$amqp_dir" && rm -rf "$amqp_dir"
  rm -rf "$work"
}
trap cleanup EXIT

port=$(free_port)
redis-server --bind 127.0.0.1 --port "$port" --save '' --appendonly no --daemonize no \
  --dir "$work" --logfile "$work/redis.log" &
redis_pid=$!
for _ in $(seq 1 100); do
  redis-cli -p "$port" ping >/dev/null 2>&1 && break
  sleep 0.05
done
export ZORV_TEST_REDIS_URL="redis://127.0.0.1:$port"
# The C++ test processes claim the server's databases with lock files here.
export ZORV_TEST_REDIS_LOCK_DIR=$work

# One broker for the whole run: it takes several seconds to start.
# Its own directory: the broker runs as the rabbitmq user.
amqp_dir=$(mktemp -d /tmp/zorv-amqp.XXXXXX)
if url=$(bash scripts/rabbitmq.sh start "$amqp_dir"); then
  export ZORV_TEST_AMQP_URL="$url"
else
  echo "warning: no shared RabbitMQ broker; the AMQP tests start their own" >&2
fi

status=0
if [ $# -gt 0 ]; then
  "$@" || status=1
else
  ctest --test-dir build/py --output-on-failure -j "$(nproc)" || status=1
  # The installed module carries its stubs: only a sanitizer build may skip them.
  unset ZORV_TEST_NO_STUBS
  # any non-zero pytest exit (failures, errors, nothing collected) fails the
  # run; -rs names each skip and its reason
  "$PYTHON" -m pytest -q -rs tests/python -p no:cacheprovider || status=1
fi
exit $status
