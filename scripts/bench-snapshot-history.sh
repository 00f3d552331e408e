#!/usr/bin/env bash
# Benchmark: a status read (the later reads of one process, as the window makes them), a setup and
# a restore ("恢复上次设置") after 1 000 transactions against the same after 10. Each home has one
# real setup against a loopback service, its committed snapshot copied into older transactions of
# their own until the history is reached, as a version without the bound leaves it. Each round
# makes the history whole again, times the status reads beside all of it, lets one setup commit
# (the first commit takes the history down to the bound; its time is shown apart), then times a
# setup and a restore, as every later one after those transactions runs. Processes alternate
# between the two homes; ratio of the medians per operation. Target: each <= 1.5x.
#   scripts/bench-snapshot-history.sh [build dir] [rounds] [reads per process]
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD="${1:-${BUILD_DIR:-build}}"
ROUNDS="${2:-7}"
READS="${3:-6}"
TARGET_RATIO=1.5
TOOL="$BUILD/tests/tools/bench-snapshot-history"
[[ -x "$TOOL" ]] || { echo "no $TOOL (build with the tests first)" >&2; exit 2; }

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
unset USERPROFILE CODEX_HOME

runtime_of() { echo "$1/Library/Application Support/Tessaly/runtime"; }

# Copies of the newest committed snapshot, as transactions older than every other, until the
# snapshot folder holds `count` folders.
fill_history() {  # home, count
  python3 - "$(runtime_of "$1")" "$2" <<'PY'
import json, os, shutil, sys
runtime, count = sys.argv[1], int(sys.argv[2])
snapshots = os.path.join(runtime, "snapshots")
last = json.load(open(os.path.join(runtime, "transaction.last.json")))
source = os.path.dirname(last["manifestPath"])
manifest = json.load(open(os.path.join(source, "manifest.json")))
names = set(os.listdir(snapshots))
i = 0
while len(names) < count:
    name = f"bench-copy-{i:05d}"
    i += 1
    if name in names:
        continue
    target = os.path.join(snapshots, name)
    shutil.copytree(source, target)
    m = dict(manifest, transactionId=name, createdOrder=str(1000000000000000000 + i))
    with open(os.path.join(target, "manifest.json"), "w") as out:
        json.dump(m, out, indent=2, ensure_ascii=False)
    names.add(name)
PY
}

make_home() {  # home, history
  local home="$1"
  mkdir -p "$home/.codex" "$home/xdg-cache" "$home/xdg-data" "$home/xdg-config" "$home/xdg-run"
  chmod 700 "$home/xdg-run"
  printf '# kept by hand\napproval_policy = "on-request"\n' >"$home/.codex/config.toml"
  HOME="$home" sh scripts/make-official-app.sh --replace >/dev/null
  in_home "$home" start_setup 1 >/dev/null
  fill_history "$home" "$2"
}

in_home() {  # home, command, runs
  HOME="$1" XDG_CACHE_HOME="$1/xdg-cache" XDG_DATA_HOME="$1/xdg-data" XDG_CONFIG_HOME="$1/xdg-config" \
    XDG_RUNTIME_DIR="$1/xdg-run" "$TOOL" "$2" "$3"
}

declare -A HISTORY=([few]=10 [many]=1000)
for home in few many; do
  make_home "$WORK/$home" "${HISTORY[$home]}"
  for op in status first setup restore; do : >"$WORK/$home.$op"; done
done

for ((r = 0; r < ROUNDS; r++)); do
  for home in few many; do
    h="$WORK/$home"
    fill_history "$h" "${HISTORY[$home]}"
    in_home "$h" get_system_status "$READS" | tail -n +2 >>"$WORK/$home.status"
    in_home "$h" start_setup 1 >>"$WORK/$home.first"
    in_home "$h" start_setup 1 >>"$WORK/$home.setup"
    in_home "$h" restore_codex_config 1 >>"$WORK/$home.restore"
  done
done

median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
status=0
for op in status setup restore; do
  few_ms="$(median "$WORK/few.$op")"
  many_ms="$(median "$WORK/many.$op")"
  ratio="$(awk -v a="$many_ms" -v b="$few_ms" 'BEGIN { printf "%.2f", a / b }')"
  echo "$op after 1000 transactions: ${many_ms} ms, after 10: ${few_ms} ms, ratio ${ratio}x (target <= ${TARGET_RATIO}x)"
  awk -v r="$ratio" -v t="$TARGET_RATIO" 'BEGIN { exit !(r <= t) }' || status=1
done
left="$(find "$(runtime_of "$WORK/many")/snapshots" -mindepth 1 -maxdepth 1 | wc -l)"
echo "(medians of $ROUNDS alternated rounds, $READS reads per process with the first left out; the first commit" \
  "beside the whole history: $(median "$WORK/many.first") ms beside 1000, $(median "$WORK/few.first") ms beside 10;" \
  "the long history's folder holds $left snapshots at the end)"
exit "$status"
