#!/usr/bin/env bash
# SRT fan-out: a 2.5 Mbit/s H.264 + AAC TS that ffmpeg encoded beforehand is
# published over SRT by ffmpeg (-re, looped), and N players of bench/srt_load
# (libsrt callers bound to a few shared local ports) play it; then the same
# for a stream published over RTMP (our hub's TS output), with RTMP players
# of bench/rtmp_load beside at the same count. Reported per step: the CPU
# seconds per delivered GB of the server, the players without loss (a
# continuous TS and no loss the library saw), the time to first message.
# The side-by-side peer: srt-live-transmit relays one stream to one player,
# so K relays (udp://:Ui in, srt://:Si?mode=listener out, one player each)
# are fed the same datagrams by a small UDP replicator behind one ffmpeg;
# their CPU (all relays together) per delivered GB at K = RELAYS.
# Loopback only.
#   bench/bench_srt_fanout.sh [path to lumen_castd]   (default build/lumen_castd)
#   STEPS="50 200 500 1000" RELAYS="50 200" SECONDS_PER_STEP=15 LOCAL_PORTS=4
#   PERF=1: perf record of ours over the measured window of each SRT step,
#   into build/perf-srt-N.data
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$(realpath "${1:-$ROOT/build/lumen_castd}")
BENCH="$(dirname "$BIN")/bench"
SLOAD="$BENCH/srt_load"
RLOAD="$BENCH/rtmp_load"
STEPS=${STEPS:-"50 200 500 1000"}
RELAYS=${RELAYS:-"50 200"}
SECS=${SECONDS_PER_STEP:-15}
LPORTS=${LOCAL_PORTS:-4}
WARM=5

for tool in ffmpeg /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "bench_srt_fanout: $tool missing (make deps), skipped"; exit 0; }
done
[ -x "$BIN" ] || { echo "bench_srt_fanout: no $BIN, skipped"; exit 0; }
[ -x "$SLOAD" ] || { echo "bench_srt_fanout: no $SLOAD, skipped"; exit 0; }
HAVE_SLT=1
command -v srt-live-transmit >/dev/null || { echo "bench_srt_fanout: srt-live-transmit missing, relays skipped"; HAVE_SLT=0; }

WORK=$(mktemp -d /tmp/lumen-bench-srt-XXXXXX)
SERVER_PID=""
PUB_PID=""
REP_PID=""
RELAY_PIDS=()
source "$ROOT/bench/lib/common.bash"
cleanup() {
  stop_pid "$PUB_PID"; PUB_PID=""
  stop_pid "$REP_PID"; REP_PID=""
  for p in "${RELAY_PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${RELAY_PIDS[@]}"; do stop_pid "$p"; done
  RELAY_PIDS=()
  stop_pid "$SERVER_PID"; SERVER_PID=""
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# ports: the server's, and a run of consecutive ones for the relays
read -r RTMP_PORT SRT_PORT UDP_IN RELAY_BASE < <(cd "$ROOT/tests/e2e" && /usr/bin/python3 - "$WORK/config.xml" "$RELAYS" <<'EOF'
import socket, sys
import lumen
w = lumen.WorkDir()
cfg = lumen.config_xml(w.ports).replace("</rtmp>", "<hassrt>true</hassrt></rtmp>", 1)
cfg = cfg.replace("<enable>true</enable></srt>", "<enable>true</enable><cache>2400</cache></srt>", 1)
with open(sys.argv[1], "w") as f:
    f.write(cfg)
w.cleanup()
k = max([int(x) for x in sys.argv[2].split()] or [1])
def free_run(base, n):
    for p in range(base, base + n):
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind(("127.0.0.1", p))
        except OSError:
            return False
    return True
base = 41000
while not (free_run(base, k) and free_run(base + k, k)):
    base += 2 * k
print(w.ports["rtmp"], w.ports["srt"], lumen.free_port(), base)
EOF
)
mkdir -p "$WORK/ours"
mv "$WORK/config.xml" "$WORK/ours/config.xml"

# the source, encoded once: the same frames for every run
if ! ffmpeg -nostdin -v error -f lavfi -i "testsrc=size=1280x720:rate=25" \
    -f lavfi -i "sine=frequency=440:sample_rate=44100" \
    -c:v libx264 -b:v 2400k -maxrate 2500k -bufsize 5000k -g 50 -preset ultrafast -tune zerolatency \
    -pix_fmt yuv420p -c:a aac -b:a 96k -t 30 -f flv "$WORK/source.flv" >"$WORK/ffmpeg.log" 2>&1 ||
   ! ffmpeg -nostdin -v error -i "$WORK/source.flv" -c copy -f mpegts "$WORK/source.ts" >>"$WORK/ffmpeg.log" 2>&1; then
  echo "bench_srt_fanout: encoding the source failed, skipped"; cat "$WORK/ffmpeg.log"; exit 0
fi

start_server() {
  (cd "$WORK/ours" && exec "$BIN" >"$WORK/ours/stdout.log" 2>&1) &
  SERVER_PID=$!
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$RTMP_PORT") 2>/dev/null && break
    sleep 0.1
  done
}

publish() {  # srt | rtmp
  local total=$(( (SECS + WARM + 10) * 12 + 30 ))
  if [ "$1" = srt ]; then
    timeout $((total + 10)) ffmpeg -nostdin -v error -re -stream_loop -1 -i "$WORK/source.ts" -c copy -t "$total" \
      -f mpegts "srt://127.0.0.1:$SRT_PORT?streamid=live/sbench,m=publisher&pkt_size=1316" \
      >"$WORK/publisher-srt.log" 2>&1 &
  else
    timeout $((total + 10)) ffmpeg -nostdin -v error -re -stream_loop -1 -i "$WORK/source.flv" -c copy -t "$total" \
      -f flv "rtmp://127.0.0.1:$RTMP_PORT/live/rbench" >"$WORK/publisher-rtmp.log" 2>&1 &
  fi
  PUB_PID=$!
  sleep 4
}

step() {  # label streamid n
  local perf_pid=""
  if [ "${PERF:-0}" = 1 ] && command -v perf >/dev/null; then
    timeout $((SECS + WARM + 10)) perf record -g -D $((WARM * 1000 + 500)) -o "$ROOT/build/perf-srt-$1-$3.data" \
      -p "$SERVER_PID" -- sleep $((SECS + WARM)) >/dev/null 2>&1 &
    perf_pid=$!
  fi
  local line
  line=$(timeout $((SECS + WARM + 60)) "$SLOAD" --port "$SRT_PORT" --streamid "$2" --players "$3" \
    --local-ports "$LPORTS" --warmup "$WARM" --seconds "$SECS" --pid "$SERVER_PID")
  echo "$1 $line load1=$(cut -d' ' -f1 /proc/loadavg)" | tee -a "$WORK/results"
  [ -n "$perf_pid" ] && wait "$perf_pid" 2>/dev/null
  sleep 2
}

echo "SRT fan-out of a 2.5 Mbit/s stream, $SECS s per step, players: $STEPS, relays: $RELAYS"
start_server
publish srt
for n in $STEPS; do
  kill -0 "$PUB_PID" 2>/dev/null || { echo "srt publisher gone"; cat "$WORK/publisher-srt.log"; break; }
  step srt-fed "live/sbench,m=player" "$n"
done
stop_pid "$PUB_PID"; PUB_PID=""
sleep 2
publish rtmp
for n in $STEPS; do
  kill -0 "$PUB_PID" 2>/dev/null || { echo "rtmp publisher gone"; cat "$WORK/publisher-rtmp.log"; break; }
  step rtmp-fed "live/rbench,m=player" "$n"
  if [ -x "$RLOAD" ]; then
    line=$(timeout $((SECS + 60)) "$RLOAD" --port "$RTMP_PORT" --app live --stream rbench --players "$n" \
      --threads 4 --warmup "$WARM" --seconds "$SECS" --pid "$SERVER_PID")
    echo "rtmp-play $line load1=$(cut -d' ' -f1 /proc/loadavg)" | tee -a "$WORK/results"
    sleep 2
  fi
done
stop_pid "$PUB_PID"; PUB_PID=""
stop_pid "$SERVER_PID"; SERVER_PID=""

if [ "$HAVE_SLT" = 1 ]; then
  for k in $RELAYS; do
    RELAY_PIDS=()
    for i in $(seq 0 $((k - 1))); do
      srt-live-transmit -q "udp://127.0.0.1:$((RELAY_BASE + i))" \
        "srt://127.0.0.1:$((RELAY_BASE + k + i))?mode=listener" >/dev/null 2>&1 &
      RELAY_PIDS+=("$!")
    done
    # the replicator: each datagram from ffmpeg to every relay's input
    /usr/bin/python3 - "$UDP_IN" "$RELAY_BASE" "$k" <<'EOF' &
import socket, sys
port, base, k = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
rx.bind(("127.0.0.1", port))
tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
tx.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 << 20)
to = [("127.0.0.1", base + i) for i in range(k)]
while True:
    d = rx.recv(2048)
    for a in to:
        try:
            tx.sendto(d, a)
        except OSError:
            pass
EOF
    REP_PID=$!
    total=$(( SECS + WARM + 20 ))
    timeout $((total + 10)) ffmpeg -nostdin -v error -re -stream_loop -1 -i "$WORK/source.ts" -c copy -t "$total" \
      -f mpegts "udp://127.0.0.1:$UDP_IN?pkt_size=1316" >"$WORK/publisher-udp.log" 2>&1 &
    PUB_PID=$!
    sleep 3
    pids=()
    for p in "${RELAY_PIDS[@]}"; do pids+=(--pid "$p"); done
    line=$(timeout $((SECS + WARM + 60)) "$SLOAD" --port "$((RELAY_BASE + k))" --port-span "$k" \
      --streamid "" --players "$k" --local-ports "$LPORTS" --warmup "$WARM" --seconds "$SECS" "${pids[@]}")
    echo "relays $line load1=$(cut -d' ' -f1 /proc/loadavg)" | tee -a "$WORK/results"
    stop_pid "$PUB_PID"; PUB_PID=""
    stop_pid "$REP_PID"; REP_PID=""
    for p in "${RELAY_PIDS[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${RELAY_PIDS[@]}"; do stop_pid "$p"; done
    RELAY_PIDS=()
    sleep 2
  done
fi

[ -f "$WORK/results" ] && /usr/bin/python3 - "$WORK/results" <<'EOF'
import sys
rows = []
for line in open(sys.argv[1]):
    name, *kv = line.split()
    f = dict(x.split("=", 1) for x in kv if "=" in x)
    if "players" in f:
        rows.append((name, f))
print("kind      players  cpu_s/GB  lossless  first p50/max ms  load1")
for name, f in rows:
    first = f"{float(f.get('first_ms_p50', 0)):6.0f} / {float(f.get('first_ms_max', 0)):6.0f}" if "first_ms_p50" in f else "      -"
    print(f"{name:<9} {f['players']:>7}  {float(f['cpu_s_per_gb']):8.3f}  {f.get('lossless', '-'):>8}  {first:>16}  {f.get('load1', ''):>5}")
# carried: the most players of a step with none lost
for kind in ("srt-fed", "rtmp-fed"):
    ok = [int(f["players"]) for n, f in rows if n == kind and f.get("lossless") == f["players"]]
    if ok:
        print(f"{kind}: at most {max(ok)} players carried without a lost packet in these steps")
cpu = {}
for n, f in rows:
    cpu[(n, f["players"])] = float(f["cpu_s_per_gb"])
for (n, p), v in sorted(cpu.items()):
    if n == "rtmp-fed" and ("rtmp-play", p) in cpu and cpu[("rtmp-play", p)] > 0:
        print(f"{p} players: SRT output / RTMP fan-out cpu per GB = {v / cpu[('rtmp-play', p)]:.2f}")
    if n == "relays" and ("srt-fed", p) in cpu and v > 0:
        print(f"{p} players: ours (srt-fed) / relays cpu per GB = {cpu[('srt-fed', p)] / v:.2f}")
EOF
exit 0
