#!/usr/bin/env bash
# Benchmark: the window's first paint under Xvfb, against WebKitGTK's own floor. Times from the
# program's start to the first painted frame (the overview, "overview-painted", painted before the
# other views are rendered), to the shell with every view ("shell-painted") and to the overview filled
# by the first status read ("overview-filled"), with the steps between, read from the
# "tessaly-mark <name> <epoch ms>" lines that the program and its page print with
# TESSALY_STARTUP_MARKS=1. It is timed in two homes: one after a setup, whose Codex settings point at
# a loopback model service, so the status read does its real work, and one before any setup, where
# the first screen, a newcomer's, is the overview with the guide to connect a service: the frame
# that first shows the guide ("guide-painted", else the one the first status read filled). Each home
# is timed twice: without the Codex CLI, and with the real one (tests/node, npm's layout) on PATH, in a
# home of its own (the setup there runs with it too), so that the status read asks it what it asks.
# The floor is a bare WebKitGTK program (tests/tools/first_paint_floor.cpp: a 940x720 window with one
# web view, composited rendering off as in the shell) painting a one-line local page; its starts
# alternate with the program's, so both see the same machine. The floor starts with GL turned off as
# the window turns it off for its start (GDK_GL, WEBKIT_DISABLE_DMABUF_RENDERER), and, for reference,
# with GL on. Targets, against the floor with GL off (ratios of the medians of the later starts), in
# every home: the window's first frame within 1.15 times, and the overview filled by the first status
# within 1.25 times; the first start of each home also clears the web cache.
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
filled_target_ratio=1.25
cli_bin="$source_dir/tests/node/node_modules/.bin"
for tool in "$build/tessaly" "$build/tests/frontend/frontend-bridge-host" "$build/tests/tools/tessaly-driver" \
  "$build/tests/tools/first-paint-floor"; do
  [[ -x "$tool" ]] || { echo "no $tool (build the program and its tests first)" >&2; exit 2; }
done
command -v xvfb-run >/dev/null || { echo "xvfb-run is missing" >&2; exit 2; }
[[ -x "$cli_bin/codex" ]] || { echo "no Codex CLI in $cli_bin (tests/node)" >&2; exit 2; }

root=$(mktemp -d /tmp/tessaly-first-paint-XXXXXX)
host_pid=""
cleanup() {
  [[ -n "$host_pid" ]] && kill "$host_pid" 2>/dev/null
  if [[ -n "${KEEP:-}" ]]; then echo "logs in $root" >&2; else rm -rf "$root"; fi
}
trap cleanup EXIT
export HOME="$root/home"
before_home="$root/home-before"  # the same, without a setup
cli_home="$root/home-cli" cli_before_home="$root/home-cli-before"  # the two with the Codex CLI on PATH
cli_path="$cli_bin:$PATH"
export XDG_RUNTIME_DIR="$root/run"  # the window's instance lock and socket
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
unset CODEX_HOME XDG_CONFIG_HOME XDG_DATA_HOME ALL_PROXY all_proxy HTTPS_PROXY https_proxy HTTP_PROXY http_proxy \
  TESSALY_PLATFORM_API_BASE TESSALY_ACCOUNT_API_BASE CODEX_REFRESH_TOKEN_URL_OVERRIDE
for home in "$HOME" "$before_home" "$cli_home" "$cli_before_home"; do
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
setup="{\"options\":{\"gateway\":\"$base\",\"model\":\"gpt-test\",\"key\":\"sk-first-paint\"}}"
"$build/tests/tools/tessaly-driver" start_setup "$setup" >"$root/setup.log" || { cat "$root/setup.log" >&2; exit 2; }
HOME="$cli_home" PATH="$cli_path" "$build/tests/tools/tessaly-driver" start_setup "$setup" >"$root/setup-cli.log" ||
  { cat "$root/setup-cli.log" >&2; exit 2; }

# The floor's page: one line that marks its first painted frame as the shell's page does.
echo "<!doctype html><title>floor</title><script>console.info('tessaly-mark floor-navigation-start ' + Math.round(performance.timeOrigin)); requestAnimationFrame(() => setTimeout(() => console.info('tessaly-mark floor-painted ' + Math.round(performance.timeOrigin + performance.now())), 0))</script>" >"$root/floor.html"

# Start 0 of each home is the first after the install; then rounds 1..runs, each a later start of the
# program in every home (ended once the overview is filled, or after 60 s) and starts of the floor
# (ended once painted).
xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
  set -eu
  build=$1 root=$2 runs=$3 before_home=$4 cli_home=$5 cli_before_home=$6 cli_path=$7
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
  # A start of the program in home $2 ("run" the home after a setup, "before" the one before any,
  # "cli-" with the Codex CLI on PATH), logged as $2-$1.
  start_home() {
    case $2 in
      run) start_one "$root/$2-$1.log" overview-filled "$build/tessaly" ;;
      before) start_one "$root/$2-$1.log" overview-filled env HOME="$before_home" "$build/tessaly" ;;
      cli-run) start_one "$root/$2-$1.log" overview-filled env HOME="$cli_home" PATH="$cli_path" "$build/tessaly" ;;
      cli-before)
        start_one "$root/$2-$1.log" overview-filled env HOME="$cli_before_home" PATH="$cli_path" "$build/tessaly" ;;
    esac
  }
  homes=(run before cli-run cli-before)
  for home in "${homes[@]}"; do start_home 0 "$home"; done
  for run in $(seq 1 "$runs"); do
    # The homes take turns at going first.
    for i in "${!homes[@]}"; do start_home "$run" "${homes[$(((i + run) % ${#homes[@]}))]}"; done
    start_one "$root/floor-$run.log" floor-painted "$build/tests/tools/first-paint-floor" "file://$root/floor.html"
    start_one "$root/floor-gl-off-$run.log" floor-painted env GDK_GL=disable WEBKIT_DISABLE_DMABUF_RENDERER=1 \
      "$build/tests/tools/first-paint-floor" "file://$root/floor.html"
  done
' sh "$build" "$root" "$runs" "$before_home" "$cli_home" "$cli_before_home" "$cli_path"

python3 - "$root" "$runs" "$target_ratio" "$filled_target_ratio" <<'PY'
import re, statistics, sys
root, runs, target, filled_target = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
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
states = [('after a setup', 'run'), ('before any setup', 'before'), ('after a setup, with the CLI', 'cli-run'),
          ('before any setup, with the CLI', 'cli-before')]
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
over = False
for label, prefix in states:
    # Before any setup the first screen is the overview with the guide: the first frame when it
    # shows the guide ("guide-painted"), else the frame the first status read filled.
    what, key = ('the overview', 'overview-painted') if prefix.endswith('run') else ('the guide', 'guide-painted')
    later = starts[prefix][1]
    shell = statistics.median(m.get(key, m['overview-filled']) for m in later)
    filled = statistics.median(m['overview-filled'] for m in later)
    ratio, filled_ratio = shell / floor_gl_off, filled / floor_gl_off
    over = over or ratio > target or filled_ratio > filled_target
    verdict = lambda r, t: f'{r:.2f}, {"within" if r <= t else "over"} the target of {t:.2f}'
    print(f'{label}: first frame ({what}) after {shell:.0f} ms, ratio {verdict(ratio, target)}; '
          f'overview filled after {filled:.0f} ms, ratio {verdict(filled_ratio, filled_target)} '
          f'(with GL on: ratios {shell / floor:.2f} and {filled / floor:.2f})')
print(f'the bare WebKitGTK page with GL off as in the window painted after {floor_gl_off:.0f} ms, with GL on after {floor:.0f} ms')
sys.exit(1 if over else 0)
PY
