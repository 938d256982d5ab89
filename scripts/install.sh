#!/usr/bin/env bash
# Installs every Debian and npm package the build, the application and the tests need.
# Idempotent: packages already present are skipped by apt, and npm keeps node_modules.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PKGS=(
  # build
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev googletest
  # run time, HTTP/WebSocket, JSON (Boost pinned to 1.81: it conflicts with 1.74's -dev)
  libboost1.81-dev nlohmann-json3-dev
  # windows and pages
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # media playback in the pages (Matroska/WebM, VP8/VP9, Vorbis/Opus; H.264/AAC MP4 through libav)
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  # media
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev libswresample-dev ffmpeg
  libxcb1-dev libxcb-shm0-dev libxcb-composite0-dev libxcb-damage0-dev libxcb-randr0-dev libxcb-xfixes0-dev libxcb-sync-dev libx11-xcb-dev
  libpulse-dev
  # network and files
  libcurl4-openssl-dev libssl-dev libarchive-dev libpugixml-dev libgsf-1-dev
  libturbojpeg0-dev libpng-dev zlib1g-dev libfontconfig-dev
  libicu-dev
  # tests: X servers, audio, RTMP ingest, browsers, tools
  libxtst-dev xvfb xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils x11-utils xauth
  pulseaudio pulseaudio-utils
  nginx libnginx-mod-rtmp libnginx-mod-stream openssl python3 iproute2 curl procps
  chromium fonts-dejavu-core
  # text of the pages and native controls: CJK beside the embedded faces, colour emoji and flags
  fonts-noto-cjk fonts-noto-color-emoji
  clang libclang-rt-14-dev
  nodejs npm
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# node and npm may come from elsewhere than Debian on some machines
if command -v node >/dev/null && command -v npm >/dev/null; then
  tmp=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || tmp+=("$p"); done
  missing=("${tmp[@]+"${tmp[@]}"}")
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "[install] installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -f "$here/package.json" ]; then
  cd "$here"
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    echo "[install] npm ci"
    if [ -f package-lock.json ]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi
  fi
fi
echo "[install] done"
