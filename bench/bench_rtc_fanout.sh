#!/usr/bin/env bash
# WebRTC fan-out: bench/rtc_load publishes a recorded 2.5 Mbit/s 720p30 VP8 +
# Opus RTP capture over WHIP and N WHEP players of bench/rtc_load play it
# (each its own STUN, DTLS and SRTP). Reported per step: the server's CPU
# seconds per delivered GB, the players without loss (by sequence number,
# sampled packets decrypted), the time to first packet. Beside it: Janus's
# streaming plugin fed the same encode by ffmpeg (-re, -c copy, RTP), watched
# over its HTTP API by the same players; and our RTMP fan-out of the same run
# (bench/bench_rtmp_fanout.sh, ours only, over veth).
# Janus leaves loopback out of its candidates, so the servers run in a network
# namespace of their own and the clients in another, joined by a veth pair
# (bench/lib/netns.bash).
#   bench/bench_rtc_fanout.sh [path to lumen_castd]   (default build/lumen_castd)
#   STEPS="100 250 500 1000" SECONDS_PER_STEP=30 LOAD_THREADS=6 SAMPLE=32
#   SERVERS="ours janus rtmp"
#   KEEP=1: the work directory (logs, configs) is kept
#   PERF=1 [PERF_ARGS="-g"]: perf record of ours over each measured window,
#   into build/perf-rtc-N.data
#   RX=napi (default), rps or none: who pays the players' receive. Over veth
#   a datagram's whole receive (backlog, UDP lookup, socket queue, the
#   reader's wake-up) runs on the sending CPU, a cost remote players never put
#   on a server. napi: the players' veth end takes datagrams through its own
#   NAPI thread (GRO on, threaded); rps: RPS steers them to other CPUs (one
#   IPI a datagram: in a VM the IPIs cost the sender more than the receive
#   they move). With napi and rps the servers (ours and Janus alike) run on
#   SERVER_CPUS (default the first half of the CPUs this script may use), the
#   players, their publisher feeds and the NAPI thread on the rest. none:
#   every CPU shared. The RTMP fan-out runs over veth the same way.
#   RX_QUEUES (default one per player CPU): the veth pair's queues, a NAPI
#   thread each (bench/lib/netns.bash).
#   SEGMENT=peer (default) or sender: who cuts a segmented UDP message into
#   its datagrams. peer: veth's default, the message crosses whole and the
#   players' end cuts it, as a card with segmentation offload does in
#   hardware; sender: the servers' veth end has no UDP segmentation, so the
#   sending CPU cuts it, as for a card without the offload.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$(realpath "${1:-$ROOT/build/lumen_castd}")
BENCH="$(dirname "$BIN")/bench"
LOAD="$BENCH/rtc_load"
STEPS=${STEPS:-"100 250 500 1000"}
SECS=${SECONDS_PER_STEP:-30}
THREADS=${LOAD_THREADS:-6}
SAMPLE=${SAMPLE:-32}
SERVERS=${SERVERS:-"ours janus rtmp"}
WARM=5

for tool in ffmpeg ip /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "bench_rtc_fanout: $tool missing (make deps), skipped"; exit 0; }
done
[ -x "$BIN" ] || { echo "bench_rtc_fanout: no $BIN, skipped"; exit 0; }
[ -x "$LOAD" ] || { echo "bench_rtc_fanout: no $LOAD, skipped"; exit 0; }
[ "$(id -u)" = 0 ] || { echo "bench_rtc_fanout: network namespaces need root, skipped"; exit 0; }

WORK=$(mktemp -d /tmp/lumen-bench-rtc-XXXXXX)
NS_S=""
NS_C=""
PIDS=()
source "$ROOT/bench/lib/common.bash"
source "$ROOT/bench/lib/netns.bash"
stop_all() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do stop_pid "$p"; done
  PIDS=()
}
cleanup() {
  stop_pid "$BG_PID"; BG_PID=""
  stop_all
  netns_down
  if [ "${KEEP:-0}" = 1 ]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
bench_traps cleanup

# ---- the capture, made once and kept beside the bench programs
CACHE="$BENCH/rtc-capture"
mkdir -p "$CACHE"
SOURCE="$CACHE/source-720p30-vp8-opus.webm"
CAPTURE="$CACHE/capture-720p30-vp8-opus.rtp"
if [ ! -s "$SOURCE" ]; then
  echo "encoding the source (once, into $CACHE)"
  if ! ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=30" \
      -f lavfi -i "sine=frequency=440:sample_rate=48000" \
      -c:v libvpx -b:v 2400k -minrate 2400k -maxrate 2400k -bufsize 2400k -g 60 -deadline realtime -cpu-used 8 \
      -c:a libopus -b:a 64k -ac 2 -t 30 "$SOURCE.tmp.webm" >"$WORK/ffmpeg-source.log" 2>&1; then
    echo "bench_rtc_fanout: encoding the source failed, skipped"; cat "$WORK/ffmpeg-source.log"; exit 0
  fi
  mv "$SOURCE.tmp.webm" "$SOURCE"
fi
if [ ! -s "$CAPTURE" ]; then
  read -r APORT VPORT < <(cd "$ROOT/tests/e2e" && /usr/bin/python3 -c 'import lumen; print(lumen.free_port(), lumen.free_port())')
  "$LOAD" --capture "$CAPTURE.tmp" --audio-port "$APORT" --video-port "$VPORT" --seconds 120 >"$WORK/capture.log" 2>&1 &
  CAP_PID=$!
  for _ in $(seq 1 50); do grep -q ready "$WORK/capture.log" && break; sleep 0.1; done
  ffmpeg -nostdin -v error -readrate 4 -i "$SOURCE" \
    -map 0:a -c copy -f rtp -payload_type 111 "rtp://127.0.0.1:$APORT?pkt_size=1200" \
    -map 0:v -c copy -f rtp -payload_type 96 "rtp://127.0.0.1:$VPORT?pkt_size=1200" >"$WORK/ffmpeg-capture.log" 2>&1
  if wait "$CAP_PID" && [ -s "$CAPTURE.tmp" ]; then
    mv "$CAPTURE.tmp" "$CAPTURE"
  else
    echo "bench_rtc_fanout: recording the capture failed, skipped"; cat "$WORK/capture.log" "$WORK/ffmpeg-capture.log"
    rm -f "$CAPTURE.tmp"; exit 0
  fi
fi

# ---- two namespaces and a veth pair between them
netns_up bench_rtc_fanout || { echo "bench_rtc_fanout: skipped"; exit 0; }
SEGMENT=${SEGMENT:-peer}
if [ "$SEGMENT" = sender ]; then
  if command -v ethtool >/dev/null &&
      "${IN_S[@]}" ethtool -K "$VS" tx-udp-segmentation off >/dev/null 2>&1; then
    echo "UDP segmentation on the sending CPU (the servers' veth end has no offload)"
  else
    echo "bench_rtc_fanout: tx-udp-segmentation could not be turned off (ethtool missing?), SEGMENT=peer"
    SEGMENT=peer
  fi
fi
wait_port() {  # port
  for _ in $(seq 1 150); do
    "${IN_C[@]}" bash -c "exec 3<>/dev/tcp/$SRV_IP/$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# a step: players against a URL, the server's CPU from its pid
run_step() {  # name n pid args...
  local name=$1 n=$2 pid=$3
  shift 3
  local perf_pid=""
  if [ "$name" = ours ] && [ "${PERF:-0}" = 1 ] && command -v perf >/dev/null; then
    timeout $((SECS + 90)) perf record ${PERF_ARGS:--g} -o "$ROOT/build/perf-rtc-$n.data" -p "$pid" \
      -- sleep $((SECS + WARM + 10)) >/dev/null 2>&1 &
    perf_pid=$!
  fi
  local line drops0
  drops0=$(veth_drops)
  run_waited "$WORK/line" timeout $((SECS + WARM + 120)) "${IN_C[@]}" "$LOAD" "$@" --players "$n" --threads "$THREADS" \
    --warmup "$WARM" --seconds "$SECS" --sample "$SAMPLE" --pid "$pid"
  line=$(cat "$WORK/line")
  [ -n "$perf_pid" ] && { kill -INT "$perf_pid" 2>/dev/null; wait "$perf_pid" 2>/dev/null; }
  local load
  load=$(cut -d' ' -f1 /proc/loadavg)
  echo "$name $line veth_drops=$(( $(veth_drops) - drops0 )) rx=$RX segment=$SEGMENT load1=$load" | tee -a "$WORK/results"
  sleep 3
}

PUB_SECS=$(( ( SECS + WARM + 40 ) * 4 + 60 ))

run_ours() {
  read -r HTTP_PORT < <(cd "$ROOT/tests/e2e" && /usr/bin/python3 - "$WORK/ours" <<'EOF'
import os, sys
import lumen
w = lumen.WorkDir()
os.makedirs(sys.argv[1], exist_ok=True)
with open(os.path.join(sys.argv[1], "config.xml"), "w") as f:
    f.write(lumen.config_xml(w.ports, extra='<rtp min="30000" max="30100" que="20000"/>'))
w.cleanup()
print(w.ports["http"])
EOF
)
  (cd "$WORK/ours" && ulimit -n "$(ulimit -Hn)" && exec "${IN_S[@]}" "$BIN" >"$WORK/ours/stdout.log" 2>&1) &
  local server=$!
  PIDS+=("$server")
  wait_port "$HTTP_PORT" || { echo "ours did not listen"; stop_all; return 1; }
  local base="http://$SRV_IP:$HTTP_PORT"
  "${IN_C[@]}" "$LOAD" --publish "$CAPTURE" --url "$base/whip/v1?app=live&name=bench" --seconds "$PUB_SECS" \
    >"$WORK/ours-publisher.log" 2>&1 &
  local pub=$!
  PIDS+=("$pub")
  sleep 3
  kill -0 "$pub" 2>/dev/null || { echo "ours: publisher failed"; cat "$WORK/ours-publisher.log"; stop_all; return 1; }
  for n in $STEPS; do
    run_step ours "$n" "$server" --url "$base/whep/v1?app=live&name=bench"
    kill -0 "$pub" 2>/dev/null || { echo "ours: publisher gone"; cat "$WORK/ours-publisher.log"; break; }
  done
  stop_all
}

run_janus() {
  command -v janus >/dev/null || { echo "bench_rtc_fanout: janus missing (make deps), skipped"; return 0; }
  local lib
  lib=$(dirname "$(dpkg -L janus 2>/dev/null | grep -m1 '/plugins/libjanus_streaming.so$')")
  lib=$(dirname "$lib")
  [ -d "$lib/plugins" ] || { echo "bench_rtc_fanout: janus plugins not found, skipped"; return 0; }
  local cfg="$WORK/janus"
  mkdir -p "$cfg"
  local plugins transports
  plugins=$(cd "$lib/plugins" && ls libjanus_*.so | grep -v streaming | paste -sd, -)
  transports=$(cd "$lib/transports" && ls libjanus_*.so | grep -v http | paste -sd, -)
  cat >"$cfg/janus.jcfg" <<EOF
general: {
	configs_folder = "$cfg"
	plugins_folder = "$lib/plugins"
	transports_folder = "$lib/transports"
	events_folder = "$lib/events"
	loggers_folder = "$lib/loggers"
	debug_level = ${JANUS_DEBUG:-3}
	session_timeout = 0
}
media: {
	rtp_port_range = "20000-40000"
	dtls_mtu = 1200
}
nat: {
	ice_lite = true
	ice_tcp = false
	full_trickle = false
}
plugins: {
	disable = "$plugins"
}
transports: {
	disable = "$transports"
}
events: {
	broadcast = false
}
EOF
  cat >"$cfg/janus.transport.http.jcfg" <<EOF
general: {
	base_path = "/janus"
	http = true
	port = 8088
	https = false
}
admin: {
	admin_http = false
}
EOF
  cat >"$cfg/janus.plugin.streaming.jcfg" <<EOF
general: {
}
bench: {
	type = "rtp"
	id = 1
	description = "bench"
	media = (
		{
			type = "audio"
			mid = "a"
			port = 5002
			pt = 111
			codec = "opus"
		},
		{
			type = "video"
			mid = "v"
			port = 5004
			pt = 96
			codec = "vp8"
		}
	)
}
EOF
  (ulimit -n "$(ulimit -Hn)"; exec "${IN_S[@]}" janus -F "$cfg" -C "$cfg/janus.jcfg" ${JANUS_ARGS:-} >"$WORK/janus.log" 2>&1) &
  local server=$!
  PIDS+=("$server")
  wait_port 8088 || { echo "janus did not listen"; tail -20 "$WORK/janus.log"; stop_all; return 1; }
  "${FEED[@]}" ffmpeg -nostdin -v error -re -stream_loop -1 -i "$SOURCE" \
    -map 0:a -c copy -f rtp -payload_type 111 "rtp://127.0.0.1:5002?pkt_size=1200" \
    -map 0:v -c copy -f rtp -payload_type 96 "rtp://127.0.0.1:5004?pkt_size=1200" >"$WORK/janus-ffmpeg.log" 2>&1 &
  local feed=$!
  PIDS+=("$feed")
  sleep 3
  for n in $STEPS; do
    run_step janus "$n" "$server" --janus "http://$SRV_IP:8088/janus" --mount 1
    kill -0 "$server" 2>/dev/null || { echo "janus gone"; tail -20 "$WORK/janus.log"; break; }
  done
  stop_all
}

run_rtmp() {
  local out
  run_waited "$WORK/rtmp.out" env SERVERS=ours NET=veth RX="$RX" STEPS="$STEPS" SECONDS_PER_STEP="$SECS" \
    bash "$ROOT/bench/bench_rtmp_fanout.sh" "$BIN"
  out=$(cat "$WORK/rtmp.out")
  echo "$out" | grep '^ours players=' | sed 's/^ours /rtmp /' | tee -a "$WORK/results"
}

echo "WebRTC fan-out of a 2.5 Mbit/s 720p30 VP8 + Opus stream, $SECS s per step, players: $STEPS"
for s in $SERVERS; do
  case "$s" in
    ours) run_ours ;;
    janus) run_janus ;;
    rtmp) run_rtmp ;;
  esac
done
[ -f "$WORK/results" ] && /usr/bin/python3 - "$WORK/results" <<'EOF'
import sys
rows = {}
for line in open(sys.argv[1]):
    name, *kv = line.split()
    f = dict(x.split("=", 1) for x in kv if "=" in x)
    if "players" in f:
        rows.setdefault(f["players"], {})[name] = f
order = {"ours": 0, "janus": 1, "rtmp": 2}
print("players  server  cpu_s/GB  lossless  connected  loss %   first packet p50/p95 ms  Mbit/s/player  load1"
      "  dropped: players' sockets / server's / veth")
for n in sorted(rows, key=int):
    for name, f in sorted(rows[n].items(), key=lambda x: order.get(x[0], 9)):
        rtmp = name == "rtmp"
        first = (f.get("ttff_ms_p50"), f.get("ttff_ms_p95")) if rtmp else (f.get("ttfp_ms_p50"), f.get("ttfp_ms_p95"))
        got, lost = int(f.get("frames" if rtmp else "packets", 0)), int(f.get("gaps", 0))
        loss = "-" if rtmp else f"{100.0 * lost / max(1, got + lost):.3f}"
        print(f"{n:>7}  {name:<6}  {float(f['cpu_s_per_gb']):8.3f}  {f['lossless']:>8}  "
              f"{f.get('connected', f.get('playing', '-')):>9}  {loss:>6}  {first[0]:>10} / {first[1]:<10}  "
              f"{float(f['mbit_per_player']):13.2f}  {f['load1']:>5}"
              + ("" if rtmp else f"  {f.get('rcv_rcvbuf_errors', '-')} / "
                 f"{int(f.get('srv_sndbuf_errors', 0)) + int(f.get('srv_rcvbuf_errors', 0))} / {f.get('veth_drops', '-')}"))
EOF
exit 0
