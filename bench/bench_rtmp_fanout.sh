#!/usr/bin/env bash
# RTMP fan-out: one ffmpeg encoder (2.5 Mbit/s H.264 + AAC, real time)
# publishes, N players of bench/rtmp_load play; the server's CPU seconds per
# delivered GB, the players without frame loss and the time to first video
# frame, on our server and on nginx with its RTMP module, loopback only.
#   bench/bench_rtmp_fanout.sh [path to lumen_castd]   (default build/lumen_castd)
#   STEPS="100 500 1000 2000" SECONDS_PER_STEP=15 LOAD_THREADS=6 LOAD_ARGS="--gap-ms 60"
#   PERF=1 [PERF_ARGS="--call-graph dwarf"]: perf record of ours over the measured window
#   at 1000 players and up, into build/perf-rtmp-N.data; SERVERS="ours nginx"
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$(realpath "${1:-$ROOT/build/lumen_castd}")
LOAD="$(dirname "$BIN")/bench/rtmp_load"
STEPS=${STEPS:-"100 500 1000 2000"}
SECS=${SECONDS_PER_STEP:-15}
THREADS=${LOAD_THREADS:-6}
MODULE=/usr/lib/nginx/modules/ngx_rtmp_module.so

for tool in ffmpeg nginx /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "bench_rtmp_fanout: $tool missing (make deps), skipped"; exit 0; }
done
[ -x "$BIN" ] || { echo "bench_rtmp_fanout: no $BIN, skipped"; exit 0; }
[ -x "$LOAD" ] || { echo "bench_rtmp_fanout: no $LOAD, skipped"; exit 0; }
HAVE_NGINX=1
[ -f "$MODULE" ] || { echo "bench_rtmp_fanout: no $MODULE (make deps), nginx skipped"; HAVE_NGINX=0; }

WORK=$(mktemp -d /tmp/lumen-bench-rtmp-XXXXXX)
SERVER_PID=""
FF_PID=""
source "$ROOT/bench/lib/common.bash"
cleanup() {
  stop_pid "$FF_PID"; FF_PID=""
  stop_pid "$SERVER_PID"; SERVER_PID=""
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

read -r OURS_PORT NGINX_PORT < <(cd "$ROOT/tests/e2e" && /usr/bin/python3 - "$WORK/config.xml" <<'EOF'
import sys
import lumen
w = lumen.WorkDir()
with open(sys.argv[1], "w") as f:
    f.write(lumen.config_xml(w.ports))
w.cleanup()
print(w.ports["rtmp"], lumen.free_port())
EOF
)

mkdir -p "$WORK/ours" "$WORK/nginx"
mv "$WORK/config.xml" "$WORK/ours/config.xml"
chmod a+rwx "$WORK/nginx"
cat > "$WORK/nginx/nginx.conf" <<EOF
load_module $MODULE;
daemon off;
master_process off;
error_log $WORK/nginx/error.log;
pid $WORK/nginx/nginx.pid;
events { worker_connections 8192; }
rtmp { server { listen 127.0.0.1:$NGINX_PORT; application live { live on; } } }
EOF

wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

start_server() {  # name
  if [ "$1" = ours ]; then
    (cd "$WORK/ours" && exec "$BIN" >"$WORK/ours/stdout.log" 2>&1) &
    SERVER_PID=$!; PORT=$OURS_PORT
  else
    (ulimit -n "$(ulimit -Hn)"; exec nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" >"$WORK/nginx/stdout.log" 2>&1) &
    SERVER_PID=$!; PORT=$NGINX_PORT
  fi
  wait_port "$PORT" || { echo "$1 did not listen"; return 1; }
  # the encoder runs longer than every step together; stopped at the end
  local total=$(( (SECS + 8) * 5 + 30 ))
  timeout "$total" ffmpeg -nostdin -v error -re -f lavfi -i "testsrc=size=1280x720:rate=25" \
    -f lavfi -i "sine=frequency=440:sample_rate=44100" \
    -c:v libx264 -b:v 2400k -maxrate 2500k -bufsize 5000k -g 50 -preset ultrafast -tune zerolatency \
    -pix_fmt yuv420p -c:a aac -b:a 96k -t "$total" -f flv "rtmp://127.0.0.1:$PORT/live/bench" \
    >"$WORK/$1-ffmpeg.log" 2>&1 &
  FF_PID=$!
  sleep 3
}

run_steps() {  # name
  local name=$1
  start_server "$name" || return 1
  for n in $STEPS; do
    local perf_pid=""
    if [ "$name" = ours ] && [ "${PERF:-0}" = 1 ] && [ "$n" -ge 1000 ] && command -v perf >/dev/null; then
      timeout $((SECS + 10)) perf record ${PERF_ARGS:--g} -D 5500 -o "$ROOT/build/perf-rtmp-$n.data" -p "$SERVER_PID" -- sleep $((SECS + 5)) \
        >/dev/null 2>&1 &
      perf_pid=$!
    fi
    local line
    line=$(timeout $((SECS + 60)) "$LOAD" --port "$PORT" --app live --stream bench --players "$n" \
      --threads "$THREADS" --warmup 5 --seconds "$SECS" --pid "$SERVER_PID" ${LOAD_ARGS:-})
    echo "$name $line"
    [ -n "$perf_pid" ] && wait "$perf_pid" 2>/dev/null
    kill -0 "$FF_PID" 2>/dev/null || { echo "$name: encoder gone"; cat "$WORK/$name-ffmpeg.log"; break; }
    sleep 2
  done
  stop_pid "$FF_PID"; FF_PID=""
  stop_pid "$SERVER_PID"; SERVER_PID=""
}

echo "RTMP fan-out of a 2.5 Mbit/s stream, $SECS s per step, players: $STEPS"
for s in ${SERVERS:-ours nginx}; do
  [ "$s" = nginx ] && [ "$HAVE_NGINX" = 0 ] && continue
  run_steps "$s"
done
exit 0
