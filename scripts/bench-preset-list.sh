#!/usr/bin/env bash
# Benchmark: time of one list_preset_themes call (the three whole preset images Base64-encoded into
# about 2.6 MB of JSON on every call), measured through the command surface of one driver session,
# against get_appearance_status on the same session. Reports only; there is no target.
#   scripts/bench-preset-list.sh [path/to/tessaly-driver] [calls]
set -euo pipefail
cd "$(dirname "$0")/.."

DRIVER="${1:-${BUILD_DIR:-build}/tests/tools/tessaly-driver}"
CALLS="${2:-50}"
[[ -x "$DRIVER" ]] || { echo "no driver at $DRIVER (build with the tests first)" >&2; exit 2; }

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
export HOME="$WORK/home"
mkdir -p "$HOME"

# Wall time in ms of one session running `command` CALLS times; the answers go to a file.
session_ms() {
  local command="$1" start end
  start="$(date +%s%N)"
  for ((i = 0; i < CALLS; i++)); do echo "$command"; done | "$DRIVER" --session >"$WORK/out"
  end="$(date +%s%N)"
  echo $(((end - start) / 1000000))
}

# The list must be right before it is worth timing.
echo list_preset_themes | "$DRIVER" --session >"$WORK/out"
grep -q '"ok":true' "$WORK/out" || { echo "list_preset_themes failed" >&2; exit 2; }
bytes="$(head -n 1 "$WORK/out" | wc -c)"

list_ms="$(session_ms list_preset_themes)"
status_ms="$(session_ms get_appearance_status)"
awk -v l="$list_ms" -v s="$status_ms" -v n="$CALLS" -v b="$bytes" 'BEGIN {
  printf "list_preset_themes: %.2f ms per call (%d bytes of answer line), get_appearance_status: %.2f ms per call; %d calls in one session each\n", l / n, b, s / n, n
}'
