#!/usr/bin/env bash
# Runs every benchmark in bench/ and prints its figures.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
"$PYTHON" -m pip install -q --disable-pip-version-check cachetools aiocache dynaconf redis PyJWT psutil 2>/dev/null || true
if ls bench/*.cpp >/dev/null 2>&1; then
  cmake -S . -B build/bench -DZORV_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="$("$PYTHON" -c 'import sys; print(sys.executable)')" >/dev/null
  cmake --build build/bench -j"$(nproc)" >/dev/null
fi
status=0
for script in bench/bench_*.py; do
  echo "== $script"
  "$PYTHON" "$script" || status=1
done
for script in bench/bench_*.sh; do
  [ -e "$script" ] || continue
  echo "== $script"
  bash "$script"
done
exit $status
