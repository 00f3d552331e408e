#!/usr/bin/env bash
# Benchmark: the first system status read of a fresh process (as each start of the program makes it)
# beside a Codex config.toml of 50 KB and of 5 MB (the setup's entries among many projects and MCP
# servers) against the same read beside the small file a setup writes, once an earlier start has read
# each file. Processes alternate between the homes; medians of the wall time of the first read and of
# the peak memory (maximum resident set) of the process. Targets beside 5 MB: time <= 20x the small
# file's, peak <= 2x the small file's + 16 MiB.
#   scripts/bench-first-status-config.sh [build dir] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD="${1:-${BUILD_DIR:-build}}"
ROUNDS="${2:-9}"
TARGET_RATIO=20
TOOL="$BUILD/tests/tools/bench-status-read"
DRIVER="$BUILD/tests/tools/tessaly-driver"
for exe in "$TOOL" "$DRIVER" /usr/bin/time; do
  [[ -x "$exe" ]] || { echo "no $exe (build with the tests first)" >&2; exit 2; }
done

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
unset USERPROFILE CODEX_HOME XDG_CACHE_HOME
# A closed loopback port: the service check fails at once, the same way beside every file.
PORT="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
export BENCH_PORT="$PORT"
source scripts/bench-status-homes.sh
make_home "$WORK/small" 0
make_home "$WORK/medium" 50000
make_home "$WORK/large" 5000000
# Files a user wrote a while ago, as the program meets them at its start.
for home in small medium large; do wait_settled "$WORK/$home/.codex/config.toml"; done

# Each file must pass the check, or the benchmark measures an early exit; this first read of each
# is the earlier start's.
for home in small medium large; do
  HOME="$WORK/$home" "$DRIVER" get_system_status >"$WORK/out"
  grep -q '"configPresent":true' "$WORK/out" ||
    { echo "the status does not find the $home config.toml verified" >&2; cat "$WORK/out" >&2; exit 2; }
done

for home in small medium large; do : >"$WORK/$home.ms"; : >"$WORK/$home.kb"; done
for ((r = 0; r < ROUNDS; r++)); do
  for home in small medium large; do
    HOME="$WORK/$home" /usr/bin/time -f '%M' -o "$WORK/peak" "$TOOL" 1 >>"$WORK/$home.ms"
    cat "$WORK/peak" >>"$WORK/$home.kb"
  done
done

median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
small_ms="$(median "$WORK/small.ms")"
small_kb="$(median "$WORK/small.kb")"
status=0
for home in medium large; do
  ms="$(median "$WORK/$home.ms")"
  kb="$(median "$WORK/$home.kb")"
  bytes="$(stat -c %s "$WORK/$home/.codex/config.toml")"
  ratio="$(awk -v a="$ms" -v b="$small_ms" 'BEGIN { printf "%.2f", a / b }')"
  echo "first status read of a fresh process beside a config.toml of $bytes bytes: ${ms} ms, peak ${kb} KiB;" \
    "beside the setup's file: ${small_ms} ms, peak ${small_kb} KiB; ratio ${ratio}x" \
    "(medians of $ROUNDS alternated rounds)"
  if [[ "$home" == large ]]; then
    peak_limit=$((2 * small_kb + 16384))
    echo "targets beside 5 MB: time <= ${TARGET_RATIO}x, peak <= ${peak_limit} KiB (2x the small file's + 16 MiB)"
    awk -v r="$ratio" -v t="$TARGET_RATIO" 'BEGIN { exit !(r <= t) }' || status=1
    ((kb <= peak_limit)) || status=1
  fi
done
exit "$status"
