#!/usr/bin/env bash
# Creates a wine prefix (64-bit) for the Windows tests, with WenQuanYi Micro
# Hei standing in for the dialog's font 微软雅黑. Concurrent callers wait for
# the first one; an existing prefix is kept unless --fresh is given.
#   scripts/win/wine-prefix.sh [--fresh] PREFIX
set -euo pipefail
fresh=0
[ "${1:-}" = --fresh ] && { fresh=1; shift; }
prefix=${1:?wine prefix directory}
mkdir -p "$(dirname "$prefix")"
prefix=$(cd "$(dirname "$prefix")" && pwd)/$(basename "$prefix")
export WINEPREFIX=$prefix WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
export LC_ALL=C.UTF-8

exec 9>"$prefix.lock"
flock 9
if [ $fresh = 1 ]; then
  wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
fi
[ -f "$prefix/.lumen-ready" ] && exit 0
rm -rf "$prefix"
wineboot -i >/dev/null 2>&1
font="WenQuanYi Micro Hei"
for name in "微软雅黑" "Microsoft YaHei" "Microsoft YaHei UI"; do
  wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$name" /t REG_SZ /d "$font" /f >/dev/null 2>&1
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes' /v "$name" /t REG_SZ /d "$font" /f >/dev/null 2>&1
done
wineserver -w
touch "$prefix/.lumen-ready"
