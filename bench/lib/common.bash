# Sourced by the bench scripts.

# Stops a child: TERM, up to 5 s, then KILL.
stop_pid() {
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null
  for _ in $(seq 1 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

# Starts the server in WORK with the test suite's configuration on free
# ports and waits for its HTTP port: sets SERVER_PID and HTTP_PORT.
start_server_http() {
  local bin=$1 work=$2 root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  HTTP_PORT=$(cd "$root/tests/e2e" && /usr/bin/python3 - "$work/config.xml" <<'PY'
import sys
import lumen
w = lumen.WorkDir()
with open(sys.argv[1], "w") as f:
    f.write(lumen.config_xml(w.ports))
w.cleanup()
print(w.ports["http"])
PY
)
  ulimit -n 65536 2>/dev/null || true
  (cd "$work" && exec "$bin" >"$work/console.log" 2>&1) &
  SERVER_PID=$!
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$HTTP_PORT") 2>/dev/null && break
    sleep 0.1
  done
}

# Traps for a bench: EXIT runs the cleanup given; INT and TERM end the script
# (a trap that only cleaned up would let the script run on into its next step).
bench_traps() {
  trap "$1" EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# Runs a command into OUT in the background and waits for it, so that INT and
# TERM end the script at once (bash runs a trap only after a foreground
# command ends); its pid is in BG_PID meanwhile, for the cleanup to stop.
BG_PID=""
run_waited() {  # out command...
  local out=$1 rc
  shift
  "$@" >"$out" &
  BG_PID=$!
  wait "$BG_PID"
  rc=$?
  BG_PID=""
  return $rc
}
