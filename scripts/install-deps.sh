#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; only missing ones,
# so it is cheap to run before every build.
set -euo pipefail

PACKAGES=(
  # build (one package a line, so parallel additions merge cleanly)
  build-essential
  cmake
  pkg-config
  clang
  libclang-rt-14-dev
  libtsan2
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  libssl-dev
  libpugixml-dev
  libjsoncpp-dev
  # tests
  python3
  ffmpeg
  libxml2-utils
  rtmpdump
  iproute2
  coreutils
  libc-bin
  procps
  openssl
  nginx
  libnginx-mod-rtmp
  curl
  python3-websockets
  python3-gi
  gir1.2-gst-rtsp-server-1.0
  gstreamer1.0-plugins-good
  gstreamer1.0-plugins-ugly
  gstreamer1.0-libav
  gstreamer1.0-tools
  gstreamer1.0-plugins-base
  gstreamer1.0-plugins-bad
  chromium
  wrk
  nginx-light
  linux-perf
)

missing=()
for p in "${PACKAGES[@]}"; do
  st=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$st" = "installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
