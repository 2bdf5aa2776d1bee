#!/usr/bin/env bash
# Runs the example application in a scratch working directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d /tmp/zorv-run.XXXXXX)
cp -r "$root/examples/." "$scratch/"
cd "$scratch"
echo "working directory: $scratch"
if [ -z "${PYTHON:-}" ]; then
  if [ -x "$root/.venv/bin/python" ]; then PYTHON=$root/.venv/bin/python; else PYTHON=python3; fi
fi
exec "$PYTHON" app.py
