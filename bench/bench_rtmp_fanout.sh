#!/usr/bin/env bash
# RTMP fan-out: bench/rtmp_load publishes a 2.5 Mbit/s H.264 + AAC file that
# ffmpeg encoded beforehand, each frame sent when its media time comes, and N
# players of bench/rtmp_load play. Reported per step, on our server and on
# nginx with its RTMP module (one process) in the same run: the server's CPU
# seconds per delivered GB, the players without frame loss, the time to first
# video frame and the delivery delay (per player, arrival minus media time less
# that player's least; p50 and p99 over all frames of all players, video and
# audio apart), with the machine's 1-minute load beside; a table of all closes.
# Each step runs over loopback and over a veth pair (NET): on loopback the
# players' receive runs on the server's sending thread and is billed to it;
# over veth the server sits in a network namespace of its own, the publisher
# and the players in another, and the players' receive runs on their own CPUs
# (bench/lib/netns.bash), as a remote audience's would.
#   bench/bench_rtmp_fanout.sh [path to lumen_castd]   (default build/lumen_castd)
#   STEPS="100 500 1000 2000" SECONDS_PER_STEP=15 LOAD_THREADS=6 LOAD_ARGS="--gap-ms 60"
#   SERVERS="ours nginx": the servers measured, in this order
#   NET="lo veth" (default both): loopback (every process on every CPU this script may use,
#   as before) and veth (needs root; skipped without); each row says which
#   RX=napi (default), rps or none, SERVER_CPUS (default the first half of the
#   CPUs this script may use): who pays the players' receive over veth, and
#   where the servers run (the players, the publisher and the receive on the
#   other CPUs), RX_QUEUES (default one per player CPU): the veth pair's
#   queues, a receive thread each; see bench/lib/netns.bash. veth rows carry
#   rx_cpu_s, the CPU the players' receive threads took over the step
#   BASE=path/to/another/lumen_castd: comparison mode. That binary ("base")
#   and ours run in alternating rounds (base, ours, ours, base, ...), SERVERS
#   defaulting to "base ours" (nginx only when listed); a closing table gives
#   per step both CPU seconds per delivered GB, the ratio ours/base and both
#   delay p99s. The players and publisher are always bench/rtmp_load beside
#   our binary. Without BASE the same table sets ours against nginx.
#   ROUNDS=N: each server's steps N times, the order turned round each round
#   (default 3 with BASE, else 1)
#   NICE=-10: the servers, publisher and players at that priority (root), so a
#   busy machine's other work disturbs the delay figures less
#   PERF=1 [PERF_ARGS="--call-graph dwarf"]: perf record of ours over the measured window
#   at 1000 players and up, into build/perf-rtmp-N.data (perf-rtmp-N-veth.data over veth;
#   the last round's)
#   FPS=30: the source's frame rate (default 25), a key frame every 2 s
#   KEEP=1: the work directory (logs, configs) is kept
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$(realpath "${1:-$ROOT/build/lumen_castd}")
LOAD="$(dirname "$BIN")/bench/rtmp_load"
STEPS=${STEPS:-"100 500 1000 2000"}
SECS=${SECONDS_PER_STEP:-15}
THREADS=${LOAD_THREADS:-6}
FPS=${FPS:-25}
NETS=${NET:-"lo veth"}
MODULE=/usr/lib/nginx/modules/ngx_rtmp_module.so
BASE_BIN=""
if [ -n "${BASE:-}" ]; then
  BASE_BIN=$(realpath "$BASE")
  SERVERS=${SERVERS:-"base ours"}
  ROUNDS=${ROUNDS:-3}
else
  SERVERS=${SERVERS:-"ours nginx"}
  ROUNDS=${ROUNDS:-1}
fi

for tool in ffmpeg /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "bench_rtmp_fanout: $tool missing (make deps), skipped"; exit 0; }
done
[ -x "$BIN" ] || { echo "bench_rtmp_fanout: no $BIN, skipped"; exit 0; }
[ -x "$LOAD" ] || { echo "bench_rtmp_fanout: no $LOAD, skipped"; exit 0; }
RUN_SERVERS=""
for s in $SERVERS; do
  case "$s" in
    ours) ;;
    base)
      [ -n "$BASE_BIN" ] || { echo "bench_rtmp_fanout: base listed without BASE, skipped"; continue; }
      [ -x "$BASE_BIN" ] || { echo "bench_rtmp_fanout: no $BASE_BIN, skipped"; exit 0; } ;;
    nginx)
      command -v nginx >/dev/null || { echo "bench_rtmp_fanout: nginx missing (make deps), nginx skipped"; continue; }
      [ -f "$MODULE" ] || { echo "bench_rtmp_fanout: no $MODULE (make deps), nginx skipped"; continue; } ;;
    *) echo "bench_rtmp_fanout: unknown server $s, skipped"; continue ;;
  esac
  RUN_SERVERS="$RUN_SERVERS $s"
done

WORK=$(mktemp -d /tmp/lumen-bench-rtmp-XXXXXX)
SERVER_PID=""
PUB_PID=""
PERF_PID=""
NS_S=""
NS_C=""
source "$ROOT/bench/lib/common.bash"
source "$ROOT/bench/lib/netns.bash"
cleanup() {
  stop_pid "$BG_PID"; BG_PID=""
  stop_pid "$PERF_PID"; PERF_PID=""
  stop_pid "$PUB_PID"; PUB_PID=""
  stop_pid "$SERVER_PID"; SERVER_PID=""
  netns_down
  if [ "${KEEP:-0}" = 1 ]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
bench_traps cleanup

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

mkdir -p "$WORK/ours" "$WORK/base" "$WORK/nginx"
cp "$WORK/config.xml" "$WORK/ours/config.xml"
mv "$WORK/config.xml" "$WORK/base/config.xml"
chmod a+rwx "$WORK/nginx"
nginx_conf() {  # listen address
  cat > "$WORK/nginx/nginx.conf" <<EOF
load_module $MODULE;
daemon off;
master_process off;
error_log $WORK/nginx/error.log;
pid $WORK/nginx/nginx.pid;
events { worker_connections 8192; }
rtmp { server { listen $1:$NGINX_PORT; application live { live on; } } }
EOF
}

# the source, encoded once: the same frames reach every server
if ! ffmpeg -nostdin -v error -f lavfi -i "testsrc=size=1280x720:rate=$FPS" \
    -f lavfi -i "sine=frequency=440:sample_rate=44100" \
    -c:v libx264 -b:v 2400k -maxrate 2500k -bufsize 5000k -g $((FPS * 2)) -preset ultrafast -tune zerolatency \
    -pix_fmt yuv420p -c:a aac -b:a 96k -t 30 -f flv "$WORK/source.flv" >"$WORK/ffmpeg.log" 2>&1; then
  echo "bench_rtmp_fanout: encoding the source failed, skipped"; cat "$WORK/ffmpeg.log"; exit 0
fi
PRIO=()
[ -n "${NICE:-}" ] && PRIO=(nice -n "$NICE")

# where the current NET puts things: the servers' and the players' command
# prefixes and the address the players dial
use_net() {  # lo|veth
  NET_NOW=$1
  if [ "$1" = veth ]; then
    RUN_S=("${IN_S[@]}"); RUN_C=("${IN_C[@]}"); HOST=$SRV_IP
  else
    RUN_S=(); RUN_C=(); HOST=127.0.0.1
  fi
}

wait_port() {
  for _ in $(seq 1 100); do
    "${RUN_C[@]}" bash -c "exec 3<>/dev/tcp/$HOST/$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# until one player gets the stream's first frame (up to 30 s)
wait_stream() {
  for _ in $(seq 1 30); do
    "${RUN_C[@]}" "$LOAD" --host "$HOST" --port "$PORT" --app live --stream bench --players 1 --warmup 0 --seconds 1 \
      2>/dev/null | grep -q ' playing=1 ' && return 0
    sleep 1
  done
  return 1
}

NSTEPS=$(echo $STEPS | wc -w)
start_server() {  # name
  local bin=$BIN
  case "$1" in
    base) bin=$BASE_BIN ;&
    ours)
      (cd "$WORK/$1" && exec "${RUN_S[@]}" "${PRIO[@]}" "$bin" >"$WORK/$1/stdout.log" 2>&1) &
      SERVER_PID=$!; PORT=$OURS_PORT ;;
    nginx)
      nginx_conf "$HOST"
      (ulimit -n "$(ulimit -Hn)"; exec "${RUN_S[@]}" "${PRIO[@]}" nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" \
        >"$WORK/nginx/stdout.log" 2>&1) &
      SERVER_PID=$!; PORT=$NGINX_PORT ;;
  esac
  wait_port "$PORT" || { echo "$1 did not listen"; stop_pid "$SERVER_PID"; SERVER_PID=""; return 1; }
  # the publisher runs longer than every step together; stopped at the end
  local total=$(( (SECS + 25) * NSTEPS + 30 ))
  timeout $((total + 10)) "${RUN_C[@]}" "${PRIO[@]}" "$LOAD" --host "$HOST" --port "$PORT" --app live --stream bench \
    --publish "$WORK/source.flv" --seconds "$total" >"$WORK/$1-publisher.log" 2>&1 &
  PUB_PID=$!
  wait_stream || { echo "$1: the stream did not play"; return 1; }
}

run_steps() {  # name round
  local name=$1 round=$2
  if ! start_server "$name"; then
    stop_pid "$PUB_PID"; PUB_PID=""
    stop_pid "$SERVER_PID"; SERVER_PID=""
    return 1
  fi
  for n in $STEPS; do
    if [ "$name" = ours ] && [ "${PERF:-0}" = 1 ] && [ "$n" -ge 1000 ] && command -v perf >/dev/null; then
      local out="$ROOT/build/perf-rtmp-$n.data"
      [ "$NET_NOW" = veth ] && out="$ROOT/build/perf-rtmp-$n-veth.data"
      timeout $((SECS + 10)) perf record ${PERF_ARGS:--g} -D 5500 -o "$out" -p "$SERVER_PID" -- sleep $((SECS + 5)) \
        >/dev/null 2>&1 &
      PERF_PID=$!
    fi
    local rx0 rx=""
    rx0=$(napi_ticks)
    run_waited "$WORK/line" timeout $((SECS + 60)) "${RUN_C[@]}" "${PRIO[@]}" "$LOAD" --host "$HOST" --port "$PORT" \
      --app live --stream bench --players "$n" --threads "$THREADS" --warmup 5 --seconds "$SECS" --pid "$SERVER_PID" \
      ${LOAD_ARGS:-}
    [ "$NET_NOW" = veth ] && rx=" rx=$RX rx_cpu_s=$(awk "BEGIN { printf \"%.2f\", ($(napi_ticks) - $rx0) / $(getconf CLK_TCK) }")"
    local load row
    load=$(cut -d' ' -f1 /proc/loadavg)
    row="$name $(cat "$WORK/line") net=$NET_NOW round=$round$rx load1=$load"
    echo "$row"
    echo "$row" >>"$WORK/results"
    [ -n "$PERF_PID" ] && wait "$PERF_PID" 2>/dev/null
    PERF_PID=""
    kill -0 "$PUB_PID" 2>/dev/null || { echo "$name: publisher gone"; cat "$WORK/$name-publisher.log"; break; }
    sleep 2
  done
  stop_pid "$PUB_PID"; PUB_PID=""
  echo "$name publisher $(tail -1 "$WORK/$name-publisher.log")"
  stop_pid "$SERVER_PID"; SERVER_PID=""
}

echo "RTMP fan-out of a 2.5 Mbit/s stream, $SECS s per step, players: $STEPS; servers:$RUN_SERVERS;" \
  "net: $NETS; rounds: $ROUNDS${BASE_BIN:+; base $BASE_BIN}"
for net in $NETS; do
  case "$net" in
    lo) ;;
    veth) netns_up bench_rtmp_fanout || { echo "bench_rtmp_fanout: veth skipped"; continue; } ;;
    *) echo "bench_rtmp_fanout: unknown net $net, skipped"; continue ;;
  esac
  use_net "$net"
  for round in $(seq 1 "$ROUNDS"); do
    order=$RUN_SERVERS
    # base ours, ours base, ...: neither always runs first
    [ $((round % 2)) = 0 ] && order=$(echo $RUN_SERVERS | tr ' ' '\n' | tac | tr '\n' ' ')
    for s in $order; do
      run_steps "$s" "$round"
    done
  done
done
[ -f "$WORK/results" ] && /usr/bin/python3 - "$WORK/results" "$NETS" "$RUN_SERVERS" <<'EOF'
import statistics, sys
nets, servers = sys.argv[2].split(), sys.argv[3].split()
rows = []
for line in open(sys.argv[1]):
    name, *kv = line.split()
    f = dict(x.split("=", 1) for x in kv if "=" in x)
    if "players" in f:
        f["server"] = name
        rows.append(f)
key = lambda f: (int(f["players"]), nets.index(f["net"]), servers.index(f["server"]), int(f["round"]))
rounds = max((int(f["round"]) for f in rows), default=1)
print("players  net   server  " + ("round  " if rounds > 1 else "") +
      "cpu_s/GB  lossless  first frame p50/p95 ms  delay p50/p99 ms  audio p50/p99 ms  load1")
for f in sorted(rows, key=key):
    print(f"{f['players']:>7}  {f['net']:<4}  {f['server']:<6}  " + (f"{f['round']:>5}  " if rounds > 1 else "") +
          f"{float(f['cpu_s_per_gb']):8.3f}  {f['lossless']:>8}  {f['ttff_ms_p50']:>10} / {f['ttff_ms_p95']:<9}  "
          f"{float(f['delay_ms_p50']):6.1f} / {float(f['delay_ms_p99']):6.1f}  "
          f"{float(f['audio_delay_ms_p50']):6.1f} / {float(f['audio_delay_ms_p99']):6.1f}  {f['load1']:>5}")
# ours against the other binary (or nginx): medians over the rounds, the
# ratio's spread from each round's own pair
ref = "base" if "base" in servers else "nginx" if "nginx" in servers else None
if ref and "ours" in servers:
    cell = {}
    for f in rows:
        cell.setdefault((int(f["players"]), f["net"]), {}).setdefault(f["server"], {})[int(f["round"])] = f
    med = lambda fs, k: statistics.median(float(f[k]) for f in fs.values())
    print(f"\nours against {ref}" + (f", medians of {rounds} rounds" if rounds > 1 else "") +
          f":\nplayers  net   cpu_s/GB {ref:<5} / ours  ours/{ref}" + ("  (rounds)  " if rounds > 1 else "  ") +
          f"delay p99 ms {ref} / ours  audio p99 ms {ref} / ours")
    for (n, net), by in sorted(cell.items(), key=lambda x: (x[0][0], nets.index(x[0][1]))):
        if "ours" not in by or ref not in by:
            continue
        o, b = by["ours"], by[ref]
        pair = [float(o[r]["cpu_s_per_gb"]) / float(b[r]["cpu_s_per_gb"]) for r in sorted(o) if r in b
                and float(b[r]["cpu_s_per_gb"]) > 0]
        ratio = med(o, "cpu_s_per_gb") / med(b, "cpu_s_per_gb") if med(b, "cpu_s_per_gb") > 0 else float("nan")
        spread = f"  ({min(pair):.2f}-{max(pair):.2f})" if rounds > 1 and pair else ""
        print(f"{n:>7}  {net:<4}  {med(b, 'cpu_s_per_gb'):8.3f} / {med(o, 'cpu_s_per_gb'):<6.3f}  "
              f"{ratio:>9.2f}{spread:<13}  {med(b, 'delay_ms_p99'):11.1f} / {med(o, 'delay_ms_p99'):<6.1f}  "
              f"{med(b, 'audio_delay_ms_p99'):11.1f} / {med(o, 'audio_delay_ms_p99'):<6.1f}")
EOF
exit 0
