#!/usr/bin/env bash
# Benchmark: one diagnostics export (redaction, secret gate, archive, save) over a full recent-log
# buffer, side by side with the same entry bytes through `zip -9` in the same run (alternated, medians),
# on two fixtures: 32 long worst-case lines, and 100 000 short lines. Target: on each, the export takes
# at most twice as long as zip -9 (exit 1 otherwise).
#   scripts/bench-diagnostics.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH="${BUILD_DIR:-build}/tests/tools/bench-diagnostics"
[[ -x "$BENCH" ]] || { echo "no benchmark at $BENCH (build the target bench-diagnostics first)" >&2; exit 2; }
status=0
for fixture in long short; do
  "$BENCH" "${1:-20}" "$fixture" || status=1
done
exit "$status"
