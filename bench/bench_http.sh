#!/usr/bin/env bash
# Requests per second and transfer rate of a small web file and a 1 MB
# download, on our server and on nginx serving the same files, both on
# loopback ports of this machine.
#   bench/bench_http.sh [path to lumen_castd]   (default build/lumen_castd)
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$(realpath "${1:-$ROOT/build/lumen_castd}")
WRK_ARGS=(-t4 -c64 -d5s)

for tool in wrk nginx /usr/bin/python3 curl; do
  command -v "$tool" >/dev/null || { echo "bench_http: $tool missing (make deps), skipped"; exit 0; }
done
[ -x "$BIN" ] || { echo "bench_http: no $BIN, skipped"; exit 0; }

WORK=$(mktemp -d /tmp/lumen-bench-http-XXXXXX)
OURS_PID=""
NGINX_PID=""
cleanup() {
  [ -n "$OURS_PID" ] && kill "$OURS_PID" 2>/dev/null && wait "$OURS_PID" 2>/dev/null
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

mkdir -p "$WORK/ours/html" "$WORK/ours/vod" "$WORK/nginx/root/vod" "$WORK/nginx/tmp"
head -c 1024 /dev/urandom | base64 -w 76 | head -c 1024 > "$WORK/ours/html/small.html"
head -c 1048576 /dev/urandom > "$WORK/ours/vod/big.bin"
cp "$WORK/ours/html/small.html" "$WORK/nginx/root/small.html"
cp "$WORK/ours/vod/big.bin" "$WORK/nginx/root/vod/big.bin"
# nginx workers started by root read as an unprivileged user
chmod a+x "$WORK" "$WORK/nginx"
chmod -R a+rX "$WORK/nginx/root"
chmod a+rwx "$WORK/nginx/tmp"

# free ports and our config, the same way the end-to-end tests make them
read -r OURS_PORT NGINX_PORT < <(cd "$ROOT/tests/e2e" && /usr/bin/python3 - "$WORK/ours/config.xml" <<'EOF'
import sys
import lumen
w = lumen.WorkDir()
with open(sys.argv[1], "w") as f:
    f.write(lumen.config_xml(w.ports))
w.cleanup()
print(w.ports["http"], lumen.free_port())
EOF
)

cat > "$WORK/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 4;
error_log $WORK/nginx/error.log;
pid $WORK/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/tmp;
  proxy_temp_path $WORK/nginx/tmp;
  fastcgi_temp_path $WORK/nginx/tmp;
  uwsgi_temp_path $WORK/nginx/tmp;
  scgi_temp_path $WORK/nginx/tmp;
  sendfile on;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/nginx/root;
  }
}
EOF

wait_up() {
  for _ in $(seq 1 100); do
    curl -s -o /dev/null -f "$1" && return 0
    sleep 0.1
  done
  return 1
}

(cd "$WORK/ours" && exec "$BIN" >"$WORK/ours/stdout.log" 2>&1) &
OURS_PID=$!
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" >"$WORK/nginx/stdout.log" 2>&1 &
NGINX_PID=$!

OURS="http://127.0.0.1:$OURS_PORT"
NGINX="http://127.0.0.1:$NGINX_PORT"
wait_up "$OURS/small.html" || { echo "bench_http: our server did not come up"; tail -5 "$WORK/ours/stdout.log"; exit 1; }
wait_up "$NGINX/small.html" || { echo "bench_http: nginx did not come up"; tail -5 "$WORK/nginx/error.log"; exit 1; }

# each server with its own thread or worker count (nginx: 4 workers), so
# the figures compare whole servers on this machine, not cores
echo "== bench_http: wrk ${WRK_ARGS[*]}, $(nproc) cpus"
printf '%-8s %-16s %12s %14s %10s\n' server file req/s transfer/s p50
run() {
  local name=$1 url=$2 file=$3 out rps rate p50
  out=$(wrk "${WRK_ARGS[@]}" --latency "$url" 2>&1)
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  rate=$(awk '/^Transfer\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  printf '%-8s %-16s %12s %14s %10s\n' "$name" "$file" "${rps:-?}" "${rate:-?}" "${p50:-?}"
  grep -E "Non-2xx|Socket errors" <<<"$out" | sed 's/^/         /'
}
run ours  "$OURS/small.html"   "small.html 1KB"
run nginx "$NGINX/small.html"  "small.html 1KB"
run ours  "$OURS/vod/big.bin"  "vod/big.bin 1MB"
run nginx "$NGINX/vod/big.bin" "vod/big.bin 1MB"
