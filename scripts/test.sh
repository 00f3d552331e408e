#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)
bash scripts/install-deps.sh
bash scripts/install-test-peers.sh
BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALY_BUILD_TESTS=ON \
  -DTESSALY_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
# The optimised build that scripts/run.sh makes, with warnings as errors: GCC warns there where the
# test build does not (-Wrestrict and the other warnings of its optimisers at -O3).
RELEASE_BUILD_DIR="${RELEASE_BUILD_DIR:-$BUILD_DIR-release}"
cmake -S . -B "$RELEASE_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSALY_BUILD_TESTS=OFF \
  -DTESSALY_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$RELEASE_BUILD_DIR" -j"$(nproc)" --target tessaly
cd "$BUILD_DIR"
# With the tests, the build points every remote address at a closed loopback port; the tests run where
# only loopback exists, so one that reaches outside fails.
bash "$source_dir/scripts/loopback-only.sh" ctest --output-on-failure -j"$(nproc)" --timeout 900
