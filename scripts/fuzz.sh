#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/fuzz_*.cpp) and runs each for a fixed
# time on its seeds: fuzz/corpus/<target>/ plus the files named on the
# target's "// seeds:" line. A crash, a failed check, an input running longer
# than the time limit or a leak fails the run; the input is kept under
# build/fuzz/artifacts/.
# Usage: scripts/fuzz.sh [seconds per target] [target ...]
set -uo pipefail
cd "$(dirname "$0")/.."
# Compiler cache keyed on paths relative to the checkout: another clone hits it.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
seconds=${1:-60}
[ $# -gt 0 ] && shift
cores=$(nproc)
jobs=${ZORV_JOBS:-$(( cores < 3 ? cores : 3 ))}

cxx=${ZORV_FUZZ_CXX:-clang++-16}
if [ -z "${PYTHON:-}" ]; then
  if [ -x .venv/bin/python ]; then PYTHON=$PWD/.venv/bin/python; else PYTHON=python3; fi
fi
# The interpreter whose pip fetches the ada source.
gen=()
# Ninja when there, for a new tree (an existing one keeps its generator).
if [ ! -e build/fuzz/CMakeCache.txt ] && command -v ninja >/dev/null 2>&1; then gen=(-G Ninja); fi
cmake -S fuzz -B build/fuzz "${gen[@]}" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=None \
  -DPython_EXECUTABLE="$PYTHON" >/dev/null &&
  cmake --build build/fuzz -j "$jobs" || exit 1

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

# The sanitizers look for "llvm-symbolizer" only; without one the stack
# traces are bare addresses.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for s in llvm-symbolizer-16 /usr/lib/llvm-16/bin/llvm-symbolizer llvm-symbolizer; do
    if command -v "$s" >/dev/null 2>&1; then export ASAN_SYMBOLIZER_PATH=$(command -v "$s"); break; fi
  done
fi

mkdir -p build/fuzz/artifacts
# One target per core at a time: each fuzzer is single-threaded, and every
# target still gets its full time.
parallel=${ZORV_FUZZ_PARALLEL:-$cores}
fuzz_one() {  # target; prints its verdict, exits non-zero when it failed
  local t=$1
  local seeds=build/fuzz/seeds/$t corpus=build/fuzz/corpus/$t log=build/fuzz/$t.log
  rm -rf "$seeds"
  mkdir -p "$seeds" "$corpus"
  [ -d "fuzz/corpus/$t" ] && cp fuzz/corpus/"$t"/* "$seeds"/ 2>/dev/null
  for pattern in $(sed -n 's|^// seeds: *||p' "fuzz/$t.cpp"); do
    for f in $pattern; do [ -f "$f" ] && cp "$f" "$seeds/"; done
  done
  # New inputs go to the first directory, kept between runs.
  if ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
     "build/fuzz/$t" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="build/fuzz/artifacts/$t-" "$corpus" "$seeds" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $t: ok, ${runs:-?} inputs in ${seconds}s"
  else
    # one block, so that parallel targets' reports do not interleave
    { tail -n 60 "$log"; echo "fuzz $t: FAILED (log: $log, input: build/fuzz/artifacts/$t-*)"; } | cat
    return 1
  fi
}
status=0
running=0
for t in "${targets[@]}"; do
  if [ $running -ge "$parallel" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  running=$((running + 1))
done
while [ $running -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
