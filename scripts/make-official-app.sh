#!/bin/sh
# Makes a stand-in of the official Codex desktop app: a bundle directory with Contents/Info.plist,
# an executable in Contents/MacOS and the team file of the signature stand-in
# (Contents/_CodeSignature/TeamIdentifier). Prints the bundle's path.
#
# The executable records each start as <record-dir>/<pid>.args (one argument a line, written
# atomically), then stays running until it gets SIGTERM, SIGINT or SIGHUP (noted as
# <record-dir>/<pid>.term; it quits --quit-delay seconds after it; with --single-instance a start
# while another instance holds the bundle's
# Contents/Resources/instance.lock is recorded and ends at once, as a start that hands over to the
# running app does). With --elf the same stand-in is a native program (built from
# tests/fakes/official_app/stand_in_app.c with cc, its settings in Contents/Resources/stand-in.conf);
# otherwise it is a shell script whose "#!" line --shebang sets. With --chromium it is
# the relay of tests/fakes/official_app/chromium_relay.py: started with a DevTools port, it runs a
# headless Chromium that shows a page shaped like the app's and serves its DevTools on that port.
set -eu

usage() {
  cat <<'EOF'
usage: make-official-app.sh [options]
  --dir DIR             folder that receives the bundle (default: $HOME/Applications)
  --name NAME           bundle name without ".app" (default: ChatGPT)
  --bundle-id ID        CFBundleIdentifier (default: com.openai.codex)
  --no-bundle-id        leave CFBundleIdentifier out
  --version VERSION     CFBundleShortVersionString (default: 1.0.0)
  --no-version          leave CFBundleShortVersionString out
  --executable NAME     CFBundleExecutable (default: the bundle name)
  --no-executable-key   leave CFBundleExecutable out
  --no-executable-file  create no file in Contents/MacOS
  --team TEAM           content of the team file (default: 2DC432GLL2)
  --unsigned            create no team file
  --binary              write a binary Info.plist (needs plistutil from libplist-utils)
  --record-dir DIR      where the executable records its starts (default: <bundle>/Contents/Resources/launches)
  --replace             replace an existing bundle of that name
  --chromium            the executable is the Chromium relay (needs /usr/bin/chromium and python3)
  --page FILE           the relay's page (default: tests/fakes/official_app/app.html)
  --owner MODE          relay's DevTools listener: self (default), foreign (a process of another
                        name), namesake (one of the same name run from outside the bundle) or
                        shared (two processes)
  --mischief MODE       the relay misbehaves: chatter, deep-reply, trickle, big-list or slow (see the relay)
  --pages N             the relay lists its app page N times (default: 1)
  --single-instance     (plain stand-in) a second start hands over to the running one and ends
  --quit-delay SECONDS  (plain stand-in) quit that long after SIGTERM, SIGINT or SIGHUP (default: 0)
  --elf                 (plain stand-in) a native executable instead of a script (needs cc)
  --shebang LINE        (plain stand-in) the script's interpreter line after "#!" (default: /bin/sh)
EOF
}

dir=""
name="ChatGPT"
bundle_id="com.openai.codex"; with_bundle_id=1
version="1.0.0"; with_version=1
executable=""; with_executable_key=1; with_executable_file=1
team="2DC432GLL2"; signed=1
binary=0
record_dir=""
replace=0
chromium=0
page=""
owner="self"
mischief=""
pages=1
single_instance=0
quit_delay=0
elf=0
shebang="/bin/sh"
here=$(CDPATH= cd -- "$(dirname -- "$0")" && pwd)

need_value() {
  if [ "$#" -lt 2 ]; then
    echo "make-official-app.sh: $1 needs a value" >&2
    exit 2
  fi
}

while [ "$#" -gt 0 ]; do
  case "$1" in
    --dir) need_value "$@"; dir="$2"; shift 2 ;;
    --name) need_value "$@"; name="$2"; shift 2 ;;
    --bundle-id) need_value "$@"; bundle_id="$2"; with_bundle_id=1; shift 2 ;;
    --no-bundle-id) with_bundle_id=0; shift ;;
    --version) need_value "$@"; version="$2"; with_version=1; shift 2 ;;
    --no-version) with_version=0; shift ;;
    --executable) need_value "$@"; executable="$2"; with_executable_key=1; shift 2 ;;
    --no-executable-key) with_executable_key=0; shift ;;
    --no-executable-file) with_executable_file=0; shift ;;
    --team) need_value "$@"; team="$2"; signed=1; shift 2 ;;
    --unsigned) signed=0; shift ;;
    --binary) binary=1; shift ;;
    --record-dir) need_value "$@"; record_dir="$2"; shift 2 ;;
    --replace) replace=1; shift ;;
    --chromium) chromium=1; shift ;;
    --page) need_value "$@"; page="$2"; shift 2 ;;
    --owner) need_value "$@"; owner="$2"; shift 2 ;;
    --mischief) need_value "$@"; mischief="$2"; shift 2 ;;
    --pages) need_value "$@"; pages="$2"; shift 2 ;;
    --single-instance) single_instance=1; shift ;;
    --quit-delay) need_value "$@"; quit_delay="$2"; shift 2 ;;
    --elf) elf=1; shift ;;
    --shebang) need_value "$@"; shebang="$2"; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "make-official-app.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done

if [ -z "$dir" ]; then
  if [ -z "${HOME:-}" ]; then
    echo "make-official-app.sh: HOME is not set; pass --dir" >&2
    exit 2
  fi
  dir="$HOME/Applications"
fi
case "$name" in
  ""|*/*) echo "make-official-app.sh: invalid bundle name: $name" >&2; exit 2 ;;
esac
[ -n "$executable" ] || executable="$name"
case "$executable" in
  ""|*/*|.|..)
    if [ "$with_executable_file" -eq 1 ]; then
      echo "make-official-app.sh: invalid executable name: $executable" >&2
      exit 2
    fi ;;
esac
if [ "$elf" -eq 1 ] && { [ "$chromium" -eq 1 ] || ! command -v cc >/dev/null 2>&1; }; then
  echo "make-official-app.sh: --elf needs cc and is a plain stand-in (not with --chromium)" >&2
  exit 2
fi
if [ "$binary" -eq 1 ] && ! command -v plistutil >/dev/null 2>&1; then
  echo "make-official-app.sh: --binary needs plistutil (apt-get install libplist-utils)" >&2
  exit 2
fi

bundle="$dir/$name.app"
if [ -e "$bundle" ] || [ -L "$bundle" ]; then
  if [ "$replace" -ne 1 ]; then
    echo "make-official-app.sh: $bundle exists; pass --replace to replace it" >&2
    exit 1
  fi
  rm -rf -- "$bundle"
fi
[ -n "$record_dir" ] || record_dir="$bundle/Contents/Resources/launches"

xml_escape() {
  case "$1" in
    *[\&\<\>]*) printf '%s' "$1" | sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' ;;
    *) printf '%s' "$1" ;;
  esac
}

# Single-quoted for a shell script.
sh_quote() {
  case "$1" in
    *\'*) printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")" ;;
    *) printf "'%s'" "$1" ;;
  esac
}

mkdir -p "$bundle/Contents/MacOS" "$bundle/Contents/Resources"

plist="$bundle/Contents/Info.plist"
{
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo '<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">'
  echo '<plist version="1.0">'
  echo '<dict>'
  echo "  <key>CFBundleName</key><string>$(xml_escape "$name")</string>"
  if [ "$with_bundle_id" -eq 1 ]; then
    echo "  <key>CFBundleIdentifier</key><string>$(xml_escape "$bundle_id")</string>"
  fi
  if [ "$with_version" -eq 1 ]; then
    echo "  <key>CFBundleShortVersionString</key><string>$(xml_escape "$version")</string>"
  fi
  if [ "$with_executable_key" -eq 1 ]; then
    echo "  <key>CFBundleExecutable</key><string>$(xml_escape "$executable")</string>"
  fi
  echo '</dict>'
  echo '</plist>'
} >"$plist"
if [ "$binary" -eq 1 ]; then
  plistutil -i "$plist" -o "$plist.bin" -f bin
  mv -f -- "$plist.bin" "$plist"
fi

if [ "$with_executable_file" -eq 1 ] && [ "$chromium" -eq 1 ]; then
  case "$owner" in self|foreign|namesake|shared) ;; *) echo "make-official-app.sh: invalid owner: $owner" >&2; exit 2 ;; esac
  case "$mischief" in ""|chatter|deep-reply|trickle|big-list|slow) ;;
    *) echo "make-official-app.sh: invalid mischief: $mischief" >&2; exit 2 ;; esac
  case "$pages" in ""|*[!0-9]*|0) echo "make-official-app.sh: invalid page count: $pages" >&2; exit 2 ;; esac
  [ -n "$page" ] || page="$here/../tests/fakes/official_app/app.html"
  page_copy="$bundle/Contents/Resources/app.html"
  cp -- "$page" "$page_copy"
  exe="$bundle/Contents/MacOS/$executable"
  {
    echo '#!/usr/bin/python3'
    sed -e "s|@RECORD_DIR@|$record_dir|" -e "s|@PAGE@|$page_copy|" -e "s|@OWNER@|$owner|" -e "s|@MISCHIEF@|$mischief|" \
      -e "s|@PAGES@|$pages|" -e "s|@FAKES_DIR@|$here/../tests/fakes|" \
      "$here/../tests/fakes/official_app/chromium_relay.py"
  } >"$exe"
  chmod 755 "$exe"
elif [ "$with_executable_file" -eq 1 ]; then
  case "$quit_delay" in ""|*[!0-9.]*) echo "make-official-app.sh: invalid quit delay: $quit_delay" >&2; exit 2 ;; esac
  exe="$bundle/Contents/MacOS/$executable"
  if [ "$elf" -eq 1 ]; then
    printf '%s\n' "$record_dir" "$bundle/Contents/Resources/instance.lock" "$single_instance" "$quit_delay" \
      >"$bundle/Contents/Resources/stand-in.conf"
    cc -O1 -o "$exe" "$here/../tests/fakes/official_app/stand_in_app.c"
  else
  {
    echo "#!$shebang"
    echo "# Stand-in of the official app's executable."
    echo "record_dir=$(sh_quote "$record_dir")"
    echo "lock=$(sh_quote "$bundle/Contents/Resources/instance.lock")"
    echo "single_instance=$single_instance"
    echo "quit_delay=$quit_delay"
    cat <<'EOF'
record() {
  mkdir -p "$record_dir"
  : >"$record_dir/.$$.tmp"
  for arg in "$@"; do
    printf '%s\n' "$arg" >>"$record_dir/.$$.tmp"
  done
  mv -f "$record_dir/.$$.tmp" "$record_dir/$$.args"
}
if [ "$single_instance" -eq 1 ]; then
  exec 9>>"$lock"
  if ! flock -n 9; then
    record "$@"  # handed over to the running instance
    exit 0
  fi
fi
child=""
# Each signal that asks it to quit is noted as <record-dir>/<pid>.term before it quits.
trap ': >>"$record_dir/$$.term"; sleep "$quit_delay"; [ -n "$child" ] && kill "$child" 2>/dev/null; exit 0' TERM INT HUP
sleep 3600 9>&- </dev/null >/dev/null 2>&1 &
child=$!
# Recorded once the trap is in place: whoever sees the record can end this process cleanly.
record "$@"
wait "$child"
EOF
  } >"$exe"
  fi
  chmod 755 "$exe"
fi

if [ "$signed" -eq 1 ]; then
  mkdir -p "$bundle/Contents/_CodeSignature"
  printf '%s\n' "$team" >"$bundle/Contents/_CodeSignature/TeamIdentifier"
fi

printf '%s\n' "$bundle"
