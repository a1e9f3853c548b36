#!/usr/bin/env bash
# Room show fan-out: one aiortc publisher of a 2.5 Mbit/s 320x240 VP8 WebM
# and WATCHERS aiortc watchers in PROCS processes for SHOW_SECONDS; reports the
# server's CPU per relayed megabyte and each watcher's share of the
# publisher's packets (bench/room_shows_load.py).
#   bench/bench_room_shows.sh [path to lumen_castd]   WATCHERS=50 PROCS=25 SHOW_SECONDS=30
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$(realpath "${1:-$ROOT/build/lumen_castd}")
[ -x "$BIN" ] || { echo "bench_room_shows: no $BIN, skipped"; exit 0; }
/usr/bin/python3 -c "import aiortc" 2>/dev/null || { echo "bench_room_shows: no python3-aiortc, skipped"; exit 0; }
command -v ffmpeg >/dev/null || { echo "bench_room_shows: no ffmpeg, skipped"; exit 0; }
exec /usr/bin/python3 "$ROOT/bench/room_shows_load.py" "$BIN"
