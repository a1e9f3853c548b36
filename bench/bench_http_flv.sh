#!/usr/bin/env bash
# HTTP-FLV fan-out: one ffmpeg encoder (2.5 Mbit/s H.264 + AAC, real time)
# publishes over RTMP, N HTTP-FLV players of bench/rtmp_load (--http 1) play;
# the server's CPU seconds per delivered GB, the players without frame loss
# and the time to first video frame, loopback only.
#   bench/bench_http_flv.sh [path to lumen_castd]   (default build/lumen_castd)
#   STEPS="100 500 1000 2000" SECONDS_PER_STEP=15 LOAD_THREADS=6 LOAD_ARGS="--gap-ms 60"
#   FLVBLOCK=KiB: the players' send-queue limit (the server's default when unset)
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$(realpath "${1:-$ROOT/build/lumen_castd}")
LOAD="$(dirname "$BIN")/bench/rtmp_load"
STEPS=${STEPS:-"100 500 1000 2000"}
SECS=${SECONDS_PER_STEP:-15}
THREADS=${LOAD_THREADS:-6}

for tool in ffmpeg /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "bench_http_flv: $tool missing (make deps), skipped"; exit 0; }
done
[ -x "$BIN" ] || { echo "bench_http_flv: no $BIN, skipped"; exit 0; }
[ -x "$LOAD" ] || { echo "bench_http_flv: no $LOAD, skipped"; exit 0; }

WORK=$(mktemp -d /tmp/lumen-bench-flv-XXXXXX)
SERVER_PID=""
FF_PID=""
source "$ROOT/bench/lib/common.bash"
cleanup() {
  stop_pid "$FF_PID"; FF_PID=""
  stop_pid "$SERVER_PID"; SERVER_PID=""
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

read -r RTMP_PORT HTTP_PORT < <(cd "$ROOT/tests/e2e" && /usr/bin/python3 - "$WORK/config.xml" "${FLVBLOCK:-}" <<'EOF2'
import sys
import lumen
w = lumen.WorkDir()
extra = f"<http><flvblock>{sys.argv[2]}</flvblock></http>" if sys.argv[2] else ""
text = lumen.config_xml(w.ports)
if extra:
    # the first http section is the one read: the limit goes into it
    text = text.replace("<http><ip></ip>", f"<http><flvblock>{sys.argv[2]}</flvblock><ip></ip>", 1)
with open(sys.argv[1], "w") as f:
    f.write(text)
w.cleanup()
print(w.ports["rtmp"], w.ports["http"])
EOF2
)

wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

(cd "$WORK" && exec "$BIN" >"$WORK/stdout.log" 2>&1) &
SERVER_PID=$!
wait_port "$RTMP_PORT" && wait_port "$HTTP_PORT" || { echo "bench_http_flv: server did not listen"; exit 0; }
total=$(( (SECS + 8) * 5 + 30 ))
timeout "$total" ffmpeg -nostdin -v error -re -f lavfi -i "testsrc=size=1280x720:rate=25" \
  -f lavfi -i "sine=frequency=440:sample_rate=44100" \
  -c:v libx264 -b:v 2400k -maxrate 2500k -bufsize 5000k -g 50 -preset ultrafast -tune zerolatency \
  -pix_fmt yuv420p -c:a aac -b:a 96k -t "$total" -f flv "rtmp://127.0.0.1:$RTMP_PORT/live/bench" \
  >"$WORK/ffmpeg.log" 2>&1 &
FF_PID=$!
sleep 3

echo "HTTP-FLV fan-out of a 2.5 Mbit/s stream, $SECS s per step, players: $STEPS"
for n in $STEPS; do
  line=$(timeout $((SECS + 60)) "$LOAD" --http 1 --port "$HTTP_PORT" --app live --stream bench --players "$n" \
    --threads "$THREADS" --warmup 5 --seconds "$SECS" --pid "$SERVER_PID" ${LOAD_ARGS:-})
  echo "http-flv $line"
  kill -0 "$FF_PID" 2>/dev/null || { echo "bench_http_flv: encoder gone"; cat "$WORK/ffmpeg.log"; break; }
  sleep 2
done
exit 0
