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
  libsrtp2-dev
  libsrt-openssl-dev
  libsqlite3-dev
  libosip2-dev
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
  sqlite3
  python3-gi
  gir1.2-gst-rtsp-server-1.0
  gstreamer1.0-plugins-good
  gstreamer1.0-plugins-ugly
  gstreamer1.0-libav
  gstreamer1.0-tools
  gstreamer1.0-plugins-base
  gstreamer1.0-plugins-bad
  gstreamer1.0-rtsp
  chromium
  wrk
  nginx-light
  linux-perf
  ethtool
  srt-tools
  python3-aiortc
  python3-pylibsrtp
  janus
  socat
  sip-tester
  # the Windows build: mingw-w64 cross compilers, wine to run the programs,
  # Xvfb and ImageMagick for the dialog's screenshots, the dialog's font,
  # GoogleTest's sources, and what the libraries' own builds use
  g++-mingw-w64-x86-64-posix
  binutils-mingw-w64-x86-64
  wine
  wine64
  xvfb
  imagemagick
  fonts-wqy-microhei
  googletest
  tcl
  ninja-build
  perl
  autoconf
  automake
  libtool
)

# Tools a machine image may bring from outside Debian's archive (a newer
# Node.js with its own npm; the browser players of the end-to-end tests run
# on Debian's too): Debian's package only when the command is missing, so
# such a build is never replaced. Each entry is command:package.
COMMANDS=(
  node:nodejs
  npm:npm
  ffmpeg:ffmpeg
  ffprobe:ffmpeg
  curl:curl
  openssl:openssl
  rtmpdump:rtmpdump
  wrk:wrk
  nginx:nginx
  xmllint:libxml2-utils
  chromium:chromium
  clang:clang
  clang++:clang
  perf:linux-perf
  ethtool:ethtool
  gst-launch-1.0:gstreamer1.0-tools
  ss:iproute2
  ip:iproute2
  timeout:coreutils
  ps:procps
  socat:socat
)

missing=()
for p in "${PACKAGES[@]}"; do
  st=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$st" = "installed" ] || missing+=("$p")
done
for c in "${COMMANDS[@]}"; do
  cmd=${c%%:*}
  command -v "$cmd" >/dev/null 2>&1 || [ -x "/usr/sbin/$cmd" ] || [ -x "/sbin/$cmd" ] && continue
  p=${c#*:}
  [[ " ${missing[*]} " == *" $p "* ]] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# the WebRTC bench starts its own janus in a namespace; the package's service
# is not wanted on a build machine
if [[ " ${missing[*]} " == *" janus "* ]] && command -v systemctl >/dev/null 2>&1; then
  $SUDO systemctl disable --now janus.service >/dev/null 2>&1 || true
fi
