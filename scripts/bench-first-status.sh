#!/usr/bin/env bash
# Benchmark: the first status read of a program start (get_system_status in a fresh driver process)
# in a HOME after a real setup (against a loopback model service) with only the Codex CLI installed,
# against the same read with no Codex at all. The setup has asked that CLI for its version and its
# verdict on config.toml. Alternated runs, ratio of the medians. Target: <= 1.25x.
#   scripts/bench-first-status.sh [path/to/tessaly-driver] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."

DRIVER="${1:-${BUILD_DIR:-build}/tests/tools/tessaly-driver}"
RUNS="${2:-15}"
TARGET_RATIO=1.25
CLI="$PWD/tests/node/node_modules/.bin/codex"
[[ -x "$DRIVER" ]] || { echo "no driver at $DRIVER (build with the tests first)" >&2; exit 2; }
[[ -x "$CLI" ]] || { echo "no Codex CLI at $CLI (scripts/install-test-peers.sh)" >&2; exit 2; }

WORK="$(mktemp -d)"
SERVICE_PID=""
# Outside /tmp, where the Codex CLI declines to set up its helper links: a HOME under the build folder.
mkdir -p "$(dirname "$DRIVER")/bench-homes"
WORK_HOME="$(mktemp -d "$(cd "$(dirname "$DRIVER")" && pwd)/bench-homes/first-status-XXXXXX")"
trap '[[ -z "$SERVICE_PID" ]] || kill "$SERVICE_PID"; rm -rf "$WORK" "$WORK_HOME"' EXIT
export HOME="$WORK_HOME"
unset USERPROFILE CODEX_HOME XDG_CACHE_HOME
WITH_CLI="$(dirname "$CLI"):/usr/bin:/bin"
WITHOUT="/usr/bin:/bin"
for dir in /usr/local/bin /usr/bin; do
  [[ ! -e "$dir/codex" ]] || { echo "$dir/codex exists: the read without Codex would find it" >&2; exit 2; }
done

# A real setup against a loopback model service.
coproc SERVICE { exec python3 scripts/bench-model-service.py bench-model; }
read -r PORT <&"${SERVICE[0]}"
mkdir -p "$HOME/.codex"
PATH="$WITH_CLI" "$DRIVER" start_setup \
  "{\"options\":{\"gateway\":\"http://127.0.0.1:$PORT/v1\",\"model\":\"bench-model\",\"key\":\"sk-bench-0123456789abcdef\"}}" \
  >"$WORK/setup"
grep -q '"success":true' "$WORK/setup" || { echo "the setup failed" >&2; tail -n 3 "$WORK/setup" >&2; exit 2; }

read_status() {  # PATH for the read; prints its wall time in ms
  local start end
  start="$(date +%s%N)"
  PATH="$1" "$DRIVER" get_system_status >"$WORK/out"
  end="$(date +%s%N)"
  grep -q '"ok":true' "$WORK/out" || { echo "get_system_status failed" >&2; cat "$WORK/out" >&2; exit 2; }
  echo $(((end - start) / 1000000))
}

# The read sees the CLI and a working setup.
read_status "$WITH_CLI" >/dev/null
grep -q '"source":"codex-cli"' "$WORK/out" ||
  { echo "the read did not find the Codex CLI" >&2; cat "$WORK/out" >&2; exit 2; }
grep -q '"overall":"ready"' "$WORK/out" || { echo "the read after the setup is not ready" >&2; cat "$WORK/out" >&2; exit 2; }
read_status "$WITHOUT" >/dev/null

: >"$WORK/with"
: >"$WORK/without"
for ((i = 0; i < RUNS; i++)); do
  read_status "$WITH_CLI" >>"$WORK/with"
  read_status "$WITHOUT" >>"$WORK/without"
done

median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
with_ms="$(median "$WORK/with")"
without_ms="$(median "$WORK/without")"
ratio="$(awk -v a="$with_ms" -v b="$without_ms" 'BEGIN { printf "%.2f", a / b }')"
echo "first status read after a setup with only the Codex CLI: ${with_ms} ms, with no Codex: ${without_ms} ms, ratio ${ratio}x" \
  "(target <= ${TARGET_RATIO}x; medians of $RUNS alternated runs, one driver process each)"
awk -v r="$ratio" -v t="$TARGET_RATIO" 'BEGIN { exit !(r <= t) }'
