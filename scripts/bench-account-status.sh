#!/usr/bin/env bash
# Benchmark: wall time of get_codex_account_status over a Codex home of more than 100,000 entries
# (sessions, archived sessions and other folders, each walk past its limit of 99,999 entries), one
# driver process per call. Reports only; there is no target.
#   scripts/bench-account-status.sh [path/to/tessaly-driver] [calls]
set -euo pipefail
cd "$(dirname "$0")/.."

DRIVER="${1:-${BUILD_DIR:-build}/tests/tools/tessaly-driver}"
CALLS="${2:-5}"
[[ -x "$DRIVER" ]] || { echo "no driver at $DRIVER (build with the tests first)" >&2; exit 2; }

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
export HOME="$WORK/home"
CODEX="$HOME/.codex"
mkdir -p "$CODEX"

# 60,000 session files in sessions, 30,000 in archived_sessions, 30,000 other files, in day folders.
python3 - "$CODEX" <<'PY'
import os, sys
home = sys.argv[1]
def fill(root, count, name):
    for i in range(count):
        day = os.path.join(home, root, f"2026/{i // 3000 + 1:02d}/{i // 100 % 30 + 1:02d}")
        os.makedirs(day, exist_ok=True)
        with open(os.path.join(day, f"{name}-{i}.jsonl"), "w") as f:
            f.write('{"type":"session_meta"}\n')
fill("sessions", 60000, "rollout")
fill("archived_sessions", 30000, "rollout")
fill("log", 30000, "entry")
with open(os.path.join(home, "session_index.jsonl"), "w") as f:
    for i in range(5000):
        f.write(f'{{"id":"t{i}","thread_name":"thread {i}","updated_at":"2026-01-{i % 28 + 1:02d}T00:00:00Z"}}\n')
PY
entries="$(find "$CODEX" | wc -l)"

"$DRIVER" get_codex_account_status >"$WORK/out"
grep -q '"ok":true' "$WORK/out" || { echo "get_codex_account_status failed" >&2; cat "$WORK/out" >&2; exit 2; }

best=""
total=0
for ((i = 0; i < CALLS; i++)); do
  start="$(date +%s%N)"
  "$DRIVER" get_codex_account_status >"$WORK/out"
  end="$(date +%s%N)"
  ms=$(((end - start) / 1000000))
  total=$((total + ms))
  if [[ -z "$best" || "$ms" -lt "$best" ]]; then best="$ms"; fi
done
awk -v e="$entries" -v b="$best" -v t="$total" -v n="$CALLS" 'BEGIN {
  printf "get_codex_account_status over a Codex home of %d entries: best %d ms, mean %.0f ms of %d calls (one driver process each)\n", e, b, t / n, n
}'
