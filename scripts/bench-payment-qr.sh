#!/usr/bin/env bash
# Benchmark: the time to draw the payment QR code (segmenter, encoding with the mask search, SVG
# writer, and the whole of payment_qr_svg) and the SVG's size, for version-1 to version-40 contents.
#   scripts/bench-payment-qr.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
BENCH="$BUILD_DIR/tests/tools/bench-payment-qr"
[[ -x "$BENCH" ]] || cmake --build "$BUILD_DIR" --target bench-payment-qr >/dev/null
"$BENCH" "${1:-200}"
