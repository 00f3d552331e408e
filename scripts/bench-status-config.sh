#!/usr/bin/env bash
# Benchmark: the later system status reads of one process (as the window makes them) beside a large
# Codex config.toml (5 MB: the setup's entries among many projects and MCP servers) against the
# same reads beside the small file a setup writes. Processes alternate between the two homes; ratio
# of the medians of the reads after each process's first. Target: <= 2x.
#   scripts/bench-status-config.sh [build dir] [rounds] [reads per process]
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD="${1:-${BUILD_DIR:-build}}"
ROUNDS="${2:-7}"
READS="${3:-6}"
TARGET_RATIO=2
TOOL="$BUILD/tests/tools/bench-status-read"
DRIVER="$BUILD/tests/tools/tessaly-driver"
for exe in "$TOOL" "$DRIVER"; do
  [[ -x "$exe" ]] || { echo "no $exe (build with the tests first)" >&2; exit 2; }
done

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
unset USERPROFILE CODEX_HOME
# A closed loopback port: the service check fails at once, the same way beside both files.
PORT="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"

make_home() {  # home, size of config.toml to reach in bytes (0: the setup's file alone)
  local home="$1" runtime="$1/Library/Application Support/Tessaly/runtime"
  mkdir -p "$runtime" "$home/.codex"
  printf 'sk-bench-0123456789abcdef' >"$runtime/router-key.secret"
  chmod 600 "$runtime/router-key.secret"
  printf '[{"slug":"bench-model","display_name":"bench-model"}]\n' >"$runtime/models.json"
  cat >"$runtime/config.json" <<JSON
{
  "version": "0.9.16",
  "providerId": "tessaly_router",
  "providerDisplayName": "Tessaly Router",
  "model": "bench-model",
  "gatewayBaseUrl": "http://127.0.0.1:$PORT/v1",
  "tokenMode": "static",
  "wireApi": "responses",
  "availableModels": ["bench-model"],
  "keyPath": "$runtime/router-key.secret",
  "secretStorage": "plain",
  "modelCatalogPath": "$runtime/models.json",
  "installedAt": "1700000000"
}
JSON
  python3 - "$home/.codex/config.toml" "$runtime" "$2" "$PORT" <<'PY'
import sys
path, runtime, size, port = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
head = f'''model = "bench-model"
model_provider = "tessaly_router"
model_reasoning_effort = "medium"
model_catalog_json = "{runtime}/models.json"
'''
tail = f'''
[model_providers.tessaly_router]
name = "Tessaly Router"
base_url = "http://127.0.0.1:{port}/v1"
wire_api = "responses"

[model_providers.tessaly_router.auth]
command = "/bin/true"
args = ["--tessaly-token-helper", "{runtime}/config.json"]
timeout_ms = 5000
refresh_interval_ms = 300000
'''
parts, total, i = [head], len(head) + len(tail), 0
while total < size:
    block = (f'\n# project {i}\n[projects."/home/user/work/project-{i:06d}"]\ntrust_level = "trusted"\n'
             f'\n[mcp_servers.server_{i:06d}]\ncommand = "npx"\nargs = ["-y", "@example/mcp-server-{i}", "--port", "{9000 + i % 1000}"]\n'
             f'env = {{ API_TOKEN = "tok-{i:08x}", LOG_LEVEL = "info" }}\nstartup_timeout_sec = 20\n')
    parts.append(block)
    total += len(block)
    i += 1
parts.append(tail)
open(path, "w").write("".join(parts))
PY
}
make_home "$WORK/small" 0
make_home "$WORK/large" 5000000

# Both files must pass the check, or the benchmark measures an early exit.
for home in small large; do
  HOME="$WORK/$home" "$DRIVER" get_system_status >"$WORK/out"
  grep -q '"configPresent":true' "$WORK/out" ||
    { echo "the status does not find the $home config.toml verified" >&2; cat "$WORK/out" >&2; exit 2; }
done

: >"$WORK/small.ms"
: >"$WORK/large.ms"
: >"$WORK/large.first"
for ((r = 0; r < ROUNDS; r++)); do
  for home in small large; do
    HOME="$WORK/$home" "$TOOL" "$READS" >"$WORK/reads"
    tail -n +2 "$WORK/reads" >>"$WORK/$home.ms"
    [[ "$home" == small ]] || head -n 1 "$WORK/reads" >>"$WORK/large.first"
  done
done

median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
small_ms="$(median "$WORK/small.ms")"
large_ms="$(median "$WORK/large.ms")"
first_ms="$(median "$WORK/large.first")"
bytes="$(stat -c %s "$WORK/large/.codex/config.toml")"
ratio="$(awk -v a="$large_ms" -v b="$small_ms" 'BEGIN { printf "%.2f", a / b }')"
echo "later status reads beside a config.toml of $bytes bytes: ${large_ms} ms (its first read ${first_ms} ms)," \
  "beside the setup's file: ${small_ms} ms, ratio ${ratio}x (target <= ${TARGET_RATIO}x;" \
  "medians of $ROUNDS alternated rounds of $READS reads per process)"
awk -v r="$ratio" -v t="$TARGET_RATIO" 'BEGIN { exit !(r <= t) }'
