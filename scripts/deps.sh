#!/usr/bin/env bash
# Installs what the build and the tests need, when it is missing. Idempotent and
# quiet once everything is there.
set -euo pipefail

# Arguments: "servers" adds the servers the tests start, "fuzz" clang for
# the libFuzzer targets (llvm-16 for the symbolizer of their stack traces).
want_servers="" want_fuzz=""
for arg in "$@"; do
  case $arg in
    servers) want_servers=1 ;;
    fuzz) want_fuzz=1 ;;
  esac
done

if [ -r /etc/debian_version ] && dpkg --compare-versions "$(cut -d. -f1 /etc/debian_version 2>/dev/null || echo 12)" ge 13 2>/dev/null; then
  boost="libboost-dev libboost-url-dev"
else
  boost="libboost1.81-dev libboost-url1.81-dev"
fi
pkgs="build-essential ccache $boost nlohmann-json3-dev libyaml-dev libtomlplusplus-dev
      libre2-dev libssl-dev libhiredis-dev librabbitmq-dev libfmt-dev libgtest-dev
      libbenchmark-dev libsimdjson-dev"
[ -n "$want_servers" ] && pkgs="$pkgs redis-server redis-tools rabbitmq-server"
[ -n "$want_fuzz" ] && pkgs="$pkgs clang-16 libclang-rt-16-dev llvm-16"

missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing Debian packages:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $missing >/dev/null
  # the packaged servers start themselves on install; the tests run their own
  for s in redis-server rabbitmq-server; do
    if [ -x "/etc/init.d/$s" ]; then "/etc/init.d/$s" stop >/dev/null 2>&1 || true; fi
  done
fi

py=${PYTHON:-python3}
# import name and pip requirement of each Python package the build and the tests use
pydeps="nanobind:nanobind>=2.4 scikit_build_core:scikit-build-core>=0.10 pytest:pytest jwt:PyJWT>=2.4
        redis:redis prometheus_client:prometheus_client pika:pika mypy:mypy basedpyright:basedpyright"
pymissing=""
for d in $pydeps; do
  "$py" -c "import ${d%%:*}" 2>/dev/null || pymissing="$pymissing ${d#*:}"
done
command -v cmake >/dev/null 2>&1 || pymissing="$pymissing cmake>=3.24"
if [ -n "$pymissing" ]; then
  echo "installing Python packages:$pymissing"
  "$py" -m pip install -q --root-user-action=ignore $pymissing
fi
