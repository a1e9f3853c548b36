#!/usr/bin/env bash
# HTTP-FLV fan-out: bench/rtmp_load publishes over RTMP a 2.5 Mbit/s H.264 +
# AAC file that ffmpeg encoded beforehand, each frame sent when its media time
# comes, and N HTTP-FLV players of bench/rtmp_load (--http 1) play;
# the server's CPU seconds per delivered GB, the players without frame loss,
# the time to first video frame and the delivery delay (video and audio),
# with the machine's 1-minute load; a table of all closes.
# Each step runs over loopback and over a veth pair (NET), as
# bench/bench_rtmp_fanout.sh does: over veth the server sits in a network
# namespace of its own, the publisher and the players in another, and the
# players' receive runs on their own CPUs (bench/lib/netns.bash).
#   bench/bench_http_flv.sh [path to lumen_castd]   (default build/lumen_castd)
#   STEPS="100 500 1000 2000" SECONDS_PER_STEP=15 LOAD_THREADS=6 LOAD_ARGS="--gap-ms 60"
#   FLVBLOCK=KiB: the players' send-queue limit (the server's default when unset)
#   NET="lo veth" (default both): loopback (every process on every CPU this script may use)
#   and veth (needs root; skipped without); each row says which
#   RX=napi (default), rps or none, SERVER_CPUS (default the first half of the
#   CPUs this script may use): who pays the players' receive over veth, and
#   where the server runs (the players, the publisher and the receive on the
#   other CPUs), RX_QUEUES (default one per player CPU): the veth pair's
#   queues, a receive thread each; see bench/lib/netns.bash. veth rows carry
#   rx_cpu_s, the CPU the players' receive threads took over the step
#   KEEP=1: the work directory (logs, configs) is kept
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$(realpath "${1:-$ROOT/build/lumen_castd}")
LOAD="$(dirname "$BIN")/bench/rtmp_load"
STEPS=${STEPS:-"100 500 1000 2000"}
SECS=${SECONDS_PER_STEP:-15}
THREADS=${LOAD_THREADS:-6}
NETS=${NET:-"lo veth"}

for tool in ffmpeg /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "bench_http_flv: $tool missing (make deps), skipped"; exit 0; }
done
[ -x "$BIN" ] || { echo "bench_http_flv: no $BIN, skipped"; exit 0; }
[ -x "$LOAD" ] || { echo "bench_http_flv: no $LOAD, skipped"; exit 0; }

WORK=$(mktemp -d /tmp/lumen-bench-flv-XXXXXX)
SERVER_PID=""
PUB_PID=""
NS_S=""
NS_C=""
source "$ROOT/bench/lib/common.bash"
source "$ROOT/bench/lib/netns.bash"
cleanup() {
  stop_pid "$BG_PID"; BG_PID=""
  stop_pid "$PUB_PID"; PUB_PID=""
  stop_pid "$SERVER_PID"; SERVER_PID=""
  netns_down
  if [ "${KEEP:-0}" = 1 ]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
bench_traps cleanup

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

# the source, encoded once, so no encoder shares the players' CPUs
if ! ffmpeg -nostdin -v error -f lavfi -i "testsrc=size=1280x720:rate=25" \
    -f lavfi -i "sine=frequency=440:sample_rate=44100" \
    -c:v libx264 -b:v 2400k -maxrate 2500k -bufsize 5000k -g 50 -preset ultrafast -tune zerolatency \
    -pix_fmt yuv420p -c:a aac -b:a 96k -t 30 -f flv "$WORK/source.flv" >"$WORK/ffmpeg.log" 2>&1; then
  echo "bench_http_flv: encoding the source failed, skipped"; cat "$WORK/ffmpeg.log"; exit 0
fi

wait_port() {
  for _ in $(seq 1 100); do
    "${RUN_C[@]}" bash -c "exec 3<>/dev/tcp/$HOST/$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# until one player gets the stream's first frame (up to 30 s)
wait_stream() {  # rtmp_load arguments
  for _ in $(seq 1 30); do
    "${RUN_C[@]}" "$LOAD" --host "$HOST" "$@" --app live --stream bench --players 1 --warmup 0 --seconds 1 \
      2>/dev/null | grep -q ' playing=1 ' && return 0
    sleep 1
  done
  return 1
}

run_net() {  # lo|veth
  local net=$1
  if [ "$net" = veth ]; then
    RUN_S=("${IN_S[@]}"); RUN_C=("${IN_C[@]}"); HOST=$SRV_IP
  else
    RUN_S=(); RUN_C=(); HOST=127.0.0.1
  fi
  (cd "$WORK" && exec "${RUN_S[@]}" "$BIN" >"$WORK/stdout-$net.log" 2>&1) &
  SERVER_PID=$!
  wait_port "$RTMP_PORT" && wait_port "$HTTP_PORT" || { echo "bench_http_flv: server did not listen"; return 1; }
  local total=$(( (SECS + 25) * $(echo $STEPS | wc -w) + 30 ))
  timeout $((total + 10)) "${RUN_C[@]}" "$LOAD" --host "$HOST" --port "$RTMP_PORT" --app live --stream bench \
    --publish "$WORK/source.flv" --seconds "$total" >"$WORK/publisher-$net.log" 2>&1 &
  PUB_PID=$!
  wait_stream --http 1 --port "$HTTP_PORT" || { echo "bench_http_flv: the stream did not play"; return 1; }
  for n in $STEPS; do
    local rx0 rx="" row
    rx0=$(napi_ticks)
    run_waited "$WORK/line" timeout $((SECS + 60)) "${RUN_C[@]}" "$LOAD" --http 1 --host "$HOST" --port "$HTTP_PORT" \
      --app live --stream bench --players "$n" --threads "$THREADS" --warmup 5 --seconds "$SECS" --pid "$SERVER_PID" \
      ${LOAD_ARGS:-}
    [ "$net" = veth ] && rx=" rx=$RX rx_cpu_s=$(awk "BEGIN { printf \"%.2f\", ($(napi_ticks) - $rx0) / $(getconf CLK_TCK) }")"
    row="http-flv $(cat "$WORK/line") net=$net$rx load1=$(cut -d' ' -f1 /proc/loadavg)"
    echo "$row"
    echo "$row" >>"$WORK/results"
    kill -0 "$PUB_PID" 2>/dev/null || { echo "bench_http_flv: publisher gone"; cat "$WORK/publisher-$net.log"; break; }
    sleep 2
  done
  stop_pid "$PUB_PID"; PUB_PID=""
  echo "publisher $(tail -1 "$WORK/publisher-$net.log")"
  stop_pid "$SERVER_PID"; SERVER_PID=""
}

echo "HTTP-FLV fan-out of a 2.5 Mbit/s stream, $SECS s per step, players: $STEPS; net: $NETS"
for net in $NETS; do
  case "$net" in
    lo) ;;
    veth) netns_up bench_http_flv || { echo "bench_http_flv: veth skipped"; continue; } ;;
    *) echo "bench_http_flv: unknown net $net, skipped"; continue ;;
  esac
  run_net "$net"
  stop_pid "$PUB_PID"; PUB_PID=""
  stop_pid "$SERVER_PID"; SERVER_PID=""
done
[ -f "$WORK/results" ] && /usr/bin/python3 - "$WORK/results" "$NETS" <<'EOF'
import sys
nets = sys.argv[2].split()
rows = []
for line in open(sys.argv[1]):
    name, *kv = line.split()
    f = dict(x.split("=", 1) for x in kv if "=" in x)
    if "players" in f:
        rows.append(f)
print("players  net   cpu_s/GB  lossless  first frame p50/p95 ms  delay p50/p99 ms  audio p50/p99 ms  load1")
for f in sorted(rows, key=lambda f: (int(f["players"]), nets.index(f["net"]))):
    print(f"{f['players']:>7}  {f['net']:<4}  {float(f['cpu_s_per_gb']):8.3f}  {f['lossless']:>8}  "
          f"{f['ttff_ms_p50']:>10} / {f['ttff_ms_p95']:<9}  "
          f"{float(f['delay_ms_p50']):6.1f} / {float(f['delay_ms_p99']):6.1f}  "
          f"{float(f['audio_delay_ms_p50']):6.1f} / {float(f['audio_delay_ms_p99']):6.1f}  {f['load1']:>5}")
EOF
exit 0
