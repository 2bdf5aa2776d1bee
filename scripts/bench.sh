#!/usr/bin/env bash
# Runs every benchmark: each bench/bench_*.py, then each C++ benchmark built
# from bench/*.cpp that no Python script drives itself. Every benchmark ends
# with a line naming its target and PASS or MISS. Exits non-zero only when a
# benchmark crashed; a MISS is a figure, not a failure.
set -uo pipefail
cd "$(dirname "$0")/.."
# Compiler cache keyed on paths relative to the checkout: another clone hits it.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
if [ -z "${PYTHON:-}" ]; then
  if [ -x .venv/bin/python ]; then PYTHON=$PWD/.venv/bin/python; else PYTHON=python3; fi
fi
JOBS=${CMAKE_BUILD_PARALLEL_LEVEL:-3}
BUILD=${ZORV_BENCH_BUILD:-build/bench}
export ZORV_BENCH_BUILD="$BUILD"

# The Python peers the benchmarks compare with: without them a benchmark has
# nothing to compare against, so a failed install stops here.
if ! pip_out=$("$PYTHON" -m pip install -q --disable-pip-version-check --root-user-action=ignore \
  cachetools aiocache dynaconf redis PyJWT psutil loguru opentelemetry-sdk prometheus_client fastjsonschema \
  jsonschema ada-url email-validator orjson pika 2>&1); then
  echo "$pip_out"
  echo "the Python peers could not be installed"
  exit 1
fi

if ls bench/*.cpp >/dev/null 2>&1; then
  cmake -S . -B "$BUILD" -DZORV_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="$("$PYTHON" -c 'import sys; print(sys.executable)')" >/dev/null || exit 1
  cmake --build "$BUILD" -j"$JOBS" >/dev/null || exit 1
fi

crashed=()
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# A benchmark crashed when it died by a signal, or exited non-zero without
# its verdict (PASS or MISS) on its last line; a MISS may exit non-zero.
run() {  # name, command...
  local name=$1
  shift
  echo "== $name"
  "$@" 2>&1 | tee "$out"
  local rc=${PIPESTATUS[0]}
  local last
  last=$(grep -v '^[[:space:]]*$' "$out" | tail -n 1)
  if [ $rc -ge 128 ] || { [ $rc -ne 0 ] && ! grep -qE 'PASS|MISS' <<<"$last"; }; then
    echo "$name: exited with status $rc"
    crashed+=("$name")
  fi
}

for script in bench/bench_*.py; do
  run "$script" "$PYTHON" "$script"
done

# A C++ benchmark that a Python script names is run by that script, with the
# inputs and servers it needs.
for src in bench/*.cpp; do
  [ -e "$src" ] || continue
  name=$(basename "$src" .cpp)
  if grep -qw "$name" bench/bench_*.py 2>/dev/null; then continue; fi
  exe="$BUILD/$name"
  if [ ! -x "$exe" ]; then
    echo "== $src"
    echo "$name: not built"
    crashed+=("$src")
    continue
  fi
  run "$src" "$exe"
done

for script in bench/bench_*.sh; do
  [ -e "$script" ] || continue
  run "$script" bash "$script"
done

if [ ${#crashed[@]} -ne 0 ]; then
  echo "crashed: ${crashed[*]}"
  exit 1
fi
