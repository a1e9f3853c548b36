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

exec 9>"$prefix.lock"
flock 9
if [ $fresh = 1 ]; then
  wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
fi
[ -f "$prefix/.lumen-ready" ] && exit 0
rm -rf "$prefix"
wineboot -i >/dev/null 2>&1
# a UTF-16 registry file: the font names pass no command line, so no
# locale of ours leaks into the prefix
reg=$(mktemp)
trap 'rm -f "$reg"' EXIT
{
  printf 'Windows Registry Editor Version 5.00\r\n'
  for key in 'HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements' \
    'HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes'; do
    printf '\r\n[%s]\r\n' "$key"
    for name in "微软雅黑" "Microsoft YaHei" "Microsoft YaHei UI"; do
      printf '"%s"="WenQuanYi Micro Hei"\r\n' "$name"
    done
  done
} | iconv -f UTF-8 -t UTF-16 >"$reg"
wine regedit /S "$(winepath -w "$reg")" >/dev/null 2>&1
wineserver -w
touch "$prefix/.lumen-ready"
