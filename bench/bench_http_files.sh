#!/usr/bin/env bash
# File delivery cost: wrk on a 256 KB file as a static web file, a live
# segment (.ts) and a /vod/ download, on our server and on nginx (one worker,
# sendfile) in the same run, both on loopback ports of this machine. Reports
# requests/s, the server's CPU seconds over the run (utime + stime from
# /proc/PID/stat, nginx's master and workers together) and CPU seconds per
# delivered GB, and our CPU per GB against nginx's. Like is set against like:
# ours as it is (one work thread per processor) beside nginx with one worker
# per processor, and ours pinned to one processor (so one work thread) beside
# nginx's single worker; each row of ours gives both ratios.
# Every served path, ours and nginx's, is a hard link of one file, so all of
# them read the same page-cache pages (a file's cost per byte depends on how
# it was written: copies made differently differ by some 15%).
#   bench/bench_http_files.sh [path to lumen_castd]   (default build/lumen_castd)
#   REPEAT=N: each case N times, the servers taking turns; the median run is
#   reported (for a busy machine); SECS=S: S seconds a run instead of 10
#   (to try a change quickly; the figures to report use 10)
# Run under taskset to measure on fewer processors: every server, nginx's
# worker count and wrk stay inside the given set.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$(realpath "${1:-$ROOT/build/lumen_castd}")
REPEAT=${REPEAT:-1}
WRK_ARGS=(-t4 -c200 "-d${SECS:-10}s")
SIZE=262144

for tool in wrk nginx taskset /usr/bin/python3 curl; do
  command -v "$tool" >/dev/null || { echo "bench_http_files: $tool missing (make deps), skipped"; exit 0; }
done
[ -x "$BIN" ] || { echo "bench_http_files: no $BIN, skipped"; exit 0; }
. "$ROOT/bench/lib/common.bash"

WORK=$(mktemp -d /tmp/lumen-bench-files-XXXXXX)
OURS_PID=""
PINNED_PID=""
NGINX_PID=""
NGINXN_PID=""
cleanup() {
  stop_pid "$OURS_PID"
  stop_pid "$PINNED_PID"
  stop_pid "$NGINX_PID"
  stop_pid "$NGINXN_PID"
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

mkdir -p "$WORK/ours/html" "$WORK/ours/vod" "$WORK/ours/live/127.0.0.1/cam1" \
  "$WORK/nginx/root/vod" "$WORK/nginx/root/live/cam1" "$WORK/nginx/tmp" "$WORK/nginxn"
head -c "$SIZE" /dev/urandom > "$WORK/random.bin"
cp "$WORK/random.bin" "$WORK/f256k.bin"
# nginx workers started by root read as an unprivileged user
chmod a+r "$WORK/f256k.bin"
mkdir -p "$WORK/pinned/html" "$WORK/pinned/vod" "$WORK/pinned/live/127.0.0.1/cam1"
for d in ours pinned; do
  ln "$WORK/f256k.bin" "$WORK/$d/html/f256k.bin"
  ln "$WORK/f256k.bin" "$WORK/$d/vod/f256k.bin"
  ln "$WORK/f256k.bin" "$WORK/$d/live/127.0.0.1/cam1/seg.ts"
done
ln "$WORK/f256k.bin" "$WORK/nginx/root/f256k.bin"
ln "$WORK/f256k.bin" "$WORK/nginx/root/vod/f256k.bin"
ln "$WORK/f256k.bin" "$WORK/nginx/root/live/cam1/seg.ts"
chmod a+x "$WORK" "$WORK/nginx" "$WORK/nginxn"
chmod -R a+rX "$WORK/nginx/root"
chmod a+rwx "$WORK/nginx/tmp"
# free ports and our configs, the same way the end-to-end tests make them
read -r OURS_PORT PINNED_PORT NGINX_PORT NGINXN_PORT < <(cd "$ROOT/tests/e2e" && /usr/bin/python3 - "$WORK" <<'EOF'
import sys
import lumen
ports = []
for name in ("ours", "pinned"):
    w = lumen.WorkDir()
    with open(sys.argv[1] + "/" + name + "/config.xml", "w") as f:
        f.write(lumen.config_xml(w.ports))
    w.cleanup()
    ports.append(w.ports["http"])
a = lumen.free_port()
b = lumen.free_port()
while b == a:
    b = lumen.free_port()
print(ports[0], ports[1], a, b)
EOF
)

# nginx_conf DIR WORKERS PORT: both serve the same root
nginx_conf() {
cat > "$1/nginx.conf" <<EOF
daemon off;
worker_processes $2;
error_log $1/error.log;
pid $1/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/tmp;
  proxy_temp_path $WORK/nginx/tmp;
  fastcgi_temp_path $WORK/nginx/tmp;
  uwsgi_temp_path $WORK/nginx/tmp;
  scgi_temp_path $WORK/nginx/tmp;
  sendfile on;
  keepalive_requests 1000000;
  types { video/MP2T ts; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$3;
    root $WORK/nginx/root;
  }
}
EOF
}
nginx_conf "$WORK/nginx" 1 "$NGINX_PORT"
nginx_conf "$WORK/nginxn" "$(nproc)" "$NGINXN_PORT"

wait_up() {
  for _ in $(seq 1 100); do
    curl -s -o /dev/null -f "$1" && return 0
    sleep 0.1
  done
  return 1
}

(cd "$WORK/ours" && exec "$BIN" >"$WORK/ours/stdout.log" 2>&1) &
OURS_PID=$!
# the last processor this script may use: an outer taskset (the project's
# machine kind measured on a larger one) holds for the pinned server too
LAST_CPU=$(/usr/bin/python3 -c 'import os; print(max(os.sched_getaffinity(0)))')
(cd "$WORK/pinned" && exec taskset -c "$LAST_CPU" "$BIN" >"$WORK/pinned/stdout.log" 2>&1) &
PINNED_PID=$!
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" >"$WORK/nginx/stdout.log" 2>&1 &
NGINX_PID=$!
nginx -p "$WORK/nginxn" -c "$WORK/nginxn/nginx.conf" >"$WORK/nginxn/stdout.log" 2>&1 &
NGINXN_PID=$!

OURS="http://127.0.0.1:$OURS_PORT"
PINNED="http://127.0.0.1:$PINNED_PORT"
NGINX="http://127.0.0.1:$NGINX_PORT"
NGINXN="http://127.0.0.1:$NGINXN_PORT"
wait_up "$OURS/f256k.bin" || { echo "bench_http_files: our server did not come up"; tail -5 "$WORK/ours/stdout.log"; exit 1; }
wait_up "$PINNED/f256k.bin" || { echo "bench_http_files: pinned server did not come up"; tail -5 "$WORK/pinned/stdout.log"; exit 1; }
wait_up "$NGINX/f256k.bin" || { echo "bench_http_files: nginx did not come up"; tail -5 "$WORK/nginx/error.log"; exit 1; }
wait_up "$NGINXN/f256k.bin" || { echo "bench_http_files: nginx (workers per cpu) did not come up"; tail -5 "$WORK/nginxn/error.log"; exit 1; }

TICK=$(getconf CLK_TCK)
# CPU ticks of a process and its children (nginx's worker is the master's child)
cpu_ticks() {
  local total=0 p
  for p in "$1" $(cat "/proc/$1/task/$1/children" 2>/dev/null); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

echo "== bench_http_files: wrk ${WRK_ARGS[*]}, 256 KB file, $(nproc) cpus, $REPEAT run(s) each, load $(cut -d' ' -f1-3 /proc/loadavg) (nginx: sendfile)"
printf '%-6s %-10s %10s %10s %10s %10s %8s %8s\n' case server req/s GB CPU-s CPU-s/GB vs-1w "vs-$(nproc)w"
# measure CASE NAME PID URL: one wrk run, its figures appended to the case's
# list of runs of that server ("reqs secs cpu-ticks"); errors shown at once
measure() {
  local case=$1 name=$2 pid=$3 url=$4 out before after reqs secs errs
  before=$(cpu_ticks "$pid")
  out=$(wrk "${WRK_ARGS[@]}" "$url" 2>&1)
  after=$(cpu_ticks "$pid")
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  secs=$(sed -n 's/.*requests in \([0-9.]*\)s.*/\1/p' <<<"$out")
  errs=$(grep -E "Non-2xx|Socket errors" <<<"$out")
  echo "${reqs:-0} ${secs:-10} $((after - before))" >> "$WORK/runs.$case.$name"
  [ -n "$errs" ] && sed "s/^/  $case $name: /" <<<"$errs"
  return 0
}
# report CASE NAME: the run of median CPU per GB
report() {
  /usr/bin/python3 - "$1" "$2" "$WORK/runs.$1.$2" "$TICK" "$SIZE" "$WORK/base.$1" <<'EOF'
import os, sys
case, name, runs_file, tick, size, base_file = sys.argv[1:7]
# nginx rows are the bases: the single worker's, then one worker per processor
def base(which):
    f = base_file + "." + which
    return float(open(f).read()) if os.path.exists(f) else None
runs = []
for line in open(runs_file):
    reqs, secs, ticks = line.split()
    gb = int(reqs) * int(size) / 1e9
    cpu = int(ticks) / int(tick)
    runs.append((cpu / gb if gb else float("inf"), int(reqs) / float(secs), gb, cpu))
runs.sort()
per_gb, rate, gb, cpu = runs[(len(runs) - 1) // 2]
ratios = ["%.2f" % (per_gb / b) if b and name.startswith("ours") else "-" for b in (base("1w"), base("nw"))]
line = "%-6s %-10s %10.0f %10.2f %10.2f %10.3f %8s %8s" % (case, name, rate, gb, cpu, per_gb, *ratios)
if len(runs) > 1:
    line += "  (runs: " + " ".join("%.3f" % r[0] for r in runs) + ")"
print(line)
if name.startswith("nginx"):
    with open(base_file + (".1w" if name == "nginx" else ".nw"), "w") as f:
        f.write("%.6f" % per_gb)
EOF
}
for c in "static /f256k.bin" "ts /live/cam1/seg.ts" "vod /vod/f256k.bin"; do
  read -r case path <<<"$c"
  for _ in $(seq 1 "$REPEAT"); do
    measure "$case" nginx "$NGINX_PID" "$NGINX$path"
    measure "$case" "nginx-$(nproc)w" "$NGINXN_PID" "$NGINXN$path"
    measure "$case" ours "$OURS_PID" "$OURS$path"
    measure "$case" ours-1cpu "$PINNED_PID" "$PINNED$path"
  done
  # nginx first: its CPU per GB is the base of our ratio
  for name in nginx "nginx-$(nproc)w" ours ours-1cpu; do report "$case" "$name"; done
done
echo "(vs-1w, vs-$(nproc)w: our CPU-s per GB over nginx's with 1 and $(nproc) workers, the goal at most 1.50;"
echo " like with like: ours-1cpu (pinned to cpu $LAST_CPU, so one work thread) vs-1w, ours vs-$(nproc)w)"
