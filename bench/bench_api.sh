#!/usr/bin/env bash
# Management API under load: wrk on "/api/status", the full "/api/live"
# listing and the count form of one stream, while 1000 RTMP players wait on
# 1000 names of their own (1000 registered streams) and one publisher feeds
# 500 RTMP players of bench/rtmp_load. Reports requests/s and latency p50/p99
# of each command, the number of listed streams and the players without frame
# loss over the window. Goals: status >= 20000 req/s, listing p99 < 10 ms with
# 8 connections, every player lossless.
#   bench/bench_api.sh [path to lumen_castd]   (default build/lumen_castd)
#   WAITING=1000 PLAYERS=500 CONNECTIONS=8 WRK_SECONDS=10
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$(realpath "${1:-$ROOT/build/lumen_castd}")
LOAD="$(dirname "$BIN")/bench/rtmp_load"
WAITING=${WAITING:-1000}
PLAYERS=${PLAYERS:-500}
CONN=${CONNECTIONS:-8}
WSECS=${WRK_SECONDS:-10}

for tool in wrk ffmpeg curl /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "bench_api: $tool missing (make deps), skipped"; exit 0; }
done
[ -x "$BIN" ] || { echo "bench_api: no $BIN, skipped"; exit 0; }
[ -x "$LOAD" ] || { echo "bench_api: no $LOAD, skipped"; exit 0; }

WORK=$(mktemp -d /tmp/lumen-bench-api-XXXXXX)
SERVER_PID=""
PUB_PID=""
WAIT_PID=""
PLAY_PID=""
source "$ROOT/bench/lib/common.bash"
cleanup() {
  stop_pid "$PLAY_PID"; stop_pid "$WAIT_PID"; stop_pid "$PUB_PID"; stop_pid "$SERVER_PID"
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

read -r RTMP HTTP < <(cd "$ROOT/tests/e2e" && /usr/bin/python3 - "$WORK/config.xml" <<'EOF'
import sys
import lumen
w = lumen.WorkDir()
# players waiting on a name get nothing to read: the idle limit must not drop them
with open(sys.argv[1], "w") as f:
    f.write(lumen.config_xml(w.ports).replace("<rtmp><ip></ip>", "<rtmp><ip></ip><maxidle>3600</maxidle>"))
w.cleanup()
print(w.ports["rtmp"], w.ports["http"])
EOF
)

if ! ffmpeg -nostdin -v error -f lavfi -i "testsrc=size=640x360:rate=25" \
    -f lavfi -i "sine=frequency=440:sample_rate=44100" \
    -c:v libx264 -b:v 1000k -maxrate 1000k -bufsize 2000k -g 50 -preset ultrafast -tune zerolatency \
    -pix_fmt yuv420p -c:a aac -b:a 96k -t 30 -f flv "$WORK/source.flv" >"$WORK/ffmpeg.log" 2>&1; then
  echo "bench_api: encoding the source failed, skipped"; cat "$WORK/ffmpeg.log"; exit 0
fi

(cd "$WORK" && ulimit -n "$(ulimit -Hn)" && exec "$BIN" >"$WORK/stdout.log" 2>&1) &
SERVER_PID=$!
BASE="http://127.0.0.1:$HTTP"
for _ in $(seq 1 100); do
  curl -s -o /dev/null -f "$BASE/api/status" && break
  sleep 0.1
done
curl -s -o /dev/null -f "$BASE/api/status" || { echo "bench_api: server did not answer"; exit 0; }

WINDOW=$(( WSECS * 3 + 12 ))
TOTAL=$(( WINDOW + 40 ))
timeout $((TOTAL + 10)) "$LOAD" --port "$RTMP" --app live --stream bench --publish "$WORK/source.flv" \
  --seconds "$TOTAL" >"$WORK/publisher.log" 2>&1 &
PUB_PID=$!
timeout $((TOTAL + 10)) "$LOAD" --port "$RTMP" --app live --stream wait --names 1 --players "$WAITING" \
  --threads 2 --warmup 1 --seconds "$TOTAL" >"$WORK/waiting.log" 2>&1 &
WAIT_PID=$!
sleep 3
timeout $((WINDOW + 60)) "$LOAD" --port "$RTMP" --app live --stream bench --players "$PLAYERS" --threads 4 \
  --warmup 5 --seconds "$WINDOW" --pid "$SERVER_PID" >"$WORK/players.log" 2>&1 &
PLAY_PID=$!
sleep 6

LISTED=$(curl -s "$BASE/api/live" | /usr/bin/python3 -c 'import json,sys; print(len(json.load(sys.stdin)["stream"]))' 2>/dev/null)
echo "API under load: $WAITING waiting names, $PLAYERS RTMP players of one publisher, $CONN connections, ${WSECS} s each"
echo "listed streams: ${LISTED:-?} (goal: $((WAITING + 1)))"

run_wrk() {  # label path
  local out
  out=$(wrk -t2 -c"$CONN" -d"${WSECS}s" --latency "$BASE$2" 2>&1)
  local rps p50 p99 non2xx
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  printf "%-8s req/s=%-10s p50=%-9s p99=%-9s non-2xx=%s\n" "$1" "${rps:-?}" "${p50:-?}" "${p99:-?}" "${non2xx:-0}"
}
run_wrk status /api/status
run_wrk listing /api/live
run_wrk count "/api/live?name=bench&cmd=count"

wait "$PLAY_PID" 2>/dev/null
PLAY_PID=""
line=$(tail -1 "$WORK/players.log")
/usr/bin/python3 - "$line" <<'EOF'
import sys
f = dict(x.split("=", 1) for x in sys.argv[1].split() if "=" in x)
print(f"players: {f.get('players', '?')} playing={f.get('playing', '?')} lossless={f.get('lossless', '?')} "
      f"gaps={f.get('gaps', '?')} failed={f.get('failed', '?')} frames={f.get('frames', '?')}")
EOF
kill -0 "$SERVER_PID" 2>/dev/null || echo "bench_api: server gone"
exit 0
