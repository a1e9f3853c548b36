#!/usr/bin/env bash
# Runs a Windows program under wine in the wine prefix of the build directory
# it belongs to (the nearest directory above the program or the working
# directory with a CMakeCache.txt, then its wine/), creating that prefix on
# first use. The program's exit status is passed through.
#   scripts/win/wine-run.sh PROGRAM.exe [ARGS...]
set -u
here=$(cd "$(dirname "$0")" && pwd)
find_build() {
  local d=$1
  while [ -n "$d" ] && [ "$d" != / ]; do
    [ -f "$d/CMakeCache.txt" ] && { echo "$d"; return 0; }
    d=$(dirname "$d")
  done
  return 1
}
if [ -z "${LUMEN_WINEPREFIX:-}" ]; then
  prog=${1:?program}
  b=$(find_build "$(cd "$(dirname "$prog")" 2>/dev/null && pwd)") || b=$(find_build "$PWD") || {
    echo "wine-run: no build directory above $prog or $PWD" >&2; exit 125; }
  LUMEN_WINEPREFIX=$b/wine
fi
export WINEPREFIX=$LUMEN_WINEPREFIX
export WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
[ -f "$WINEPREFIX/.lumen-ready" ] || bash "$here/wine-prefix.sh" "$WINEPREFIX" || exit 125
exec wine "$@"
