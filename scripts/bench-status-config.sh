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

export BENCH_PORT="$PORT"
source scripts/bench-status-homes.sh
make_home "$WORK/small" 0
make_home "$WORK/large" 5000000
# Files a user wrote a while ago, as the program meets them at its start.
for home in small large; do wait_settled "$WORK/$home/.codex/config.toml"; done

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
