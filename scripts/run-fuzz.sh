#!/usr/bin/env bash
# Runs every fuzz target for a short, bounded time; fails on the first crash.
set -euo pipefail
build=$(cd "${1:-build-fuzz}" && pwd)
secs=${2:-20}
here=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
targets=("$build"/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then echo "no fuzz targets"; exit 0; fi
pids=()
for t in "${targets[@]}"; do
  [ -x "$t" ] || continue
  name=$(basename "$t")
  corpus="$build/corpus/$name"; mkdir -p "$corpus"
  seeds="$here/fuzz/corpus/$name"
  args=("$corpus"); [ -d "$seeds" ] && args+=("$seeds")
  # a target's words, when it has them, steer the mutations
  [ -f "$here/fuzz/$name.dict" ] && args=("-dict=$here/fuzz/$name.dict" "${args[@]}")
  # every input is a new connection or stream, each allowed its first log
  # line: the server's log (standard output) is closed, libFuzzer reports
  # on standard error
  ( cd "$build" && timeout $((secs + 60)) "./$name" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 \
      -close_fd_mask=1 \
      "${args[@]}" > "$build/$name.log" 2>&1 ) &
  pids+=("$!:$name")
done
rc=0
for p in "${pids[@]}"; do
  if ! wait "${p%%:*}"; then echo "fuzz target ${p#*:} failed:"; tail -40 "$build/${p#*:}.log"; rc=1
  else echo "fuzz target ${p#*:}: ok"; fi
done
exit $rc
