#!/usr/bin/env bash
# Benchmark: wall time of one token-helper run (what Codex starts whenever it needs the bearer)
# against spawning /bin/true. Target: at most 1.5x. The two alternate in rounds (which goes first
# alternates too); the figure is the ratio of the medians over all rounds. Uses hyperfine when
# installed, else a timed loop. Exits 1 when the target is missed.
#   scripts/bench-token-helper.sh [path/to/tessaly] [runs per round] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."

TESSALY="${1:-${BUILD_DIR:-build}/tessaly}"
RUNS="${2:-100}"
ROUNDS="${3:-10}"
TARGET_RATIO=1.5
[[ -x "$TESSALY" ]] || { echo "no executable at $TESSALY (build the target tessaly first)" >&2; exit 2; }
TESSALY="$(cd "$(dirname "$TESSALY")" && pwd)/$(basename "$TESSALY")"

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
umask 077
printf 'sk-bench-0123456789abcdef' > "$WORK/router-key.secret"
SERVICE="http://127.0.0.1:11434/v1"
KEY_SHA256="$(sha256sum "$WORK/router-key.secret" | cut -d' ' -f1)"
cat > "$WORK/config.json" <<JSON
{
  "version": "0.9.16",
  "providerId": "tessaly_router",
  "providerDisplayName": "Tessaly Router",
  "model": "bench-model",
  "gatewayBaseUrl": "$SERVICE",
  "tokenMode": "static",
  "wireApi": "responses",
  "availableModels": ["bench-model"],
  "keyPath": "$WORK/router-key.secret",
  "secretStorage": "plain",
  "keySha256": "$KEY_SHA256",
  "installedAt": "1700000000"
}
JSON

# The config.toml Codex reads, which the helper checks the managed provider's address in: a user's
# file with the entries a setup writes.
mkdir -p "$WORK/codex"
export CODEX_HOME="$WORK/codex"
cat > "$CODEX_HOME/config.toml" <<TOML
# My Codex settings
model = "bench-model"
model_provider = "tessaly_router"
model_reasoning_effort = "low"
approval_policy = "on-request"

[profiles.review]
model = "o3"
approval_policy = "never"

[mcp_servers.docs]
command = "docs-mcp-server"
args = ["--stdio"]
env = { DOCS_TOKEN = "docs-token-123" }

[model_providers.azure]
name = "Azure"
base_url = "https://example.openai.azure.com/openai"
wire_api = "responses"

[model_providers.tessaly_router]
name = "Tessaly Router"
base_url = "$SERVICE"
wire_api = "responses"

[model_providers.tessaly_router.auth]
command = "$TESSALY"
args = ["--tessaly-token-helper", "$WORK/config.json", "$SERVICE"]
timeout_ms = 5000
refresh_interval_ms = 300000
TOML

# The helper must work before it is worth timing, in the form the setup writes (the state, then the
# service the entry sends to).
[[ "$("$TESSALY" --tessaly-token-helper "$WORK/config.json" "$SERVICE")" == "sk-bench-0123456789abcdef" ]] ||
  { echo "the token helper did not print the key" >&2; exit 2; }

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
: > "$WORK/helper.ms"
: > "$WORK/true.ms"
if command -v hyperfine >/dev/null; then
  for ((round = 0; round < ROUNDS; round++)); do
    helper=(-n helper "$TESSALY --tessaly-token-helper $WORK/config.json $SERVICE")
    anchor=(-n true "/bin/true")
    if ((round % 2)); then order=("${anchor[@]}" "${helper[@]}"); else order=("${helper[@]}" "${anchor[@]}"); fi
    hyperfine -N --style none --warmup 10 --runs "$RUNS" --export-csv "$WORK/bench.csv" "${order[@]}" >/dev/null 2>&1
    # CSV columns: command,mean,stddev,median,user,system,min,max (seconds)
    awk -F, '$1 == "helper" { printf "%.4f\n", $4 * 1000 }' "$WORK/bench.csv" >> "$WORK/helper.ms"
    awk -F, '$1 == "true" { printf "%.4f\n", $4 * 1000 }' "$WORK/bench.csv" >> "$WORK/true.ms"
  done
  method="hyperfine, medians of $ROUNDS alternated rounds of $RUNS runs"
else
  loop_ms() {
    local start end i
    start="$(date +%s%N)"
    for ((i = 0; i < RUNS; i++)); do "$@" >/dev/null; done
    end="$(date +%s%N)"
    awk -v ns="$((end - start))" -v n="$RUNS" 'BEGIN { printf "%.4f\n", ns / n / 1e6 }'
  }
  loop_ms "$TESSALY" --tessaly-token-helper "$WORK/config.json" "$SERVICE" >/dev/null  # warm the page cache
  for ((round = 0; round < ROUNDS; round++)); do
    if ((round % 2)); then
      loop_ms /bin/true >> "$WORK/true.ms"
      loop_ms "$TESSALY" --tessaly-token-helper "$WORK/config.json" "$SERVICE" >> "$WORK/helper.ms"
    else
      loop_ms "$TESSALY" --tessaly-token-helper "$WORK/config.json" "$SERVICE" >> "$WORK/helper.ms"
      loop_ms /bin/true >> "$WORK/true.ms"
    fi
  done
  method="shell loop, medians of $ROUNDS alternated rounds of $RUNS runs"
fi
helper_ms="$(median < "$WORK/helper.ms")"
true_ms="$(median < "$WORK/true.ms")"

ratio="$(awk -v a="$helper_ms" -v b="$true_ms" 'BEGIN { printf "%.2f", a / b }')"
echo "token helper: ${helper_ms} ms, /bin/true: ${true_ms} ms, ratio ${ratio}x (target <= ${TARGET_RATIO}x; ${method})"
awk -v r="$ratio" -v t="$TARGET_RATIO" 'BEGIN { exit !(r <= t) }'
