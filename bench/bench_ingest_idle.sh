#!/usr/bin/env bash
# What near-idle publishers cost the server: N ffmpeg publishers each send a
# 64x64 H.264 clip at 1 frame/s (-re -stream_loop -1 -c copy: little client
# CPU), first over RTSP (half interleaved TCP, half UDP), then over RTMP, one
# server for all. Reported: the server's CPU (utime+stime from /proc/PID/stat)
# as % of one core over the window, idle beforehand and with each kind of
# publisher, the RTSP/RTMP ratio, and per kind of thread the CPU seconds and
# voluntary context switches (wake-ups) in each window.
#   bench/bench_ingest_idle.sh [path to lumen_castd]   (default build/lumen_castd)
#   PUBLISHERS=50 SECONDS_PER_RUN=30 WARMUP=5 KEEP=1 (keep the work directory)
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$(realpath "${1:-$ROOT/build/lumen_castd}")
N=${PUBLISHERS:-50}
SECS=${SECONDS_PER_RUN:-30}
WARMUP=${WARMUP:-5}

for tool in ffmpeg /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "bench_ingest_idle: $tool missing (make deps), skipped"; exit 0; }
done
[ -x "$BIN" ] || { echo "bench_ingest_idle: no $BIN, skipped"; exit 0; }

WORK=$(mktemp -d /tmp/lumen-bench-ingest-XXXXXX)
SERVER_PID=""
PUB_PIDS=()
source "$ROOT/bench/lib/common.bash"
stop_publishers() {
  local p
  for p in "${PUB_PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PUB_PIDS[@]}"; do stop_pid "$p"; done
  PUB_PIDS=()
}
cleanup() {
  stop_publishers
  stop_pid "$SERVER_PID"; SERVER_PID=""
  [ -n "${KEEP:-}" ] && echo "bench_ingest_idle: kept $WORK" || rm -rf "$WORK"
}
bench_traps cleanup

# the server's ports, and a claimed range of 4 UDP ports per RTSP publisher
read -r RTMP_PORT RTSP_PORT CLIENT_BASE < <(cd "$ROOT/tests/e2e" && /usr/bin/python3 - "$WORK/config.xml" "$N" <<'EOF'
import sys
import lumen
w = lumen.WorkDir()
with open(sys.argv[1], "w") as f:
    f.write(lumen.config_xml(w.ports))
w.cleanup()
print(w.ports["rtmp"], w.ports["rtsp"], lumen.claim_rtp_range(4 * int(sys.argv[2])))
EOF
)

# a minute of tiny frames at 1 frame/s, every one a key frame
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc=size=64x64:rate=1" -t 60 -c:v libx264 -g 1 -preset ultrafast \
  -tune zerolatency -pix_fmt yuv420p "$WORK/clip.mp4" || { echo "bench_ingest_idle: clip encode failed"; exit 1; }

(ulimit -n "$(ulimit -Hn)"; cd "$WORK" && exec "$BIN" >"$WORK/stdout.log" 2>&1) &
SERVER_PID=$!
for port in "$RTMP_PORT" "$RTSP_PORT"; do
  for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
done

HZ=$(getconf CLK_TCK)
# the process's ticks, then "tid name ticks wake-ups" per thread
sample() {  # file
  awk '{print $14 + $15}' "/proc/$SERVER_PID/stat" >"$1"
  local t
  for t in /proc/"$SERVER_PID"/task/*; do
    echo "${t##*/} $(tr ' ' '_' <"$t/comm" 2>/dev/null) $(awk '{print $14 + $15}' "$t/stat" 2>/dev/null)" \
      "$(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status" 2>/dev/null)"
  done >>"$1"
}

# measures the window; prints "% of a core" and keeps the per-thread lines
measure() {  # name
  sleep "$WARMUP"
  sample "$WORK/$1.0"
  local t0 t1
  t0=$(date +%s.%N)
  sleep "$SECS"
  sample "$WORK/$1.1"
  t1=$(date +%s.%N)
  awk -v hz="$HZ" -v t0="$t0" -v t1="$t1" -v c0="$(head -1 "$WORK/$1.0")" -v c1="$(head -1 "$WORK/$1.1")" \
    'BEGIN { printf "%.2f\n", 100 * (c1 - c0) / hz / (t1 - t0) }' >"$WORK/$1.pct"
  # threads alive over the whole window, summed by kind (numbers taken off the names)
  join <(tail -n +2 "$WORK/$1.0" | sort) <(tail -n +2 "$WORK/$1.1" | sort) |
    awk -v hz="$HZ" '$2 == $5 { k = $2; gsub(/[0-9.]+$/, "", k); c[k] += ($6 - $3) / hz; w[k] += $7 - $4; n[k]++ }
      END { for (k in c) printf "  %-16s threads=%-3d cpu_s=%-6.2f wakeups=%d\n", k, n[k], c[k], w[k] }' |
    sort -t= -k3 -gr >"$WORK/$1.threads"
}

alive() {
  local p up=0
  for p in "${PUB_PIDS[@]}"; do kill -0 "$p" 2>/dev/null && up=$((up + 1)); done
  echo "$up"
}

echo "near-idle publishers: $N of a 64x64 H.264 stream at 1 frame/s, ${SECS}s measured after ${WARMUP}s"
measure idle

for i in $(seq 0 $((N - 1))); do
  if [ $((i % 2)) = 0 ]; then
    ports=(-rtsp_transport tcp)
  else
    base=$((CLIENT_BASE + 4 * i))
    ports=(-rtsp_transport udp -min_port "$base" -max_port $((base + 3)))
  fi
  ffmpeg -nostdin -v error -re -stream_loop -1 -i "$WORK/clip.mp4" -c copy -f rtsp "${ports[@]}" \
    "rtsp://127.0.0.1:$RTSP_PORT/live/r$i" >"$WORK/rtsp-$i.log" 2>&1 &
  PUB_PIDS+=($!)
done
measure rtsp
RTSP_UP=$(alive)
stop_publishers
sleep 2

for i in $(seq 0 $((N - 1))); do
  ffmpeg -nostdin -v error -re -stream_loop -1 -i "$WORK/clip.mp4" -c copy -f flv \
    "rtmp://127.0.0.1:$RTMP_PORT/live/m$i" >"$WORK/rtmp-$i.log" 2>&1 &
  PUB_PIDS+=($!)
done
measure rtmp
RTMP_UP=$(alive)
stop_publishers

IDLE=$(cat "$WORK/idle.pct") RTSP=$(cat "$WORK/rtsp.pct") RTMP=$(cat "$WORK/rtmp.pct")
echo "idle server:            cpu_pct=$IDLE"
cat "$WORK/idle.threads"
echo "$N RTSP publishers:     cpu_pct=$RTSP publishing=$RTSP_UP"
cat "$WORK/rtsp.threads"
echo "$N RTMP publishers:     cpu_pct=$RTMP publishing=$RTMP_UP"
cat "$WORK/rtmp.threads"
awk -v a="$RTSP" -v b="$RTMP" 'BEGIN { printf "rtsp_over_rtmp=%.2f\n", (b > 0 ? a / b : -1) }'
exit 0
