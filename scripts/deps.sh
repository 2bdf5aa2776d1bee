#!/usr/bin/env bash
# Installs what the build and the tests need, when it is missing. Idempotent and
# quiet once everything is there.
set -euo pipefail

want_servers=${1:-}

if [ -r /etc/debian_version ] && dpkg --compare-versions "$(cut -d. -f1 /etc/debian_version 2>/dev/null || echo 12)" ge 13 2>/dev/null; then
  boost="libboost-dev libboost-url-dev"
else
  boost="libboost1.81-dev libboost-url1.81-dev"
fi
pkgs="build-essential ccache $boost nlohmann-json3-dev libyaml-cpp-dev libtomlplusplus-dev
      libre2-dev libssl-dev libjwt-dev libhiredis-dev librabbitmq-dev libfmt-dev libgtest-dev
      libbenchmark-dev"
[ -n "$want_servers" ] && pkgs="$pkgs redis-server redis-tools rabbitmq-server"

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
pymissing=""
for m in nanobind scikit_build_core pytest pika; do
  "$py" -c "import $m" 2>/dev/null || pymissing="$pymissing $m"
done
command -v cmake >/dev/null 2>&1 || pymissing="$pymissing cmake"
if [ -n "$pymissing" ]; then
  echo "installing Python packages:$pymissing"
  "$py" -m pip install -q --root-user-action=ignore "nanobind>=2.4" "scikit-build-core>=0.10" pytest pika "cmake>=3.24"
fi
