#!/usr/bin/env bash
# Runs every benchmark script in bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
status=0
for script in bench/bench_*.py; do
  echo "== $script"
  "$PYTHON" "$script" || status=1
done
exit $status
