#!/usr/bin/env bash
# Builds the program and its tests with sanitizers and runs the tests (not part of scripts/test.sh:
# it takes far longer).
#   scripts/test-sanitizers.sh [address|thread] [ctest arguments...]
# address (the default): AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer over the
# whole suite, in build-asan/. thread: ThreadSanitizer over the whole suite but the window tests
# (GTK and WebKit, not built with it, run in the window's process) and the page tests (their work is
# Chromium's), in build-tsan/. Child processes keep the sanitizer options; leaks of the system
# libraries the window loads are suppressed by tests/lsan-suppressions.txt.
# JOBS (default 3) sets the build's and ctest's parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)
mode=${1:-address}
[[ $# -gt 0 ]] && shift
jobs=${JOBS:-3}
case "$mode" in
  address) sanitize=address,undefined build=${BUILD_DIR:-build-asan} ;;
  thread) sanitize=thread build=${BUILD_DIR:-build-tsan} ;;
  *) echo "usage: $0 [address|thread] [ctest arguments...]" >&2; exit 2 ;;
esac

# What scripts/test.sh installs: without the test peers the page tests are not registered and the
# Codex CLI tests skip, and the run would say less than it claims.
bash scripts/install-deps.sh
bash scripts/install-test-peers.sh
for peer in tests/node/node_modules/.bin/codex tests/node/node_modules/playwright-core; do
  [[ -e $peer ]] || { echo "$0: test peer missing: $peer" >&2; exit 1; }
done

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DTESSALY_SANITIZE=$sanitize" "${launcher[@]}" >/dev/null
cmake --build "$build" -j"$jobs"

# The full unwinder at each allocation: the system libraries are built without frame pointers, and a
# leak's stack cut short at GLib would match none of the suppressions.
# Every report also goes to a file of its own: a child process whose error output a test keeps to
# itself (the driver, the token helper, the window) is still heard of.
cd "$build"
reports=$(pwd)/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:fast_unwind_on_malloc=0:log_path=$reports/asan"
export LSAN_OPTIONS="suppressions=$source_dir/tests/lsan-suppressions.txt:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan"

selection=()
[[ $mode == thread ]] && selection=(-E '^(frontend_|window_e2e_)')
status=0
ctest --output-on-failure -j"$jobs" --timeout 1800 "${selection[@]}" "$@" || status=$?
if [[ -n $(ls -A "$reports") ]]; then
  echo "sanitizer reports in $reports:" >&2
  for report in "$reports"/*; do
    echo "== $report" >&2
    head -n 60 "$report" >&2
  done
  status=1
fi
exit "$status"
