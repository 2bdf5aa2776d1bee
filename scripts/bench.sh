#!/usr/bin/env bash
# Runs the Python benchmarks in bench/ against the installed module.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
"$PYTHON" -m pip install -q --disable-pip-version-check cachetools aiocache
status=0
for b in bench/bench_*.py; do
  echo "== $b"
  "$PYTHON" "$b" || status=1
done
exit $status
