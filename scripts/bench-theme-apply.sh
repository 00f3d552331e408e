#!/usr/bin/env bash
# Benchmark: themes applied to the Chromium stand-in of the official app through one
# `tessaly-driver --session`, each timed from sending `apply_appearance` to its answer (which comes
# once the page has confirmed the theme): "focus", the preset "wukong" and an 8 MiB custom
# background (the page reads it from its stored file; the preset's image travels inside the script).
# Each apply includes the stop (until the stand-in has ended), Chromium's start and the page probes,
# so each run also times a plain restart of the stand-in the same way: stopped until it has ended,
# started again with its DevTools port, and waited for until it lists its app page. Targets: every
# apply makes its theme active; focus and the preset within 1.5 times the plain restart of the same
# run; the 8 MiB image within 1.3 times the focus apply (medians). The largest number of bytes a
# client sent over one DevTools connection of the stand-in is reported beside it.
#   scripts/bench-theme-apply.sh [path/to/tessaly-driver] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
# Chromium and everything it talks to run where only loopback exists.
[[ -n "${TESSALY_LOOPBACK_ONLY:-}" ]] || exec bash scripts/loopback-only.sh bash scripts/bench-theme-apply.sh "$@"

DRIVER="${1:-${BUILD_DIR:-build}/tests/tools/tessaly-driver}"
RUNS="${2:-5}"
[[ -x "$DRIVER" ]] || { echo "no driver at $DRIVER (build the target tessaly-driver first)" >&2; exit 2; }
[[ -x /usr/bin/chromium ]] || { echo "needs /usr/bin/chromium" >&2; exit 2; }

TESSALY_DRIVER="$(cd "$(dirname "$DRIVER")" && pwd)/$(basename "$DRIVER")" TESSALY_SOURCE_DIR="$PWD" RUNS="$RUNS" \
PYTHONDONTWRITEBYTECODE=1 python3 - <<'PY'
import base64, json, os, statistics, sys, time, urllib.request
sys.path.insert(0, os.path.join(os.environ["TESSALY_SOURCE_DIR"], "tests", "e2e", "appearance"))
import support
import gallery_fakes

THEMES = ["focus", "preset:wukong", "custom"]
home = support.Home()
restarts = []


def plain_restart():
    """The stand-in stopped and started again by hand with a DevTools port, until it lists its page."""
    start = time.monotonic()  # the app runs, as the apply before left it
    home.stop_app()
    port = next(p for p in support.PORTS if not support.listening(p))
    home.start_app("--remote-debugging-address=127.0.0.1", "--remote-debugging-port=%d" % port)

    def page_listed():
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=2) as r:
                return any(t.get("type") == "page" and t.get("url", "").startswith("app://") for t in json.load(r))
        except OSError:
            return False

    support.wait_until(page_listed, "the stand-in's page", timeout=120)
    restarts.append(time.monotonic() - start)  # left running for the next apply to stop


try:
    home.make_app("--chromium")
    image = gallery_fakes.png(1632, 1632, seed=5, noise=True)  # 7.6 MiB of incompressible pixels
    assert len(image) <= 8 * 1024 * 1024
    steps = [("import_theme_image", {"request": {"fileName": "bench.png", "mimeType": "image/png",
                                                 "dataUrl": "data:image/png;base64," + base64.b64encode(image).decode()}})]
    for _ in range(int(os.environ["RUNS"])):
        steps += [("apply_appearance", {"theme": t}) for t in THEMES]
        steps.append(plain_restart)
    answers, peak = home.session(steps, timeout=1800)
    assert answers[0]["ok"], answers[0]
    applies = answers[1:]
    failed = [a for a in applies if not (a["ok"] and a["value"]["active"])]
    times = {t: [a["elapsed"] for a in applies[i::len(THEMES)]] for i, t in enumerate(THEMES)}
    sent = support.page_bytes_sent(home.bundle)
    print("image %d bytes; largest DevTools connection %.1f KB sent by its client; driver peak RSS %.0f MiB"
          % (len(image), max(sent) / 1e3, peak / 1048576))
    print("%-4s %10s %14s %16s %15s" % ("run", "focus", "preset:wukong", "custom (8 MiB)", "plain restart"))
    for run in range(int(os.environ["RUNS"])):
        print("%-4d %9.2fs %13.2fs %15.2fs %14.2fs" % (run + 1, *(times[t][run] for t in THEMES), restarts[run]))
    print("%-4s %9.2fs %13.2fs %15.2fs %14.2fs" % ("med", *(statistics.median(times[t]) for t in THEMES),
                                                   statistics.median(restarts)))
    print("the 8 MiB image costs %.2f s more than focus (median)" %
          (statistics.median(times["custom"]) - statistics.median(times["focus"])))
    restart = statistics.median(restarts)
    ratios = {t: statistics.median(times[t]) / restart for t in THEMES}
    print("median / plain restart: " + ", ".join("%s %.2fx" % (t, r) for t, r in ratios.items()))
    image_ratio = statistics.median(times["custom"]) / statistics.median(times["focus"])
    print("median custom (8 MiB) / focus: %.2fx" % image_ratio)
    slow = [t for t in THEMES if t != "custom" and ratios[t] > 1.5] + (["custom"] if image_ratio > 1.3 else [])
    if slow:
        print("SLOW: above the target: " + ", ".join(slow))
    if failed:
        print("FAIL: %d applies did not make the theme active: %s" % (len(failed), failed[0]))
        sys.exit(1)
    print("OK: every apply active")
finally:
    home.close()
PY
