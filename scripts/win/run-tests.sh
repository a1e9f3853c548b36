#!/usr/bin/env bash
# Runs the Windows tests of a cross-build directory under wine: a fresh
# prefix per run (BUILD_WIN/wine), one wine server kept up while the test
# programs start and stop, stopped afterwards whatever the outcome.
#   scripts/win/run-tests.sh BUILD_WIN [ctest options...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build directory}" && pwd)
shift
export WINEPREFIX=$build/wine
export WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
bash "$here/wine-prefix.sh" --fresh "$WINEPREFIX"
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
cd "$build"
ctest -L win --output-on-failure "$@"
