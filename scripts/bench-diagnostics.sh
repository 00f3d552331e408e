#!/usr/bin/env bash
# Benchmark: one diagnostics bundle (redaction, secret gate, archive) over a full 256 KiB recent-log
# buffer of worst-case lines; prints the time of one build and the archive size. A figure, no target.
#   scripts/bench-diagnostics.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH="${BUILD_DIR:-build}/tests/tools/bench-diagnostics"
[[ -x "$BENCH" ]] || { echo "no benchmark at $BENCH (build the target bench-diagnostics first)" >&2; exit 2; }
"$BENCH" "${1:-20}"
