#!/usr/bin/env bash
# The completion-port echo under wine beside a blocking Winsock echo of ours
# (bench/iocp_echo_win.cpp), driven by Linux-side clients. Needs the Windows
# build (make test-win makes it); without it the benchmark is skipped.
#   bench/bench_iocp_win.sh [ignored] -- WINBUILD (default build-win), BENCH_SECONDS
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
winbuild=${WINBUILD:-$root/build-win}
exe=$winbuild/bench/iocp_echo_win.exe
if [ ! -f "$exe" ]; then
  echo "iocp echo: skipped, no $exe (make test-win builds it)"
  exit 0
fi
exec timeout 600 /usr/bin/python3 "$root/tests/net/win_peer.py" "$root/scripts/win/wine-run.sh" "$exe" "${BENCH_SECONDS:-5}"
