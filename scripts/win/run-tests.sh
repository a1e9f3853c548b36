#!/usr/bin/env bash
# Runs the Windows tests of a cross-build directory under wine: a fresh
# prefix per run (BUILD_WIN/wine), one wine server kept up while the test
# programs start and stop, stopped afterwards whatever the outcome. The whole
# run shares one X display (Xvfb when none is given): the server and the
# services it keeps belong to one display, and a window test on another
# one finds no window.
#   scripts/win/run-tests.sh BUILD_WIN [ctest options...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" bash "$0" "$@"
fi
build=$(cd "${1:?build directory}" && pwd)
shift
export WINEPREFIX=$build/wine
export WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
# every test of the run claims its ports in one place, so two tests never
# pick the same one
export LUMEN_PORT_DIR=${LUMEN_PORT_DIR:-$build/e2e-ports}
bash "$here/wine-prefix.sh" --fresh "$WINEPREFIX"
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
# the first program of a session starts wine's services, which keep its
# output open as long as the server lives: start them here, on /dev/null,
# so ctest sees each test's output end with its program
wine cmd /c exit </dev/null >/dev/null 2>&1
cd "$build"
ctest -L win --output-on-failure "$@"
