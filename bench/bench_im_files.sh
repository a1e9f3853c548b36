#!/usr/bin/env bash
# IM file transfer: bench/im_load downloads and uploads a 256 MiB file over
# loopback TCP and UDP, 1 and 8 clients, and over UDP with 1% chunk loss that
# the client simulates; beside it socat copies the same file over loopback
# TCP. Reported: MB/s and the server's CPU seconds per GB moved.
#   bench/bench_im_files.sh [path to lumen_castd]   (default build/lumen_castd)
#   SIZE_MB=256 CLIENTS="1 8"
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$(realpath "${1:-$ROOT/build/lumen_castd}")
LOAD="$(dirname "$BIN")/bench/im_load"
SIZE_MB=${SIZE_MB:-256}
CLIENTS=${CLIENTS:-"1 8"}
[ -x "$BIN" ] || { echo "bench_im_files: no $BIN, skipped"; exit 0; }
[ -x "$LOAD" ] || { echo "bench_im_files: no $LOAD, skipped"; exit 0; }
command -v /usr/bin/python3 >/dev/null || { echo "bench_im_files: python3 missing, skipped"; exit 0; }

WORK=$(mktemp -d /tmp/lumen-bench-im-XXXXXX)
SERVER_PID=""
source "$ROOT/bench/lib/common.bash"
cleanup() {
  stop_pid "$SERVER_PID"; SERVER_PID=""
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
cpu_s() { awk '{print ($14+$15)/'"$(getconf CLK_TCK)"'}' "/proc/$1/stat"; }

PORT=$(free_port)
mkdir -p "$WORK/ims"
head -c $((SIZE_MB * 1024 * 1024)) /dev/urandom > "$WORK/ims/big.bin"
/usr/bin/python3 - "$ROOT/tests/e2e" "$WORK" "$PORT" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import lumen
ports = {k: lumen.free_port() for k in ("rtmp", "http", "https", "rtsp", "srt", "sip", "turn")}
ports["im"] = int(sys.argv[3])
with open(sys.argv[2] + "/config.xml", "w") as f:
    f.write(lumen.config_xml(ports))
PY
(cd "$WORK" && exec "$BIN" > "$WORK/server.log" 2>&1) &
SERVER_PID=$!
for _ in $(seq 1 100); do
  grep -q "the ims server ip" "$WORK/server.log" "$WORK"/log/* 2>/dev/null && break
  sleep 0.1
done

printf "%-34s %10s %14s\n" "case" "MB/s" "CPU-s per GB"
run() {  # name, im_load args...
  local name=$1; shift
  local c0 c1 out mb bytes
  c0=$(cpu_s "$SERVER_PID")
  out=$("$LOAD" "$@" 2>&1)
  c1=$(cpu_s "$SERVER_PID")
  mb=$(sed -n 's/.*MBps=\([0-9.]*\).*/\1/p' <<<"$out")
  bytes=$(sed -n 's/.*bytes=\([0-9]*\).*/\1/p' <<<"$out")
  awk -v n="$name" -v mb="${mb:-0}" -v b="${bytes:-0}" -v c="$(echo "$c1 - $c0" | bc -l)" -v o="$out" \
    'BEGIN { printf "%-34s %10.1f %14.2f%s\n", n, mb, (b > 0 ? c / (b / 1e9) : 0), (o ~ /failed=0/ ? "" : "  (" o ")") }'
  find "$WORK/ims" -name 'up.bin*' -delete
}
for n in $CLIENTS; do
  run "tcp download, $n client(s)" tcp down "$PORT" big.bin "$n"
  run "tcp upload, $n client(s)" tcp up "$PORT" up.bin "$n" 0 $((SIZE_MB * 1024 * 1024))
  run "udp download, $n client(s)" udp down "$PORT" big.bin "$n"
  run "udp upload, $n client(s)" udp up "$PORT" up.bin "$n" 0 $((SIZE_MB * 1024 * 1024))
  run "udp download 1% loss, $n client(s)" udp down "$PORT" big.bin "$n" 1
  run "udp upload 1% loss, $n client(s)" udp up "$PORT" up.bin "$n" 1 $((SIZE_MB * 1024 * 1024))
done

if command -v socat >/dev/null; then
  SPORT=$(free_port)
  socat -u "TCP-LISTEN:$SPORT,bind=127.0.0.1,reuseaddr" "OPEN:$WORK/socat.out,creat,trunc" &
  SOCAT_PID=$!
  sleep 0.3
  t0=$(date +%s.%N)
  socat -u "OPEN:$WORK/ims/big.bin" "TCP:127.0.0.1:$SPORT"
  wait "$SOCAT_PID"
  t1=$(date +%s.%N)
  awk -v s="$(echo "$t1 - $t0" | bc -l)" -v mb="$SIZE_MB" 'BEGIN { printf "%-34s %10.1f\n", "socat over loopback TCP", mb * 1048576 / s / 1e6 }'
else
  echo "socat missing (make deps): no baseline"
fi
