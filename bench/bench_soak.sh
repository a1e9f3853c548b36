#!/usr/bin/env bash
# Soak under a mixed load (bench/soak_load.py): five RTMP publishers replaying
# a small FLV file (one to the recording app, one restarting every RESTART s),
# RTMP and HTTP-FLV players churning in rounds, one each of WebSocket-FLV,
# HLS, DASH, RTSP and SRT players, WHEP offers, API polls and signalling
# logins, for DURATION seconds. The server's VmRSS, RssAnon, threads and
# descriptors are sampled every SAMPLE s into a CSV; reported: a row every
# REPORT_MIN minutes and the growth per minute over each half after warm-up.
#   bench/bench_soak.sh [path to lumen_castd]   (default build/lumen_castd)
#   DURATION=3600 SAMPLE=30 REPORT_MIN=5 RECMODE=1 (0 HLS, 1 mp4, 2 DASH recording)
#   PLAYERS=50 FLV_PLAYERS=20 ROUND=10 RESTART=120 WHEP=1 (see bench/soak_load.py)
#   CSV=path: where the samples go (default in the work directory, printed)
#   ATTACH="heaptrack -o FILE -p": run with the server's pid once it listens (a
#   profiler given the server's command would lose its pipe: the server
#   closes every inherited descriptor at start)
#   KEEP=1: the work directory is kept
#   under make bench it runs only with SOAK=1
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$(realpath "${1:-$ROOT/build/lumen_castd}")
LOAD="$(dirname "$BIN")/bench/rtmp_load"
DURATION=${DURATION:-3600}
RECMODE=${RECMODE:-1}

for tool in ffmpeg /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "bench_soak: $tool missing (make deps), skipped"; exit 0; }
done
if [ -n "${MAKELEVEL:-}" ] && [ "${SOAK:-0}" != 1 ]; then
  echo "bench_soak: an hour's run, skipped under make (SOAK=1 runs it)"; exit 0
fi
[ -x "$BIN" ] || { echo "bench_soak: no $BIN, skipped"; exit 0; }
[ -x "$LOAD" ] || { echo "bench_soak: no $LOAD, skipped"; exit 0; }

WORK=$(mktemp -d /tmp/lumen-bench-soak-XXXXXX)
CSV=${CSV:-$WORK/soak.csv}
SERVER_PID=""
ATTACH_PID=""
source "$ROOT/bench/lib/common.bash"
cleanup() {
  stop_pid "$BG_PID"; BG_PID=""
  stop_pid "$SERVER_PID"; SERVER_PID=""
  # the profiler writes its results once the server has ended
  [ -n "$ATTACH_PID" ] && wait "$ATTACH_PID" 2>/dev/null
  [ -n "${PORTS_JSON:-}" ] && (cd "$ROOT/tests/e2e" && /usr/bin/python3 -c "
import json, sys, lumen
for p in json.loads(sys.argv[1]).values(): lumen.release_port(p)" "$PORTS_JSON")
  if [ "${KEEP:-0}" = 1 ]; then echo "kept $WORK"; else rm -rf "$WORK"; fi
}
bench_traps cleanup

PORTS_JSON=$(cd "$ROOT/tests/e2e" && /usr/bin/python3 - "$WORK/config.xml" "$RECMODE" <<'EOF'
import json, sys
import lumen
ports = {k: lumen.free_port() for k in ("rtmp", "http", "https", "rtsp", "srt", "sip", "im", "turn")}
http = (f"<hlssegment>3</hlssegment><hlslivecache>4</hlslivecache><hlsduration>2</hlsduration>"
        f"<dashduration>2</dashduration><recmode>{sys.argv[2]}</recmode><recduration>1</recduration>")
cfg = lumen.config_xml(ports).replace("</rtmp>", "<hassrt>true</hassrt></rtmp>", 1).replace("</http>", http + "</http>", 1)
with open(sys.argv[1], "w") as f:
    f.write(cfg)
print(json.dumps(ports))
EOF
)
[ -n "$PORTS_JSON" ] || { echo "bench_soak: no ports"; exit 1; }
HTTP_PORT=$(echo "$PORTS_JSON" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["http"])')

# a small source, encoded once: the publishers only replay it
if ! ffmpeg -nostdin -v error -f lavfi -i "testsrc2=size=320x180:rate=15" \
    -f lavfi -i "sine=frequency=440:sample_rate=44100" \
    -c:v libx264 -b:v 300k -g 30 -preset ultrafast -tune zerolatency -pix_fmt yuv420p \
    -c:a aac -b:a 64k -t 20 -f flv "$WORK/source.flv" >"$WORK/ffmpeg.log" 2>&1; then
  echo "bench_soak: encoding the source failed, skipped"; cat "$WORK/ffmpeg.log"; exit 0
fi

ulimit -n 65536 2>/dev/null || true
(cd "$WORK" && exec "$BIN" >"$WORK/console.log" 2>&1) &
SERVER_PID=$!
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$HTTP_PORT") 2>/dev/null && break
  sleep 0.2
done
sleep 2
if [ -n "${ATTACH:-}" ]; then
  # shellcheck disable=SC2086
  $ATTACH "$SERVER_PID" >"$WORK/attach.log" 2>&1 &
  ATTACH_PID=$!
  sleep 5
fi

echo "soak of $BIN: ${DURATION} s, recmode $RECMODE, samples into $CSV (server pid $SERVER_PID)"
/usr/bin/python3 "$ROOT/bench/soak_load.py" "$SERVER_PID" "$WORK" "$PORTS_JSON" "$WORK/source.flv" "$LOAD" \
  "$DURATION" "$CSV" &
BG_PID=$!
wait "$BG_PID"
BG_PID=""

/usr/bin/python3 - "$CSV" "${REPORT_MIN:-5}" <<'EOF'
import csv, sys
rows = [r for r in csv.DictReader(open(sys.argv[1]))]
step = float(sys.argv[2]) * 60
if not rows:
    sys.exit(0)
print("minute  rss MB  anon MB  threads  fds  publishes")
nxt = 0
for r in rows:
    t = float(r["seconds"])
    if t >= nxt or r is rows[-1]:
        print(f"{t / 60:6.1f}  {int(r['rss_kb']) / 1024:6.1f}  {int(r['anon_kb']) / 1024:7.1f}  "
              f"{r['threads']:>7}  {r['fds']:>3}  {r['publishes']:>9}")
        while nxt <= t:
            nxt += step
# growth over each half after a warm-up of a tenth of the run (least squares)
def slope(part):
    if len(part) < 3:
        return float("nan")
    xs = [float(r["seconds"]) / 60 for r in part]
    ys = [int(r["rss_kb"]) for r in part]
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)
end = float(rows[-1]["seconds"])
warm = [r for r in rows if float(r["seconds"]) >= end / 10]
mid = end / 10 + (end - end / 10) / 2
a = [r for r in warm if float(r["seconds"]) < mid]
b = [r for r in warm if float(r["seconds"]) >= mid]
print(f"rss growth after warm-up: first half {slope(a):.1f} kB/min, second half {slope(b):.1f} kB/min")
EOF
tail -3 "$WORK/console.log" | grep -i "sanitizer\|error" || true
exit 0
