#!/bin/sh
# Start-up to first paint and resident memory of the whole process tree
# (the app and the WebKit processes it starts), under Xvfb on a fresh home.
#   bench/shell/run.sh [BUILD_DIR] [RUNS]      targets: < 500 ms, < 150 MB
set -eu
BUILD_DIR=${1:-build}
RUNS=${2:-5}
exec xvfb-run -a -s "-screen 0 1440x900x24" sh -c '
BIN="$1/bench/shell/shell_first_paint"; RUNS=$2
tree_kb() { # RSS and PSS (kB) of a process and all its descendants
  pids="$1"; frontier="$1"
  while [ -n "$frontier" ]; do
    next=""
    for p in $frontier; do next="$next $(cat /proc/$p/task/*/children 2>/dev/null)"; done
    frontier=$(echo $next); pids="$pids $frontier"
  done
  rss=0; pss=0
  for p in $pids; do
    r=$(awk "/^Rss:/{print \$2}" /proc/$p/smaps_rollup 2>/dev/null || echo 0)
    s=$(awk "/^Pss:/{print \$2}" /proc/$p/smaps_rollup 2>/dev/null || echo 0)
    rss=$((rss + ${r:-0})); pss=$((pss + ${s:-0}))
  done
  echo "$rss $pss $(echo $pids | wc -w)"
}
i=0
while [ $i -lt "$RUNS" ]; do
  i=$((i + 1))
  home=$(mktemp -d); fifo=$home/out; mkfifo "$fifo"
  start=$(date +%s%N)
  HOME=$home XDG_CONFIG_HOME= XDG_DATA_HOME= XDG_CACHE_HOME= "$BIN" > "$fifo" 2>/dev/null &
  pid=$!
  if ! read -r tag painted < "$fifo"; then echo "run $i: no first paint (missing $BIN?)"; exit 1; fi
  ms=$(( (painted - start) / 1000000 ))
  sleep 3
  set -- $(tree_kb $pid)
  echo "run $i: first paint ${ms} ms, process tree ($3 processes) RSS $(($1 / 1024)) MB, PSS $(($2 / 1024)) MB"
  kill $pid; wait $pid 2>/dev/null || true
  rm -rf "$home"
done
' sh "$BUILD_DIR" "$RUNS"
