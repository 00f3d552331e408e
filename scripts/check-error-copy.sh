#!/usr/bin/env bash
# Reruns the error copy generator on its committed sources and names each generated file that differs
# from what is committed (a row added without regenerating, or a generated file edited by hand).
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
python3 scripts/gen-error-copy.py scripts/error-copy-table.md scripts/error-copy-additions.md "$out/error_copy.tsv" \
  "$out/error_copy_table.inc"
status=0
for pair in "tests/core/data/error_copy.tsv:error_copy.tsv" "src/core/error_copy_table.inc:error_copy_table.inc"; do
  committed=${pair%%:*}
  if ! cmp -s "$committed" "$out/${pair#*:}"; then
    echo "check-error-copy: $committed differs from what scripts/gen-error-copy.py writes; rerun it:" >&2
    diff -u "$committed" "$out/${pair#*:}" | head -20 >&2 || true
    status=1
  fi
done
if [ "$status" -eq 0 ]; then echo "check-error-copy: the generated copy is up to date"; fi
exit "$status"
