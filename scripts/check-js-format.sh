#!/usr/bin/env bash
# Checks that the page's JavaScript, CSS and HTML under frontend/ are as prettier (.prettierrc.json) writes
# them, and names the files that are not (mend them with: tests/node/node_modules/.bin/prettier --write <file>).
set -euo pipefail
cd "$(dirname "$0")/.."
prettier=tests/node/node_modules/.bin/prettier
[ -x "$prettier" ] || { echo "check-js-format: $prettier not found (run scripts/install-test-peers.sh)" >&2; exit 1; }
if ! differ=$("$prettier" --config .prettierrc.json --list-different frontend); then
  if [ -n "$differ" ]; then
    echo "these files differ from .prettierrc.json:" >&2
    printf '  %s\n' $differ >&2
  fi
  exit 1
fi
echo "check-js-format: frontend/ as .prettierrc.json writes it"
