#!/usr/bin/env bash
# Installs what Tessaly needs, builds it and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALY_BUILD_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target tessaly
exec ./build/tessaly "$@"
