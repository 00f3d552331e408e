#!/usr/bin/env bash
# Benchmark: masking the key that a service echoes in a long error message (1 MB and 10 MB, with
# and without the key, a full-width key), through http_error as the final check meets it; and the
# marker step over an error code of "token=" repeated (480 kB and 9.6 MB), with and without http_error. Prints
# the median time and the peak resident memory of each case, and of building its input alone.
#   scripts/bench-secret-masking.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
BENCH="$BUILD_DIR/tests/tools/bench-secret-masking"
[[ -x "$BENCH" ]] || cmake --build "$BUILD_DIR" --target bench-secret-masking >/dev/null
"$BENCH" "${1:-3}"
