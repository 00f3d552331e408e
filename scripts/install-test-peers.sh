#!/usr/bin/env bash
# Installs the pinned npm peers of the whole-program and front-end tests into tests/node (never globally).
set -euo pipefail
cd "$(dirname "$0")/../tests/node"
if [ -x node_modules/.bin/codex ] && [ -d node_modules/playwright-core ] && [ -d node_modules/prettier ] && [ node_modules/.package-lock.json -nt package-lock.json ]; then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error >/dev/null
