#!/usr/bin/env bash
# The sanitizer builds, each in its own tree; nothing is installed.
#  1. ASan+UBSan: the C++ tests under ctest, then pytest against the sanitized
#     extension (found through PYTHONPATH, the ASan runtime preloaded).
#  2. TSan: the C++ tests of everything that runs threads.
# Any sanitizer report fails the run. ZORV_JOBS sets the compile jobs (at most 3 by default).
set -uo pipefail
cd "$(dirname "$0")/.."
# Compiler cache keyed on paths relative to the checkout: another clone hits it.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
if [ -z "${PYTHON:-}" ]; then
  if [ -x .venv/bin/python ]; then PYTHON=$PWD/.venv/bin/python; else PYTHON=python3; fi
fi
# The interpreter itself, not a launcher script (a pyenv shim is bash, and under
# the preloaded runtime its own leak reports make it fall back to another Python).
py=$("$PYTHON" -c "import sys; print(sys.executable)")
cores=$(nproc)
jobs=${ZORV_JOBS:-$(( cores < 3 ? cores : 3 ))}
root=$PWD
status=0

configure() {  # build dir, sanitizers
  local gen=()
  # Ninja when there, for a new tree (an existing one keeps its generator).
  if [ ! -e "$1/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then gen=(-G Ninja); fi
  cmake -S . -B "$1" "${gen[@]}" -DZORV_BUILD_TESTS=ON -DZORV_SANITIZE="$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPython_EXECUTABLE="$py" >/dev/null
}

# Suites with no threads of their own: the TSan run leaves them out.
single_threaded="CachedValueTest ConfigEnvironment ConfigFlatten ConfigMap ConfigText ConfigTypedReads
  Descriptors Error FloatText HookNames JsonText LogConfigFromConfig LogLine ObservabilityConfig
  PathRules Random RedisUrl SortModules"
tsan_filter="-$(for s in $single_threaded; do printf '%s.*:' "$s"; done)"

echo "== ASan+UBSan build"
configure build/asan address,undefined && cmake --build build/asan -j "$jobs" || exit 1

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"

echo "== ASan+UBSan: C++ tests"
bash scripts/test.sh ctest --test-dir build/asan --output-on-failure -j "$jobs" || status=1

echo "== ASan+UBSan: Python tests"
# pytest's capture of descriptor 2 loses what a report writes there when it
# ends the process. ASan's reports go to files, printed below. UBSan's cannot:
# GCC's UBSan runtime is libubsan, apart from libasan; it hands its log_path
# to __sanitizer_set_report_path, which the preloaded libasan answers, and
# itself writes to descriptor 2 whatever its options say. So pytest captures
# only sys.stdout and sys.stderr here: descriptor 2 stays this log.
logs=$(mktemp -d /tmp/zorv-sanitize.XXXXXX)
trap 'rm -rf "$logs"' EXIT
# The interpreter has no libstdc++ of its own: without it preloaded, ASan
# cannot intercept the first C++ throw.
preload="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libstdc++.so)"
# Leaks do not set the exit code here: the interpreter loads other libraries
# (cryptography's, under PyJWT) whose leaks are not ours; the reports below
# are judged by whether they mention our module.
# UBSan's log_path is ASan's: handed to libasan (above), it changes nothing.
python=(env LD_PRELOAD="$preload" PYTHONPATH="$root/build/asan" PYTHONMALLOC=malloc ZORV_TEST_NO_STUBS=1
  ASAN_OPTIONS="$ASAN_OPTIONS:log_path=$logs/asan" UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$logs/asan"
  LSAN_OPTIONS="$LSAN_OPTIONS:exitcode=0" "$py")
if ! "${python[@]}" -c "import sys, zorv; sys.exit(not zorv.__file__.startswith('$root/build/asan/'))"; then
  echo "the sanitized extension did not load from build/asan"
  status=1
fi
bash scripts/test.sh "${python[@]}" -m pytest -q --capture=sys tests/python -p no:cacheprovider || status=1
# Every child process inherits the preload; reports that never mention our
# module come from other programs (git, redis-server) and are only named.
for report in "$logs"/*; do
  [ -e "$report" ] || continue
  if grep -q zorv "$report"; then
    cat "$report"
    status=1
  else
    echo "not ours: $(grep -m1 SUMMARY "$report" || head -n 3 "$report")"
  fi
done

echo "== TSan build"
configure build/tsan thread && cmake --build build/tsan -j "$jobs" --target zorv_tests || exit 1
echo "== TSan: C++ tests with threads"
# TSan's fixed memory layout needs address-space randomisation off on some kernels.
norand=()
if setarch "$(uname -m)" -R true 2>/dev/null; then norand=(setarch "$(uname -m)" -R); fi
# From its build tree, as ctest runs it: with the compiler cache's relative
# paths, the fixtures found through __FILE__ are relative to that tree.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  bash scripts/test.sh "${norand[@]}" env -C build/tsan ./zorv_tests --gtest_filter="$tsan_filter" --gtest_brief=1 || status=1

[ $status -eq 0 ] && echo "sanitize: all clean" || echo "sanitize: FAILED"
exit $status
