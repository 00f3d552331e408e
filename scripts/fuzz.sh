#!/usr/bin/env bash
# Runs one fuzz target with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer:
#   scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]
# TARGET is one of json url base64 redaction toml sse minisign qr_segmenter http_answer. The clang
# build lives in build-fuzz/ (TESSALY_FUZZ_BUILD overrides); the committed corpus seeds the run,
# new inputs go to build-fuzz/fuzz-work/TARGET/corpus and failing inputs to .../artifacts.
# Add a failing input to tests/fuzz/corpus/TARGET once it is fixed.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 TARGET SECONDS [libFuzzer options...]" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TESSALY_FUZZ_BUILD:-$root/build-fuzz}
seeds=$root/tests/fuzz/corpus/$target
if [ ! -d "$seeds" ]; then
  echo "no fuzz target named $target (no $seeds)" >&2
  exit 2
fi
bash "$root/scripts/install-deps.sh" --fuzz

if [ ! -f "$build/build.ninja" ]; then
  launcher=()
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DTESSALY_FUZZ=ON -DTESSALY_BUILD_TESTS=OFF "${launcher[@]}"
fi
cmake --build "$build" -j4 --target "fuzz_$target"

work=$build/fuzz-work/$target
mkdir -p "$work/corpus" "$work/artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exec "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$@" "$work/corpus" "$seeds"
