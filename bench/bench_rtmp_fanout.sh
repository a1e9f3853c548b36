#!/usr/bin/env bash
# RTMP fan-out: bench/rtmp_load publishes a 2.5 Mbit/s H.264 + AAC file that
# ffmpeg encoded beforehand, each frame sent when its media time comes, and N
# players of bench/rtmp_load play. Reported per step, on our server and on
# nginx with its RTMP module in the same run (loopback only): the server's CPU
# seconds per delivered GB, the players without frame loss, the time to first
# video frame and the delivery delay (per player, arrival minus media time less
# that player's least; p50 and p99 over all frames of all players, video and
# audio apart), with the machine's 1-minute load beside; a table of all closes.
#   bench/bench_rtmp_fanout.sh [path to lumen_castd]   (default build/lumen_castd)
#   STEPS="100 500 1000 2000" SECONDS_PER_STEP=15 LOAD_THREADS=6 LOAD_ARGS="--gap-ms 60"
#   NICE=-10: the servers, publisher and players at that priority (root), so a
#   busy machine's other work disturbs the delay figures less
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
PUB_PID=""
source "$ROOT/bench/lib/common.bash"
cleanup() {
  stop_pid "$PUB_PID"; PUB_PID=""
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

# the source, encoded once: the same frames reach both servers
if ! ffmpeg -nostdin -v error -f lavfi -i "testsrc=size=1280x720:rate=25" \
    -f lavfi -i "sine=frequency=440:sample_rate=44100" \
    -c:v libx264 -b:v 2400k -maxrate 2500k -bufsize 5000k -g 50 -preset ultrafast -tune zerolatency \
    -pix_fmt yuv420p -c:a aac -b:a 96k -t 30 -f flv "$WORK/source.flv" >"$WORK/ffmpeg.log" 2>&1; then
  echo "bench_rtmp_fanout: encoding the source failed, skipped"; cat "$WORK/ffmpeg.log"; exit 0
fi
PRIO=()
[ -n "${NICE:-}" ] && PRIO=(nice -n "$NICE")

wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

start_server() {  # name
  if [ "$1" = ours ]; then
    (cd "$WORK/ours" && exec "${PRIO[@]}" "$BIN" >"$WORK/ours/stdout.log" 2>&1) &
    SERVER_PID=$!; PORT=$OURS_PORT
  else
    (ulimit -n "$(ulimit -Hn)"; exec "${PRIO[@]}" nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" >"$WORK/nginx/stdout.log" 2>&1) &
    SERVER_PID=$!; PORT=$NGINX_PORT
  fi
  wait_port "$PORT" || { echo "$1 did not listen"; return 1; }
  # the publisher runs longer than every step together; stopped at the end
  local total=$(( (SECS + 8) * 5 + 30 ))
  timeout $((total + 10)) "${PRIO[@]}" "$LOAD" --port "$PORT" --app live --stream bench \
    --publish "$WORK/source.flv" --seconds "$total" >"$WORK/$1-publisher.log" 2>&1 &
  PUB_PID=$!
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
    line=$(timeout $((SECS + 60)) "${PRIO[@]}" "$LOAD" --port "$PORT" --app live --stream bench --players "$n" \
      --threads "$THREADS" --warmup 5 --seconds "$SECS" --pid "$SERVER_PID" ${LOAD_ARGS:-})
    local load
    load=$(cut -d' ' -f1 /proc/loadavg)
    echo "$name $line load1=$load"
    echo "$name $line load1=$load" >>"$WORK/results"
    [ -n "$perf_pid" ] && wait "$perf_pid" 2>/dev/null
    kill -0 "$PUB_PID" 2>/dev/null || { echo "$name: publisher gone"; cat "$WORK/$name-publisher.log"; break; }
    sleep 2
  done
  stop_pid "$PUB_PID"; PUB_PID=""
  echo "$name publisher $(tail -1 "$WORK/$name-publisher.log")"
  stop_pid "$SERVER_PID"; SERVER_PID=""
}

echo "RTMP fan-out of a 2.5 Mbit/s stream, $SECS s per step, players: $STEPS"
for s in ${SERVERS:-ours nginx}; do
  [ "$s" = nginx ] && [ "$HAVE_NGINX" = 0 ] && continue
  run_steps "$s"
done
[ -f "$WORK/results" ] && /usr/bin/python3 - "$WORK/results" <<'EOF'
import sys
rows = {}
for line in open(sys.argv[1]):
    name, *kv = line.split()
    f = dict(x.split("=", 1) for x in kv if "=" in x)
    if "players" in f:
        rows.setdefault(f["players"], {})[name] = f
print("players  server  cpu_s/GB  lossless  delay p50/p99 ms  audio p50/p99 ms  load1")
for n in sorted(rows, key=int):
    for name, f in sorted(rows[n].items(), key=lambda x: x[0] != "ours"):
        print(f"{n:>7}  {name:<6}  {float(f['cpu_s_per_gb']):8.3f}  {f['lossless']:>8}  "
              f"{float(f['delay_ms_p50']):6.1f} / {float(f['delay_ms_p99']):6.1f}  "
              f"{float(f['audio_delay_ms_p50']):6.1f} / {float(f['audio_delay_ms_p99']):6.1f}  {f['load1']:>5}")
EOF
exit 0
