#!/usr/bin/env bash
# Benchmark: wall time of one token-helper run (what Codex starts whenever it needs the bearer)
# against spawning /bin/true, beside three config.toml files: the setup's small one, and a long-lived
# user's at 50 KB and 5 MB (a [projects."..."] table for every folder trusted, as Codex writes them).
# Targets: at most 1.5x beside the small file and beside 50 KB, at most 3x and a peak resident size
# of at most 8 MiB beside 5 MB. The two alternate in rounds (which goes first alternates too); the
# figure is the ratio of the medians over all rounds. Uses hyperfine when installed, else a timed
# loop; the peak is the largest of GNU time's maximum resident sizes over a few runs. Exits 1 when a
# target is missed.
#   scripts/bench-token-helper.sh [path/to/tessaly] [runs per round] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."

TESSALY="${1:-${BUILD_DIR:-build}/tessaly}"
RUNS="${2:-100}"
ROUNDS="${3:-10}"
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
mkdir -p "$WORK/small"
cat > "$WORK/small/config.toml" <<TOML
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

# The same file grown by the tables Codex adds for each trusted folder, to about 50 KB and 5 MB.
grow() {
  local dir="$WORK/$1" bytes="$2"
  mkdir -p "$dir"
  awk -v want="$bytes" 'BEGIN {
    for (i = 0; size < want; i++) {
      t = sprintf("\n[projects.\"/home/user/src/client-%06d/checkout\"]\ntrust_level = \"trusted\"\n", i)
      printf "%s", t
      size += length(t)
    }
  }' > "$dir/projects.toml"
  cat "$WORK/small/config.toml" "$dir/projects.toml" > "$dir/config.toml"
  rm "$dir/projects.toml"
}
grow 50k 50000
grow 5m 5000000

HELPER=("$TESSALY" --tessaly-token-helper "$WORK/config.json" "$SERVICE")
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# bench NAME RATIO_TARGET [PEAK_TARGET_KIB]: one line of figures; false when a target is missed.
bench() {
  local name="$1" target="$2" peak_target="${3:-}"
  export CODEX_HOME="$WORK/$name"
  # The helper must work before it is worth timing, in the form the setup writes (the state, then
  # the service the entry sends to).
  [[ "$("${HELPER[@]}")" == "sk-bench-0123456789abcdef" ]] ||
    { echo "the token helper did not print the key beside the $name config.toml" >&2; exit 2; }
  : > "$WORK/helper.ms"
  : > "$WORK/true.ms"
  local round method
  if command -v hyperfine >/dev/null; then
    for ((round = 0; round < ROUNDS; round++)); do
      local helper=(-n helper "${HELPER[*]}") anchor=(-n true "/bin/true") order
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
    loop_ms "${HELPER[@]}" >/dev/null  # warm the page cache
    for ((round = 0; round < ROUNDS; round++)); do
      if ((round % 2)); then
        loop_ms /bin/true >> "$WORK/true.ms"
        loop_ms "${HELPER[@]}" >> "$WORK/helper.ms"
      else
        loop_ms "${HELPER[@]}" >> "$WORK/helper.ms"
        loop_ms /bin/true >> "$WORK/true.ms"
      fi
    done
    method="shell loop, medians of $ROUNDS alternated rounds of $RUNS runs"
  fi
  local helper_ms true_ms ratio peak="" peak_text="" ok=0
  helper_ms="$(median < "$WORK/helper.ms")"
  true_ms="$(median < "$WORK/true.ms")"
  ratio="$(awk -v a="$helper_ms" -v b="$true_ms" 'BEGIN { printf "%.2f", a / b }')"
  awk -v r="$ratio" -v t="$target" 'BEGIN { exit !(r <= t) }' || ok=1
  if [[ -x /usr/bin/time ]]; then
    peak=0
    for ((round = 0; round < 5; round++)); do
      local kib
      kib="$( { /usr/bin/time -f '%M' "${HELPER[@]}" >/dev/null; } 2>&1 | tail -n 1)"
      ((kib > peak)) && peak="$kib"
    done
    peak_text=", peak ${peak} KiB"
    [[ -n "$peak_target" ]] && peak_text+=" (target <= ${peak_target} KiB)"
    if [[ -n "$peak_target" ]] && ((peak > peak_target)); then ok=1; fi
  fi
  local size
  size="$(wc -c < "$CODEX_HOME/config.toml")"
  echo "beside ${name} (${size} bytes): token helper ${helper_ms} ms, /bin/true ${true_ms} ms, ratio ${ratio}x (target <= ${target}x)${peak_text}; ${method}"
  return "$ok"
}

status=0
bench small 1.5 || status=1
bench 50k 1.5 || status=1
bench 5m 3 8192 || status=1
exit "$status"
