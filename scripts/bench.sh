#!/usr/bin/env bash
# Builds the benchmarks (and the module) and runs the Python benchmark scripts,
# which compare against the libraries installed here.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
"$PYTHON" -m pip install -q dynaconf
cmake -S . -B build/bench -DZORV_BUILD_BENCH=ON -DZORV_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench -j3
for script in bench/bench_*.py; do
  echo "== $script"
  "$PYTHON" "$script"
done
