#!/usr/bin/env bash
# Benchmark: one diagnostics export (redaction, secret gate, archive, save) over a full 256 KiB
# recent-log buffer of worst-case lines, side by side with the same entry bytes through `zip -9` in
# the same run. Target: the export takes at most twice as long as zip -9 (exit 1 otherwise).
#   scripts/bench-diagnostics.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH="${BUILD_DIR:-build}/tests/tools/bench-diagnostics"
[[ -x "$BENCH" ]] || { echo "no benchmark at $BENCH (build the target bench-diagnostics first)" >&2; exit 2; }
"$BENCH" "${1:-20}"
