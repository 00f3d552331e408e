# Sourced by the status benchmarks: make_home HOME SIZE writes a HOME after a setup (the install
# state, key and catalog in the runtime folder) whose config.toml holds the setup's entries among
# projects and MCP servers up to SIZE bytes (0: the setup's file alone), against the model service at
# 127.0.0.1:$BENCH_PORT.
# shellcheck shell=bash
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
  "gatewayBaseUrl": "http://127.0.0.1:$BENCH_PORT/v1",
  "tokenMode": "static",
  "wireApi": "responses",
  "availableModels": ["bench-model"],
  "keyPath": "$runtime/router-key.secret",
  "secretStorage": "plain",
  "modelCatalogPath": "$runtime/models.json",
  "installedAt": "1700000000"
}
JSON
  python3 - "$home/.codex/config.toml" "$runtime" "$2" "$BENCH_PORT" <<'PY'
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

# Waits until FILE's times lie more than two whole seconds back: the coarsest file time step the
# program assumes, before which a read of a file cannot vouch for it and so reads it again.
wait_settled() {
  local file="$1"
  while (($(date +%s) <= $(stat -c '%Y' "$file") + 2 || $(date +%s) <= $(stat -c '%Z' "$file") + 2)); do
    sleep 0.1
  done
}
