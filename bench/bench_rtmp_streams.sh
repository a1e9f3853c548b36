#!/usr/bin/env bash
# Many streams: K publishers each replay a 2.5 Mbit/s H.264 + AAC clip (the
# fan-out bench's stream, pre-encoded, ffmpeg -c copy: little client CPU)
# and N players of bench/rtmp_load play each stream. Reports the server's
# CPU seconds per delivered GB and the CPU time of every "swap:out" worker
# over the measured window, so the spread of the streams over the workers
# shows (each stream's fan-out task is served by one worker).
#   bench/bench_rtmp_streams.sh [path to lumen_castd]   (default build/lumen_castd)
#   STREAMS=16 PLAYERS_PER_STREAM=125 SECONDS_PER_RUN=20 WARMUP=8 LOAD_THREADS=1 (per stream)
#   KEEP=1 (keep the work directory). STREAMS=1 PLAYERS_PER_STREAM=2000 LOAD_THREADS=6
#   is the fan-out bench's largest step, for comparison.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$(realpath "${1:-$ROOT/build/lumen_castd}")
LOAD="$(dirname "$BIN")/bench/rtmp_load"
STREAMS=${STREAMS:-16}
PER=${PLAYERS_PER_STREAM:-125}
SECS=${SECONDS_PER_RUN:-20}
WARMUP=${WARMUP:-8}
LTHREADS=${LOAD_THREADS:-1}

for tool in ffmpeg /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "bench_rtmp_streams: $tool missing (make deps), skipped"; exit 0; }
done
[ -x "$BIN" ] || { echo "bench_rtmp_streams: no $BIN, skipped"; exit 0; }
[ -x "$LOAD" ] || { echo "bench_rtmp_streams: no $LOAD, skipped"; exit 0; }

WORK=$(mktemp -d /tmp/lumen-bench-streams-XXXXXX)
SERVER_PID=""
PUB_PIDS=()
LOAD_PIDS=()
source "$ROOT/bench/lib/common.bash"
cleanup() {
  for p in "${LOAD_PIDS[@]}" "${PUB_PIDS[@]}"; do stop_pid "$p"; done
  LOAD_PIDS=(); PUB_PIDS=()
  stop_pid "$SERVER_PID"; SERVER_PID=""
  [ -n "${KEEP:-}" ] && echo "bench_rtmp_streams: kept $WORK" || rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

PORT=$(cd "$ROOT/tests/e2e" && /usr/bin/python3 - "$WORK/config.xml" <<'EOF'
import sys
import lumen
w = lumen.WorkDir()
with open(sys.argv[1], "w") as f:
    f.write(lumen.config_xml(w.ports))
w.cleanup()
print(w.ports["rtmp"])
EOF
)

# 10 s of the fan-out bench's stream, replayed in a loop
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc=size=1280x720:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=44100" \
  -t 10 -c:v libx264 -b:v 2400k -maxrate 2500k -bufsize 5000k -g 50 -preset ultrafast -tune zerolatency \
  -pix_fmt yuv420p -c:a aac -b:a 96k -f flv "$WORK/clip.flv" || { echo "bench_rtmp_streams: clip encode failed"; exit 1; }

(ulimit -n "$(ulimit -Hn)"; cd "$WORK" && exec "$BIN" >"$WORK/stdout.log" 2>&1) &
SERVER_PID=$!
for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break; sleep 0.1; done

for i in $(seq 0 $((STREAMS - 1))); do
  ffmpeg -nostdin -v error -re -stream_loop -1 -i "$WORK/clip.flv" -c copy -f flv \
    "rtmp://127.0.0.1:$PORT/live/s$i" >"$WORK/pub-$i.log" 2>&1 &
  PUB_PIDS+=($!)
done
sleep 3

# utime + stime in clock ticks: the process, then "tid name ticks" per thread
sample() {  # file
  awk '{print $14 + $15}' "/proc/$SERVER_PID/stat" >"$1"
  for t in /proc/"$SERVER_PID"/task/*; do
    echo "${t##*/} $(tr ' ' '_' <"$t/comm" 2>/dev/null) $(awk '{print $14 + $15}' "$t/stat" 2>/dev/null)"
  done >>"$1"
}

echo "RTMP many streams: $STREAMS publishers x $PER players of a 2.5 Mbit/s stream, ${SECS}s measured"
for i in $(seq 0 $((STREAMS - 1))); do
  timeout $((WARMUP + SECS + 60)) "$LOAD" --port "$PORT" --app live --stream "s$i" --players "$PER" \
    --threads "$LTHREADS" --warmup "$WARMUP" --seconds "$SECS" >"$WORK/load-$i.txt" 2>&1 &
  LOAD_PIDS+=($!)
done
sleep "$WARMUP"
sample "$WORK/cpu0"
T0=$(date +%s.%N)
sleep "$SECS"
sample "$WORK/cpu1"
T1=$(date +%s.%N)
for p in "${LOAD_PIDS[@]}"; do wait "$p" 2>/dev/null; done
LOAD_PIDS=()

HZ=$(getconf CLK_TCK)
cat "$WORK"/load-*.txt | awk -v hz="$HZ" -v t0="$T0" -v t1="$T1" -v c0="$(head -1 "$WORK/cpu0")" -v c1="$(head -1 "$WORK/cpu1")" '
  { for (i = 1; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] += kv[2] } }
  END {
    # CPU over the window of this script, bytes over the windows of the loads: compare rates
    cpu = (c1 - c0) / hz; win = t1 - t0; lwin = NR > 0 ? v["window_s"] / NR : win
    gb = v["bytes"] / 1e9 * win / lwin
    printf "players=%d playing=%d lossless=%d failed=%d gaps=%d window_s=%.2f bytes=%.0f gbit_per_s=%.2f server_cpu_s=%.2f cpu_s_per_gb=%.3f\n",
      v["players"], v["playing"], v["lossless"], v["failed"], v["gaps"], win, v["bytes"], v["bytes"] * 8 / 1e9 / lwin, cpu,
      (gb > 0 ? cpu / gb : -1)
  }'
# per thread: CPU seconds in the window ("tid name seconds")
join <(tail -n +2 "$WORK/cpu0" | sort) <(tail -n +2 "$WORK/cpu1" | sort) |
  awk -v hz="$HZ" '$2 == $4 { print $1, $2, ($5 - $3) / hz }' | sort -k2,2V >"$WORK/threads"
# each stream's fan-out task is served by one worker: one that served none shows about 0
awk '$2 ~ /^swap:out/ { line = line sprintf(" %s=%.2f", $2, $3); n++; if ($3 >= 0.05) busy++; total += $3; if ($3 > max) max = $3 }
  END { printf "swap:out workers=%d busy=%d cpu_s_total=%.2f cpu_s_max=%.2f per_worker_cpu_s:%s\n", n, busy, total, max, line }' \
  "$WORK/threads"
# all threads by kind (numbers taken off the names)
awk '{ k = $2; gsub(/[0-9.]+$/, "", k); c[k] += $3 } END { for (k in c) printf " %s=%.2f", k, c[k]; print "" }' "$WORK/threads" |
  sed 's/^/threads_cpu_s:/'
exit 0
