#!/usr/bin/env bash
# What a slow management centre costs the HLS writer: the centre client runs
# on the same "http:task" worker as the HLS work. 20 publishers replay a clip
# written as live HLS with 1 s segments, in three cases: no centre, a stub
# centre answering every request after 2.5 s, and one that accepts and never
# answers. Per case: the longest gap between two updates of any playlist, and
# the centre requests per minute. Goal: the slow and silent cases stay within
# the exchange bound (6 s) plus one segment of the no-centre figure.
#   bench/bench_center_hls.sh [path to lumen_castd]   (default build/lumen_castd)
#   STREAMS=20 SECONDS_PER_CASE=40
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$(realpath "${1:-$ROOT/build/lumen_castd}")
STREAMS=${STREAMS:-20}
SECS=${SECONDS_PER_CASE:-40}
PY=/usr/bin/python3

command -v ffmpeg >/dev/null || { echo "bench_center_hls: ffmpeg missing, skipped"; exit 0; }
[ -x "$BIN" ] || { echo "bench_center_hls: no $BIN, skipped"; exit 0; }

WORK=$(mktemp -d /tmp/lumen-bench-center-XXXXXX)
SERVER_PID=""
STUB_PID=""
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
  stop_pid "$STUB_PID"; STUB_PID=""
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# 10 s of 640x360 H.264 (1 s GOP) + AAC, replayed in a loop
ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=440 -t 10 \
  -c:v libx264 -preset veryfast -b:v 1M -g 25 -pix_fmt yuv420p -c:a aac -f flv "$WORK/clip.flv" \
  || { echo "bench_center_hls: clip encode failed"; exit 1; }

echo "bench_center_hls: $STREAMS HLS streams, 1 s segments, ${SECS}s per case"
for CASE in none slow silent; do
  DIR="$WORK/$CASE"
  mkdir -p "$DIR"
  PORTS=$(cd "$ROOT/tests/e2e" && $PY - "$DIR/config.xml" "$CASE" <<'EOF'
import sys
import lumen
w = lumen.WorkDir()
stub = lumen.free_port()
centre = ""
if sys.argv[2] != "none":
    centre = (f"<center><id>bench</id><reconnect>4</reconnect><heartbeat>4</heartbeat>"
              f"<url>http://127.0.0.1:{stub}</url><rtmp>127.0.0.1:{w.ports['rtmp']}</rtmp>"
              f"<http>http://127.0.0.1:{w.ports['http']}</http></center>")
cfg = lumen.config_xml(w.ports, extra=centre).replace("</http>", "<hlsduration>1</hlsduration></http>", 1)
with open(sys.argv[1], "w") as f:
    f.write(cfg)
w.cleanup()
lumen.release_port(stub)
print(w.ports["rtmp"], w.ports["http"], stub)
EOF
)
  read -r RTMP_PORT HTTP_PORT STUB_PORT <<<"$PORTS"
  if [ "$CASE" != none ]; then
    if [ "$CASE" = slow ]; then MODE=inner; DELAY=2.5; else MODE=silent; DELAY=0; fi
    $PY "$ROOT/tests/e2e/center_stub.py" "$STUB_PORT" "$MODE" "$DELAY" >"$DIR/stub.log" 2>&1 &
    STUB_PID=$!
  fi
  (cd "$DIR" && exec "$BIN" >/dev/null 2>&1) &
  SERVER_PID=$!
  for _ in $(seq 1 50); do grep -qs "the http server ip" "$DIR"/log/* && break; sleep 0.2; done
  for i in $(seq 0 $((STREAMS - 1))); do
    ffmpeg -v quiet -re -stream_loop -1 -i "$WORK/clip.flv" -c copy -f flv \
      "rtmp://127.0.0.1:$RTMP_PORT/live/s$i" </dev/null >/dev/null 2>&1 &
    PUB_PIDS+=($!)
  done
  sleep 5  # the first segments
  RESULT=$($PY - "$DIR" "$SECS" "$STUB_PORT" "$CASE" <<'EOF'
import os, sys, time, socket
root, secs, case = sys.argv[1], float(sys.argv[2]), sys.argv[4]
last, worst, seen = {}, 0.0, set()
end = time.time() + secs
while time.time() < end:
    now = time.time()
    for d, _, files in os.walk(os.path.join(root, "live")):
        for f in files:
            if f != "live.m3u8":  # the live playlist, not its temporary copy
                continue
            p = os.path.join(d, f)
            try:
                m = os.stat(p).st_mtime
            except OSError:
                continue
            if p in last and m != last[p][0]:
                worst = max(worst, now - last[p][1])
                last[p] = (m, now)
            elif p not in last:
                last[p] = (m, now)
            seen.add(p)
    time.sleep(0.05)
# a playlist that stopped updating counts with its age
now = time.time()
for p, (m, t) in last.items():
    worst = max(worst, now - t)
print(f"{worst:.2f} {len(seen)}")
EOF
)
  read -r GAP LISTS <<<"$RESULT"
  stop_publishers
  stop_pid "$SERVER_PID"; SERVER_PID=""
  stop_pid "$STUB_PID"; STUB_PID=""
  RATE=$(grep -o 'per_minute [0-9.]*' "$DIR/stub.log" 2>/dev/null | tail -1 | awk '{print $2}')
  echo "case=$CASE playlists=$LISTS longest_playlist_gap_s=$GAP centre_requests_per_minute=${RATE:-0}"
done
