#!/bin/sh
# The real window with the real front end and backend under Xvfb: a setup made through the
# driver, then screenshots of the overview and of a setup run started from the window's own
# setup view. Usage: window_screens.sh <build-dir> <artifacts-dir>
# Needs xvfb-run, xdotool and ImageMagick's import.
set -eu
build=$1
artifacts=$2
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$artifacts"
root=$(mktemp -d /tmp/tessaly-window-screens-XXXXXX)
host_pid=""
trap '[ -n "$host_pid" ] && kill $host_pid 2>/dev/null || true; rm -rf "$root"' EXIT
export HOME="$root/home"
unset CODEX_HOME XDG_CONFIG_HOME ALL_PROXY all_proxy HTTPS_PROXY https_proxy HTTP_PROXY http_proxy TESSALY_PLATFORM_API_BASE
mkdir -p "$HOME/Applications"
sh "$source_dir/scripts/make-official-app.sh" --dir "$HOME/Applications" >/dev/null

# The fake model service of the bridge host; stdin held open by a fifo.
mkfifo "$root/hold"
"$build/tests/frontend/frontend-bridge-host" "$source_dir/frontend" <"$root/hold" >"$root/ready" &
host_pid=$!
exec 3>"$root/hold"
for _ in $(seq 50); do [ -s "$root/ready" ] && break; sleep 0.1; done
base=$(cut -d' ' -f3 "$root/ready")
[ -n "$base" ] || { echo "no model service" >&2; exit 1; }

"$build/tests/tools/tessaly-driver" start_setup \
  "{\"options\":{\"gateway\":\"$base\",\"model\":\"gpt-test\",\"key\":\"sk-window-screens\"}}" >"$root/setup.log" ||
  { cat "$root/setup.log" >&2; exit 1; }

xvfb-run -a -s "-screen 0 1280x1024x24" sh -c '
  set -eu
  "$1/tessaly" >"$3/window.log" 2>&1 &
  app=$!
  window=""
  for _ in $(seq 100); do
    window=$(xdotool search --onlyvisible --name "^Tessaly" 2>/dev/null | head -n 1 || true)
    [ -n "$window" ] && break
    sleep 0.1
  done
  [ -n "$window" ] || { echo "no window" >&2; kill $app; exit 1; }
  sleep 3
  import -window "$window" "$2/window-overview.png"
  width=$(xdotool getwindowgeometry --shell "$window" | sed -n "s/^WIDTH=//p")
  xdotool mousemove --window "$window" 74 133 click 1      # the sidebar entry of the setup view
  sleep 1
  xdotool mousemove --window "$window" $((width - 80)) 38 click 1   # "保存并验证" in the top bar
  sleep 6
  import -window "$window" "$2/window-setup-result.png"
  kill $app
  wait $app || true
' sh "$build" "$artifacts" "$root"
grep -q 'gpt-test' "$HOME/.codex/config.toml"
echo "screenshots in $artifacts"
