#!/usr/bin/env bash
# RTSP fan-out of a hub stream: ffmpeg loops a 2.5 Mbit/s 720p30 H.264 + AAC
# file into our server over RTMP (-re -stream_loop -1 -c copy -f flv), and N
# TCP players of bench/rtsp_load play it over RTSP; in the same run and on the
# same server N players of bench/rtmp_load play it over RTMP, and
# gst-rtsp-server serves the same file (one shared media, TCP, video only) to
# N players of bench/rtsp_load. Reported per step (loopback only): the
# server's CPU seconds per delivered GB, the players without a sequence gap
# (RTSP) or frame loss (RTMP), the time to the first key frame (RTSP), with
# the machine's 1-minute load beside.
#   bench/bench_rtsp_fanout.sh [path to lumen_castd]   (default build/lumen_castd)
#   STEPS="100 500 1000 2000" SECONDS_PER_STEP=15 LOAD_THREADS=6
#   SERVERS="rtsp rtmp gst"   PERF=1: perf record of ours at 1000 players and up
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$(realpath "${1:-$ROOT/build/lumen_castd}")
RTSP_LOAD="$(dirname "$BIN")/bench/rtsp_load"
RTMP_LOAD="$(dirname "$BIN")/bench/rtmp_load"
STEPS=${STEPS:-"100 500 1000 2000"}
SECS=${SECONDS_PER_STEP:-15}
THREADS=${LOAD_THREADS:-6}
WARMUP=5

for tool in ffmpeg /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "bench_rtsp_fanout: $tool missing (make deps), skipped"; exit 0; }
done
[ -x "$BIN" ] || { echo "bench_rtsp_fanout: no $BIN, skipped"; exit 0; }
[ -x "$RTSP_LOAD" ] || { echo "bench_rtsp_fanout: no $RTSP_LOAD, skipped"; exit 0; }
HAVE_GST=1
/usr/bin/python3 -c 'import gi; gi.require_version("GstRtspServer", "1.0")' 2>/dev/null ||
  { echo "bench_rtsp_fanout: no gst-rtsp-server for python3 (make deps), gst skipped"; HAVE_GST=0; }

WORK=$(mktemp -d /tmp/lumen-bench-rtsp-XXXXXX)
SERVER_PID=""
PUB_PID=""
GST_PID=""
source "$ROOT/bench/lib/common.bash"
cleanup() {
  stop_pid "$PUB_PID"; PUB_PID=""
  stop_pid "$GST_PID"; GST_PID=""
  stop_pid "$SERVER_PID"; SERVER_PID=""
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

read -r RTMP_PORT RTSP_PORT GST_PORT < <(cd "$ROOT/tests/e2e" && /usr/bin/python3 - "$WORK/config.xml" <<'EOF'
import sys
import lumen
w = lumen.WorkDir()
with open(sys.argv[1], "w") as f:
    f.write(lumen.config_xml(w.ports))
w.cleanup()
print(w.ports["rtmp"], w.ports["rtsp"], lumen.free_port())
EOF
)
mkdir -p "$WORK/ours"
mv "$WORK/config.xml" "$WORK/ours/config.xml"

# the source, encoded once: the same frames reach every server
if ! ffmpeg -nostdin -v error -f lavfi -i "testsrc=size=1280x720:rate=30" \
    -f lavfi -i "sine=frequency=440:sample_rate=44100" \
    -c:v libx264 -b:v 2400k -maxrate 2500k -bufsize 5000k -g 60 -bf 0 -preset ultrafast -tune zerolatency \
    -pix_fmt yuv420p -c:a aac -b:a 96k -t $((SECS + WARMUP + 20)) -movflags +faststart \
    "$WORK/f.mp4" >"$WORK/ffmpeg.log" 2>&1; then
  echo "bench_rtsp_fanout: encoding the source failed, skipped"; cat "$WORK/ffmpeg.log"; exit 0
fi

wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

record() {  # name line
  local load
  load=$(cut -d' ' -f1 /proc/loadavg)
  echo "$1 $2 load1=$load"
  echo "$1 $2 load1=$load" >>"$WORK/results"
}

run_ours() {
  (cd "$WORK/ours" && exec "$BIN" >"$WORK/ours/stdout.log" 2>&1) &
  SERVER_PID=$!
  wait_port "$RTMP_PORT" && wait_port "$RTSP_PORT" || { echo "ours did not listen"; return 1; }
  ffmpeg -nostdin -v error -re -stream_loop -1 -i "$WORK/f.mp4" -c copy -f flv \
    "rtmp://127.0.0.1:$RTMP_PORT/live/bench" >"$WORK/publisher.log" 2>&1 &
  PUB_PID=$!
  sleep 3
  for n in $STEPS; do
    for kind in ${SERVERS:-rtsp rtmp}; do
      local line perf_pid=""
      case $kind in
      rtsp)
        if [ "${PERF:-0}" = 1 ] && [ "$n" -ge 1000 ] && command -v perf >/dev/null; then
          timeout $((SECS + 10)) perf record -g -D 5500 -o "$ROOT/build/perf-rtsp-$n.data" -p "$SERVER_PID" \
            -- sleep $((SECS + 5)) >/dev/null 2>&1 &
          perf_pid=$!
        fi
        line=$(timeout $((SECS + 60)) "$RTSP_LOAD" --port "$RTSP_PORT" --path /live/bench --players "$n" \
          --threads "$THREADS" --warmup "$WARMUP" --seconds "$SECS" --pid "$SERVER_PID")
        record ours-rtsp "$line"
        [ -n "$perf_pid" ] && wait "$perf_pid" 2>/dev/null
        ;;
      rtmp)
        [ -x "$RTMP_LOAD" ] || continue
        line=$(timeout $((SECS + 60)) "$RTMP_LOAD" --port "$RTMP_PORT" --app live --stream bench --players "$n" \
          --threads "$THREADS" --warmup "$WARMUP" --seconds "$SECS" --pid "$SERVER_PID")
        record ours-rtmp "$line"
        ;;
      esac
      kill -0 "$PUB_PID" 2>/dev/null || { echo "publisher gone"; cat "$WORK/publisher.log"; break 2; }
      sleep 2
    done
  done
  stop_pid "$PUB_PID"; PUB_PID=""
  stop_pid "$SERVER_PID"; SERVER_PID=""
}

# A fresh server per step: its file source plays once, from the first PLAY.
run_gst() {
  for n in $STEPS; do
    /usr/bin/python3 "$ROOT/tests/e2e/gst_rtsp_server.py" --port "$GST_PORT" --mount /live/bench \
      --launch "( filesrc location=$WORK/f.mp4 ! qtdemux ! h264parse ! rtph264pay name=pay0 pt=96 )" \
      >"$WORK/gst.log" 2>&1 &
    GST_PID=$!
    wait_port "$GST_PORT" || { echo "gst-rtsp-server did not listen"; cat "$WORK/gst.log"; return 1; }
    local line
    line=$(timeout $((SECS + 60)) "$RTSP_LOAD" --port "$GST_PORT" --path /live/bench --players "$n" \
      --threads "$THREADS" --warmup "$WARMUP" --seconds "$SECS" --pid "$GST_PID")
    record gst-rtsp "$line"
    stop_pid "$GST_PID"; GST_PID=""
    sleep 2
  done
}

echo "RTSP fan-out of a 2.5 Mbit/s 720p30 stream, $SECS s per step, players: $STEPS"
run_ours
[ "$HAVE_GST" = 1 ] && [[ " ${SERVERS:-rtsp rtmp gst} " == *" gst "* ]] && run_gst
[ -f "$WORK/results" ] && /usr/bin/python3 - "$WORK/results" <<'EOF'
import sys
rows = {}
for line in open(sys.argv[1]):
    name, *kv = line.split()
    f = dict(x.split("=", 1) for x in kv if "=" in x)
    if "players" in f:
        rows.setdefault(int(f["players"]), {})[name] = f
order = {"ours-rtsp": 0, "ours-rtmp": 1, "gst-rtsp": 2}
print("players  server     cpu_s/GB  clean/playing  first key p50/p95 ms  mbit/player  load1")
for n in sorted(rows):
    for name, f in sorted(rows[n].items(), key=lambda x: order.get(x[0], 9)):
        clean = f.get("lossless", "?")
        playing = f.get("playing", f.get("players", "?"))
        key = f"{float(f['ttfk_ms_p50']):6.0f} / {float(f['ttfk_ms_p95']):6.0f}" if "ttfk_ms_p50" in f else "      -"
        mbit = f.get("mbit_per_player", "-")
        print(f"{n:>7}  {name:<9}  {float(f['cpu_s_per_gb']):8.3f}  {clean:>6}/{playing:<6}  {key:>20}  "
              f"{mbit:>11}  {f['load1']:>5}")
EOF
exit 0
