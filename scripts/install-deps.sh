#!/usr/bin/env bash
# Installs every Debian package that building and testing Tessaly needs. Idempotent; quiet when all is there.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config ninja-build
  libcurl4-openssl-dev nlohmann-json3-dev libpcre2-dev libidn2-dev libtomlplusplus-dev libssl-dev libsodium-dev
  libzip-dev libboost1.81-dev libqrcodegencpp-dev libplist-dev libhowardhinnant-date-dev libfmt-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev
  googletest libgmock-dev libgtest-dev libcpp-httplib-dev
  procps lsof strace hyperfine libplist-utils libxtst-dev xdotool xclip imagemagick fonts-noto-cjk fonts-wqy-microhei xdg-utils xdg-user-dirs xvfb xauth
  nodejs chromium unzip zbar-tools librsvg2-bin minisign openssl python3 clang-format-14
)
# scripts/fuzz.sh alone needs clang with the libFuzzer and sanitizer runtimes.
if [ "${1:-}" = "--fuzz" ]; then PACKAGES+=(clang-14 libclang-rt-14-dev); fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
