#!/usr/bin/env bash
# Benchmark: wall time of one token-helper run (what Codex starts whenever it needs the bearer)
# against spawning /bin/true. Target: within 3x. Uses hyperfine when installed, else a timed loop.
#   scripts/bench-token-helper.sh [path/to/tessaly] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."

TESSALY="${1:-${BUILD_DIR:-build}/tessaly}"
RUNS="${2:-300}"
TARGET_RATIO=3
[[ -x "$TESSALY" ]] || { echo "no executable at $TESSALY (build the target tessaly first)" >&2; exit 2; }
TESSALY="$(cd "$(dirname "$TESSALY")" && pwd)/$(basename "$TESSALY")"

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
umask 077
printf 'sk-bench-0123456789abcdef' > "$WORK/router-key.secret"
cat > "$WORK/config.json" <<JSON
{
  "version": "0.9.16",
  "providerId": "tessaly_router",
  "providerDisplayName": "Tessaly Router",
  "model": "bench-model",
  "gatewayBaseUrl": "http://127.0.0.1:11434/v1",
  "tokenMode": "static",
  "wireApi": "responses",
  "availableModels": ["bench-model"],
  "keyPath": "$WORK/router-key.secret",
  "secretStorage": "plain",
  "installedAt": "1700000000"
}
JSON

# The helper must work before it is worth timing.
[[ "$("$TESSALY" --tessaly-token-helper "$WORK/config.json")" == "sk-bench-0123456789abcdef" ]] ||
  { echo "the token helper did not print the key" >&2; exit 2; }

if command -v hyperfine >/dev/null; then
  hyperfine -N --warmup 20 --runs "$RUNS" --export-csv "$WORK/bench.csv" \
    -n helper "$TESSALY --tessaly-token-helper $WORK/config.json" \
    -n true "/bin/true" >&2
  # CSV columns: command,mean,stddev,median,user,system,min,max (seconds)
  helper_ms="$(awk -F, '$1 == "helper" { printf "%.3f", $2 * 1000 }' "$WORK/bench.csv")"
  true_ms="$(awk -F, '$1 == "true" { printf "%.3f", $2 * 1000 }' "$WORK/bench.csv")"
  method="hyperfine, mean of $RUNS runs"
else
  loop_ms() {
    local start end i
    start="$(date +%s%N)"
    for ((i = 0; i < RUNS; i++)); do "$@" >/dev/null; done
    end="$(date +%s%N)"
    awk -v ns="$((end - start))" -v n="$RUNS" 'BEGIN { printf "%.3f", ns / n / 1e6 }'
  }
  loop_ms "$TESSALY" --tessaly-token-helper "$WORK/config.json" >/dev/null  # warm the page cache
  helper_ms="$(loop_ms "$TESSALY" --tessaly-token-helper "$WORK/config.json")"
  true_ms="$(loop_ms /bin/true)"
  method="shell loop, $RUNS runs each"
fi

ratio="$(awk -v a="$helper_ms" -v b="$true_ms" 'BEGIN { printf "%.2f", a / b }')"
echo "token helper: ${helper_ms} ms, /bin/true: ${true_ms} ms, ratio ${ratio}x (target <= ${TARGET_RATIO}x; ${method})"
awk -v r="$ratio" -v t="$TARGET_RATIO" 'BEGIN { exit !(r <= t) }'
