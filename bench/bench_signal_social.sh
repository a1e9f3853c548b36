#!/usr/bin/env bash
# Social signalling load: bench/signal_load registers and logs in CLIENTS
# accounts; for SECONDS_RUN seconds they send "msg_user" to random online peers
# (DIRECT_RATE per second in all) while GROUP_MEMBERS of them, logged in to
# one group chat, receive "msg_group_chat" from ten senders (GROUP_RATE
# messages per second in all). Reported: direct messages delivered per
# second with their 99th-percentile delivery time, group deliveries per
# second and the server's RSS at the start, peak and end of the run. The
# delivery time is split where the kernel took the message into the
# receiver's socket (server's part before, load client's after), and the
# cores the server and the load client ran and waited runnable are shown
# with the server's wake-ups: on a machine short of cores the wait tells.
#   bench/bench_signal_social.sh [path to lumen_castd]
#     CLIENTS=2000 LOAD_THREADS=16 SECONDS_RUN=30 DIRECT_RATE=25000 GROUP_RATE=250 GROUP_MEMBERS=1000
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=$(realpath "${1:-$ROOT/build/lumen_castd}")
LOAD="$(dirname "$BIN")/bench/signal_load"
[ -x "$BIN" ] || { echo "bench_signal_social: no $BIN, skipped"; exit 0; }
[ -x "$LOAD" ] || { echo "bench_signal_social: no $LOAD, skipped"; exit 0; }

WORK=$(mktemp -d /tmp/lumen-bench-social-XXXXXX)
SERVER_PID=""
source "$ROOT/bench/lib/common.bash"
cleanup() {
  stop_pid "$SERVER_PID"; SERVER_PID=""
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

start_server_http "$BIN" "$WORK"
PORT=$HTTP_PORT
"$LOAD" "$PORT" "$SERVER_PID" "${CLIENTS:-2000}" "${LOAD_THREADS:-16}" "${SECONDS_RUN:-30}" social
