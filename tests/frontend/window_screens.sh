#!/bin/sh
# The real window with the real front end and backend under Xvfb: a setup made through the
# driver, then the overview and a setup run started from the window's own setup view; then, with
# the program's state removed behind its back, the overview of the broken settings. Each step
# waits until the window shows its texts (the page's selected text, copied to the clipboard), fails
# when they do not come, and keeps a screenshot, which must not be blank.
# Usage: window_screens.sh <build-dir> <artifacts-dir>
# Needs xvfb-run, xdotool, xclip and ImageMagick.
set -eu
build=$1
artifacts=$2
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$artifacts"
rm -f "$artifacts"/window-*.png
root=$(mktemp -d /tmp/tessaly-window-screens-XXXXXX)
host_pid=""
trap '[ -n "$host_pid" ] && kill $host_pid 2>/dev/null || true; rm -rf "$root"' EXIT
export HOME="$root/home"
export XDG_RUNTIME_DIR="$root/run"  # the window's instance lock and socket
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
unset CODEX_HOME XDG_CONFIG_HOME ALL_PROXY all_proxy HTTPS_PROXY https_proxy HTTP_PROXY http_proxy \
  TESSALY_PLATFORM_API_BASE TESSALY_ACCOUNT_API_BASE CODEX_REFRESH_TOKEN_URL_OVERRIDE
mkdir -p "$HOME/Applications"
sh "$source_dir/scripts/make-official-app.sh" --dir "$HOME/Applications" >/dev/null

# The fake model service of the bridge host; stdin held open by a fifo.
mkfifo "$root/hold"
"$build/tests/frontend/frontend-bridge-host" "$source_dir/frontend" <"$root/hold" >"$root/ready" &
host_pid=$!
exec 3>"$root/hold"
# Every wait below has a deadline in seconds that holds on a busy machine.
until_deadline() { [ "$(date +%s)" -lt "$1" ]; }
deadline=$(($(date +%s) + 120))
while until_deadline $deadline && ! [ -s "$root/ready" ]; do sleep 0.1; done
base=$(cut -d' ' -f3 "$root/ready")
[ -n "$base" ] || { echo "no model service" >&2; exit 1; }

"$build/tests/tools/tessaly-driver" start_setup \
  "{\"options\":{\"gateway\":\"$base\",\"model\":\"gpt-test\",\"key\":\"sk-window-screens\"}}" >"$root/setup.log" ||
  { cat "$root/setup.log" >&2; exit 1; }

xvfb-run -a -s "-screen 0 1280x1024x24" sh -c '
  set -eu
  build=$1 artifacts=$2 root=$3 base=$4
  until_deadline() { [ "$(date +%s)" -lt "$1" ]; }
  # Starts the program and waits for its window.
  open_window() {
    "$build/tessaly" >"$root/window.log" 2>&1 &
    app=$!
    window=""
    deadline=$(($(date +%s) + 180))
    while until_deadline $deadline; do
      window=$(xdotool search --onlyvisible --name "^Tessaly" 2>/dev/null | head -n 1 || true)
      [ -n "$window" ] && break
      kill -0 $app 2>/dev/null || { cat "$root/window.log" >&2; echo "the window ended" >&2; exit 1; }
      sleep 0.1
    done
    [ -n "$window" ] || { echo "no window" >&2; kill $app; exit 1; }
    eval "$(xdotool getwindowgeometry --shell "$window")"
  }
  open_window

  # The text of the whole page, as a person selecting all and copying would get it.
  page_text() {
    xdotool key --clearmodifiers ctrl+a ctrl+c
    xclip -o -selection clipboard 2>/dev/null || true
  }
  # Waits (up to 180 s) until the page shows every given text; else keeps what it showed and fails.
  wait_for() {
    step=$1
    shift
    deadline=$(($(date +%s) + 180))
    while until_deadline $deadline; do
      page_text >"$root/page.txt"
      missing=""
      for want in "$@"; do grep -qF -- "$want" "$root/page.txt" || missing="$want"; done
      [ -z "$missing" ] && return 0
      sleep 0.2
    done
    import -window "$window" "$artifacts/window-$step-failed.png"
    echo "$step: the window never showed \"$missing\"; it showed:" >&2
    cat "$root/page.txt" >&2
    kill $app
    exit 1
  }
  # A screenshot without the selection (a click on an empty spot of the workspace), never blank.
  screenshot() {
    xdotool mousemove --window "$window" $((WIDTH - 12)) $((HEIGHT - 12)) click 1
    import -window "$window" "$artifacts/window-$1.png"
    colours=$(convert "$artifacts/window-$1.png" -format %k info:)
    [ "$colours" -gt 64 ] || { echo "$1: the screenshot is blank ($colours colours)" >&2; kill $app; exit 1; }
  }

  xdotool mousemove --window "$window" $((WIDTH - 12)) $((HEIGHT - 12)) click 1   # the focus, on the page
  wait_for overview "环境检查" "一切就绪" "gpt-test 已连接，可以打开 Codex 开始使用。" "$base"
  screenshot overview

  xdotool mousemove --window "$window" 74 133 click 1      # the sidebar entry of the setup view
  wait_for setup-form "连接你的模型服务" "保存并验证"
  xdotool mousemove --window "$window" $((WIDTH - 80)) 38 click 1   # "保存并验证" in the top bar
  wait_for setup-result "设置完成" "设置已保存并通过验证。重启 Codex 后，新的模型服务就会生效。" "官方应用已确认" "gpt-test"
  screenshot setup-result
  kill $app
  wait $app 2>/dev/null || true

  # config.toml still names the managed provider while the state of the program is gone: broken, not missing.
  rm "$HOME/Library/Application Support/Tessaly/runtime/config.json"
  open_window
  xdotool mousemove --window "$window" $((WIDTH - 12)) $((HEIGHT - 12)) click 1
  wait_for overview-broken "Codex 设置已失效" "待处理：修复失效的 Codex 设置" "修复 Codex 设置" "设置已失效"
  screenshot overview-broken
  kill $app
  wait $app 2>/dev/null || true
' sh "$build" "$artifacts" "$root" "$base"
echo "screenshots in $artifacts"
