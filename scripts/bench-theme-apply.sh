#!/usr/bin/env bash
# Benchmark: an 8 MiB custom background applied to the Chromium stand-in of the official app, timed
# from the start of `apply_appearance custom` to its answer, which comes once the page has confirmed
# the theme (an 11 MB Runtime.evaluate carrying the image). Each run includes the stop, the 0.7 s
# pause, Chromium's start and the page probes. Target: every run within 8 s, the read time-out of one
# DevTools command.
#   scripts/bench-theme-apply.sh [path/to/tessaly-driver] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."

DRIVER="${1:-${BUILD_DIR:-build}/tests/tools/tessaly-driver}"
RUNS="${2:-5}"
[[ -x "$DRIVER" ]] || { echo "no driver at $DRIVER (build the target tessaly-driver first)" >&2; exit 2; }
[[ -x /usr/bin/chromium ]] || { echo "needs /usr/bin/chromium" >&2; exit 2; }

TESSALY_DRIVER="$(cd "$(dirname "$DRIVER")" && pwd)/$(basename "$DRIVER")" TESSALY_SOURCE_DIR="$PWD" RUNS="$RUNS" \
PYTHONDONTWRITEBYTECODE=1 python3 - <<'PY'
import base64, os, statistics, sys, time
sys.path.insert(0, os.path.join(os.environ["TESSALY_SOURCE_DIR"], "tests", "e2e", "appearance"))
import support
import gallery_fakes

home = support.Home()
try:
    home.make_app("--chromium")
    image = gallery_fakes.png(1632, 1632, seed=5, noise=True)  # 7.6 MiB of incompressible pixels
    assert len(image) <= 8 * 1024 * 1024
    imported = home.driver("import_theme_image", {"request": {"fileName": "bench.png", "mimeType": "image/png",
                           "dataUrl": "data:image/png;base64," + base64.b64encode(image).decode()}})
    assert imported["ok"], imported
    times = []
    for _ in range(int(os.environ["RUNS"])):
        start = time.monotonic()
        answer = home.driver("apply_appearance", {"theme": "custom"})
        times.append(time.monotonic() - start)
        assert answer["ok"] and answer["value"]["active"], answer
    print("image %d bytes, script about %.1f MB" % (len(image), len(image) * 4 / 3 / 1e6))
    print("apply_appearance custom: median %.2f s, max %.2f s over %d runs" % (statistics.median(times), max(times),
                                                                                len(times)))
    if max(times) > 8.0:
        print("FAIL: a run took longer than 8 s")
        sys.exit(1)
    print("OK: every run within 8 s")
finally:
    home.close()
PY
