#!/usr/bin/env bash
# Installs every system and npm dependency the project needs; safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  # build and tests
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # core libraries
  nlohmann-json3-dev libcurl4-openssl-dev libicu-dev libasio-dev libcpp-httplib-dev
  libavformat-dev libavcodec-dev libavutil-dev
  libpulse-dev libsecret-1-dev libglib2.0-dev
  # services the tests start
  pulseaudio pulseaudio-utils dbus gnome-keyring libglib2.0-bin libsecret-tools
  # the window: web engine, media for the page, embedded assets
  libwebkit2gtk-4.1-dev libbrotli-dev libssl-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  # the window under test: virtual display, WebDriver, screenshots
  xvfb xauth imagemagick webkit2gtk-driver python3-selenium
  # pointer and keys for the native dialog and drag-and-drop under Xvfb; window properties
  xdotool x11-utils
  # test data, and building the speaker model from real voices
  espeak-ng sox ffmpeg flite festival festvox-czech-krb festvox-czech-ph
  python3-onnx python3-numpy
)

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done

# Node.js and npm may come from elsewhere than Debian; install Debian's only when absent.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# apt can be locked for a moment by another process: try a few times.
apt_retry() {
  local i
  for i in 1 2 3 4 5; do
    as_root env DEBIAN_FRONTEND=noninteractive "$@" && return 0
    sleep 5
  done
  return 1
}

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  apt_retry apt-get update -q
  apt_retry apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# npm packages are pinned in each package-lock.json (the native runtime's at the
# top, the page's in frontend/); reinstall only where the lock changed.
for dir in . frontend; do
  [ -f "$dir/package-lock.json" ] || continue
  stamp=$dir/node_modules/.lock-stamp
  if [ ! -f "$stamp" ] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$dir/package-lock.json" "$stamp"
  fi
done
