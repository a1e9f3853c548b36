#!/usr/bin/env bash
# Streams one "http:task" worker writes as live HLS (and DASH) before it
# falls behind: the server runs with one worker (no parallel record
# directories); K publishers replay a pre-encoded FLV (ffmpeg -c copy, little
# client CPU) and K steps up until the log shows "disk io too slow" (a
# stream's batch over the shrink limit took more than 320 ms); the worker's
# pass delay lines ("cache io delay", a pass over 480 ms) are counted too.
#   bench/bench_hls_streams.sh [path to lumen_castd]   (default build/lumen_castd)
#   STEPS="8 16 32 64 128 256" SECONDS_PER_STEP=20 BITRATE=3M
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$(realpath "${1:-$ROOT/build/lumen_castd}")
STEPS=${STEPS:-"8 16 32 64 128 256"}
SECS=${SECONDS_PER_STEP:-20}
BITRATE=${BITRATE:-3M}

command -v ffmpeg >/dev/null || { echo "bench_hls_streams: ffmpeg missing, skipped"; exit 0; }
[ -x "$BIN" ] || { echo "bench_hls_streams: no $BIN, skipped"; exit 0; }

WORK=$(mktemp -d /tmp/lumen-bench-hls-XXXXXX)
SERVER_PID=""
PUB_PIDS=()
source "$ROOT/bench/lib/common.bash"
stop_publishers() {
  for p in "${PUB_PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PUB_PIDS[@]}"; do stop_pid "$p"; done
  PUB_PIDS=()
}
cleanup() {
  stop_publishers
  stop_pid "$SERVER_PID"; SERVER_PID=""
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

PORTS=$(cd "$ROOT/tests/e2e" && /usr/bin/python3 - "$WORK/config.xml" <<'EOF'
import sys
import lumen
w = lumen.WorkDir()
cfg = lumen.config_xml(w.ports).replace("</http>", "<hlsduration>2</hlsduration></http>", 1)
with open(sys.argv[1], "w") as f:
    f.write(cfg)
w.cleanup()
print(w.ports["rtmp"], w.ports["http"])
EOF
)
read -r RTMP_PORT HTTP_PORT <<<"$PORTS"

# 10 s of 640x360 H.264 (2 s GOP) + AAC, replayed in a loop
ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=440 -t 10 \
  -c:v libx264 -preset veryfast -b:v "$BITRATE" -maxrate "$BITRATE" -bufsize "$BITRATE" -g 50 -pix_fmt yuv420p \
  -c:a aac -f flv "$WORK/clip.flv" || { echo "bench_hls_streams: clip encode failed"; exit 1; }

(cd "$WORK" && exec "$BIN" >/dev/null 2>&1) &
SERVER_PID=$!
for _ in $(seq 1 50); do grep -qs "the http server ip" "$WORK"/log/* && break; sleep 0.2; done

echo "bench_hls_streams: bitrate $BITRATE per stream, ${SECS}s per step, one http:task worker"
LAST_OK=0
for K in $STEPS; do
  while [ "${#PUB_PIDS[@]}" -lt "$K" ]; do
    i=${#PUB_PIDS[@]}
    ffmpeg -v quiet -re -stream_loop -1 -i "$WORK/clip.flv" -c copy -f flv \
      "rtmp://127.0.0.1:$RTMP_PORT/live/s$i" </dev/null >/dev/null 2>&1 &
    PUB_PIDS+=($!)
  done
  before=$(cat "$WORK"/log/* 2>/dev/null | grep -c "disk io too slow")
  dbefore=$(cat "$WORK"/log/* 2>/dev/null | grep -c "cache io delay")
  sleep "$SECS"
  after=$(cat "$WORK"/log/* 2>/dev/null | grep -c "disk io too slow")
  dafter=$(cat "$WORK"/log/* 2>/dev/null | grep -c "cache io delay")
  segs=$(find "$WORK/live" -name '*.ts' 2>/dev/null | wc -l)
  cpu=$(awk '{print $14+$15}' "/proc/$SERVER_PID/stat" 2>/dev/null)
  echo "streams=$K slow_lines=$((after - before)) pass_delay_lines=$((dafter - dbefore)) live_segments=$segs server_cpu_ticks=$cpu"
  if [ "$after" -gt "$before" ]; then
    echo "bench_hls_streams: result: \"disk io too slow\" first at $K streams; last clean step $LAST_OK streams"
    exit 0
  fi
  LAST_OK=$K
done
echo "bench_hls_streams: result: no \"disk io too slow\" up to $LAST_OK streams"
