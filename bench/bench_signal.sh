#!/usr/bin/env bash
# Signalling load: bench/signal_load registers CLIENTS accounts, logs them in
# again with their digest on new connections, puts them into 20 live rooms
# and churns (leave, re-enter) for CHURN_SECONDS. Reported: registrations and
# logins per second, the 99th-percentile login reply time, room notes
# delivered per second and the server's RSS per client after the logins and
# at the end.
#   bench/bench_signal.sh [path to lumen_castd]   CLIENTS=2000 LOAD_THREADS=64 CHURN_SECONDS=30
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$(realpath "${1:-$ROOT/build/lumen_castd}")
LOAD="$(dirname "$BIN")/bench/signal_load"
[ -x "$BIN" ] || { echo "bench_signal: no $BIN, skipped"; exit 0; }
[ -x "$LOAD" ] || { echo "bench_signal: no $LOAD, skipped"; exit 0; }

WORK=$(mktemp -d /tmp/lumen-bench-signal-XXXXXX)
SERVER_PID=""
source "$ROOT/bench/lib/common.bash"
cleanup() {
  stop_pid "$SERVER_PID"; SERVER_PID=""
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

start_server_http "$BIN" "$WORK"
PORT=$HTTP_PORT
"$LOAD" "$PORT" "$SERVER_PID" "${CLIENTS:-2000}" "${LOAD_THREADS:-64}" "${CHURN_SECONDS:-30}"
