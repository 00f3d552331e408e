#!/usr/bin/env bash
# Installs what Tessaly needs, builds it and starts it: optimised and without debug information (with
# it the program's module is over 100 MB), in a folder of its own so that the tests' build keeps its
# settings.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${RUN_BUILD_DIR:-build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSALY_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target tessaly
exec "./$build/tessaly" "$@"
