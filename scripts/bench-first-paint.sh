#!/usr/bin/env bash
# Benchmark: the window's first paint under Xvfb, against WebKitGTK's own floor. Times from the
# program's start to the first painted frame (the overview, "overview-painted", painted before the
# other views are rendered), to the shell with every view ("shell-painted") and to the overview filled
# by the first status read ("overview-filled"), with the steps between, read from the
# "tessaly-mark <name> <epoch ms>" lines that the program and its page print with
# TESSALY_STARTUP_MARKS=1. It is timed in two homes: one after a setup, whose Codex settings point at
# a loopback model service, so the status read does its real work, and one before any setup, where
# the first screen, a newcomer's, is the overview with the guide to connect a service: the frame
# that first shows the guide ("guide-painted", else the one the first status read filled). The
# floor is a bare WebKitGTK program (tests/tools/first_paint_floor.cpp: a 940x720 window with one
# web view, composited rendering off as in the shell) painting a one-line local page; its starts alternate with the program's, so both see the same machine. The floor
# starts with GL turned off as the window turns it off for its start (GDK_GL,
# WEBKIT_DISABLE_DMABUF_RENDERER), and, for reference, with GL on. Target: the window's first frame
# within 1.15 times the floor with GL off (ratio of the medians of the later starts), in both homes;
# the first start of each home also clears the web cache.
#   scripts/bench-first-paint.sh [build-dir] [pairs]      (KEEP=1 keeps the logs of each start)
# Needs xvfb-run and a build with the tests (frontend-bridge-host, tessaly-driver, first-paint-floor).
set -euo pipefail
cd "$(dirname "$0")/.."
# The window and everything it talks to run where only loopback exists.
[[ -n "${TESSALY_LOOPBACK_ONLY:-}" ]] || exec bash scripts/loopback-only.sh bash scripts/bench-first-paint.sh "$@"
source_dir=$(pwd)
build=$(cd "${1:-${BUILD_DIR:-build}}" && pwd)
runs=${2:-11}
target_ratio=1.15
for tool in "$build/tessaly" "$build/tests/frontend/frontend-bridge-host" "$build/tests/tools/tessaly-driver" \
  "$build/tests/tools/first-paint-floor"; do
  [[ -x "$tool" ]] || { echo "no $tool (build the program and its tests first)" >&2; exit 2; }
done
command -v xvfb-run >/dev/null || { echo "xvfb-run is missing" >&2; exit 2; }

root=$(mktemp -d /tmp/tessaly-first-paint-XXXXXX)
host_pid=""
cleanup() {
  [[ -n "$host_pid" ]] && kill "$host_pid" 2>/dev/null
  if [[ -n "${KEEP:-}" ]]; then echo "logs in $root" >&2; else rm -rf "$root"; fi
}
trap cleanup EXIT
export HOME="$root/home"
before_home="$root/home-before"  # the same, without a setup
export XDG_RUNTIME_DIR="$root/run"  # the window's instance lock and socket
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
unset CODEX_HOME XDG_CONFIG_HOME XDG_DATA_HOME ALL_PROXY all_proxy HTTPS_PROXY https_proxy HTTP_PROXY http_proxy \
  TESSALY_PLATFORM_API_BASE TESSALY_ACCOUNT_API_BASE CODEX_REFRESH_TOKEN_URL_OVERRIDE
for home in "$HOME" "$before_home"; do
  mkdir -p "$home/Applications"
  sh scripts/make-official-app.sh --dir "$home/Applications" >/dev/null
done

# The loopback model service of the bridge host (stdin held open), and a setup against it.
mkfifo "$root/hold"
"$build/tests/frontend/frontend-bridge-host" "$source_dir/frontend" <"$root/hold" >"$root/ready" &
host_pid=$!
exec 3>"$root/hold"
for _ in $(seq 100); do [[ -s "$root/ready" ]] && break; sleep 0.05; done
base=$(cut -d' ' -f3 "$root/ready")
[[ -n "$base" ]] || { echo "the model service did not start" >&2; exit 2; }
"$build/tests/tools/tessaly-driver" start_setup \
  "{\"options\":{\"gateway\":\"$base\",\"model\":\"gpt-test\",\"key\":\"sk-first-paint\"}}" >"$root/setup.log" ||
  { cat "$root/setup.log" >&2; exit 2; }

# The floor's page: one line that marks its first painted frame as the shell's page does.
echo "<!doctype html><title>floor</title><script>console.info('tessaly-mark floor-navigation-start ' + Math.round(performance.timeOrigin)); requestAnimationFrame(() => setTimeout(() => console.info('tessaly-mark floor-painted ' + Math.round(performance.timeOrigin + performance.now())), 0))</script>" >"$root/floor.html"

# Start 0 of each home is the first after the install; then rounds 1..runs, each a later start of the
# program after a setup and before any (ended once the overview is filled, or after 60 s) and starts
# of the floor (ended once painted).
xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
  set -eu
  build=$1 root=$2 runs=$3 before_home=$4
  # True once process $1 has ended (or is a zombie that nobody reaps here).
  ended() { [[ ! -e /proc/$1 ]] || [[ $(cut -d")" -f2 /proc/$1/stat 2>/dev/null | cut -d" " -f2) == Z ]]; }
  # Starts "$@" with its output in $log and ends it once $log holds the mark $until. The web view
  # processes outlive their parent by a second or more: they are ended too, and waited for, so that
  # no start shares the machine with the one before.
  start_one() {
    local log=$1 until=$2
    shift 2
    : >"$log"
    local start=$(date +%s%3N)
    TESSALY_STARTUP_MARKS=1 "$@" >"$log" 2>&1 &
    local app=$! deadline=$((start + 60000))
    while (($(date +%s%3N) < deadline)); do
      grep -q "tessaly-mark $until" "$log" && break
      kill -0 $app 2>/dev/null || break
      sleep 0.02
    done
    local children=$(pgrep -P $app || true)
    kill $app 2>/dev/null || true
    wait $app 2>/dev/null || true
    local child
    for child in $children; do kill $child 2>/dev/null || true; done
    deadline=$(($(date +%s%3N) + 30000))
    for child in $children; do
      while ! ended $child && (($(date +%s%3N) < deadline)); do sleep 0.02; done
    done
    echo "tessaly-mark start $start" >>"$log"
  }
  start_one "$root/run-0.log" overview-filled "$build/tessaly"
  start_one "$root/before-0.log" overview-filled env HOME="$before_home" "$build/tessaly"
  for run in $(seq 1 "$runs"); do
    # The two homes take turns at going first.
    if ((run % 2)); then
      start_one "$root/run-$run.log" overview-filled "$build/tessaly"
      start_one "$root/before-$run.log" overview-filled env HOME="$before_home" "$build/tessaly"
    else
      start_one "$root/before-$run.log" overview-filled env HOME="$before_home" "$build/tessaly"
      start_one "$root/run-$run.log" overview-filled "$build/tessaly"
    fi
    start_one "$root/floor-$run.log" floor-painted "$build/tests/tools/first-paint-floor" "file://$root/floor.html"
    start_one "$root/floor-gl-off-$run.log" floor-painted env GDK_GL=disable WEBKIT_DISABLE_DMABUF_RENDERER=1 \
      "$build/tests/tools/first-paint-floor" "file://$root/floor.html"
  done
' sh "$build" "$root" "$runs" "$before_home"

python3 - "$root" "$runs" "$target_ratio" <<'PY'
import re, statistics, sys
root, runs, target = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
ORDER = ['app-entry', 'window-module', 'commands', 'context', 'gtk-ready', 'view-created', 'window-shown', 'window-mapped',
         'navigation-start', 'load-committed', 'document-parsed', 'script-start', 'overview-rendered', 'overview-painted',
         'guide-painted', 'views-rendered', 'shell-painted', 'load-finished',
         'status-answered', 'overview-filled']
def marks(name):
    found = {}
    for line in open(f'{root}/{name}.log', errors='replace'):
        m = re.search(r'tessaly-mark ([a-z-]+) (\d+)', line)
        if m and m.group(1) not in found: found[m.group(1)] = int(m.group(2))
    start = found.pop('start')
    return {name: t - start for name, t in found.items()}
states = [('after a setup', 'run'), ('before any setup', 'before')]
starts = {prefix: (marks(f'{prefix}-0'), [marks(f'{prefix}-{run}') for run in range(1, runs + 1)]) for _, prefix in states}
floors = [marks(f'floor-{run}') for run in range(1, runs + 1)]
floors_gl_off = [marks(f'floor-gl-off-{run}') for run in range(1, runs + 1)]
missing = []
for label, prefix in states:
    missing += [f'{label} {run + 1}' for run, m in enumerate(starts[prefix][1])
                if 'overview-filled' not in m or 'overview-painted' not in m]
missing += [f'floor {run + 1}' for run, m in enumerate(floors) if 'floor-painted' not in m]
missing += [f'floor without GL {run + 1}' for run, m in enumerate(floors_gl_off) if 'floor-painted' not in m]
for label, prefix in states:
    first, later = starts[prefix]
    print(f'{label}: ms from start first start   later starts (median of {runs}, min-max)')
    for name in ORDER:
        values = [m[name] for m in later if name in m]
        if name not in first and not values: continue
        head = f'{first[name]:>11}' if name in first else f'{"-":>11}'
        tail = f'{statistics.median(values):>10.0f}   {min(values)}-{max(values)}' if values else '         -'
        print(f'{name:<22}{head}   {tail}')
if missing:
    print(f'starts without the marks: {missing} (see the logs)'); sys.exit(1)
for name in ('floor-navigation-start', 'floor-painted'):
    values = [m[name] for m in floors if name in m]
    print(f'{name:<22}{"-":>11}   {statistics.median(values):>10.0f}   {min(values)}-{max(values)}')
values = [m['floor-painted'] for m in floors_gl_off]
print(f'{"floor-painted, no GL":<22}{"-":>11}   {statistics.median(values):>10.0f}   {min(values)}-{max(values)}')
floor = statistics.median(m['floor-painted'] for m in floors)
floor_gl_off = statistics.median(values)
worst = 0
for label, prefix in states:
    # Before any setup the first screen is the overview with the guide: the first frame when it
    # shows the guide ("guide-painted"), else the frame the first status read filled.
    what, key = ('the overview', 'overview-painted') if prefix == 'run' else ('the guide', 'guide-painted')
    shell = statistics.median(m.get(key, m['overview-filled']) for m in starts[prefix][1])
    ratio = shell / floor_gl_off
    worst = max(worst, ratio)
    verdict = 'within' if ratio <= target else 'over'
    print(f'{label}: first frame ({what}) after {shell:.0f} ms, the bare WebKitGTK page with GL off as in the '
          f'window after {floor_gl_off:.0f} ms: ratio {ratio:.2f}, {verdict} the target of {target:.2f} '
          f'(with GL on: {floor:.0f} ms, ratio {shell / floor:.2f})')
sys.exit(0 if worst <= target else 1)
PY
