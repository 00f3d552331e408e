#!/usr/bin/env bash
# Benchmark: wall time of get_codex_account_status over a Codex home of more than 100,000 entries
# (sessions, archived sessions and other folders, the home's walk past its limit of 99,999 entries),
# one driver process per call, against `du -sb` of the same tree. Alternated runs, ratio of the
# medians. Target: <= 1.2x.
#   scripts/bench-account-status.sh [path/to/tessaly-driver] [calls]
set -euo pipefail
cd "$(dirname "$0")/.."

DRIVER="${1:-${BUILD_DIR:-build}/tests/tools/tessaly-driver}"
CALLS="${2:-9}"
TARGET_RATIO=1.2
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

timed_ms() {
  local start end
  start="$(date +%s%N)"
  "$@" >"$WORK/out"
  end="$(date +%s%N)"
  echo $(((end - start) / 1000000))
}
du -sb "$CODEX" >/dev/null  # both start from a warm cache
: >"$WORK/status.ms"
: >"$WORK/du.ms"
for ((i = 0; i < CALLS; i++)); do
  timed_ms "$DRIVER" get_codex_account_status >>"$WORK/status.ms"
  timed_ms du -sb "$CODEX" >>"$WORK/du.ms"
done

median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
status_ms="$(median "$WORK/status.ms")"
du_ms="$(median "$WORK/du.ms")"
ratio="$(awk -v a="$status_ms" -v b="$du_ms" 'BEGIN { printf "%.2f", a / b }')"
echo "get_codex_account_status over a Codex home of $entries entries: ${status_ms} ms, du -sb: ${du_ms} ms," \
  "ratio ${ratio}x (target <= ${TARGET_RATIO}x; medians of $CALLS alternated runs, one process each)"
awk -v r="$ratio" -v t="$TARGET_RATIO" 'BEGIN { exit !(r <= t) }'
