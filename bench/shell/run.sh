#!/bin/sh
# Start-up to text on screen, and memory of the whole process tree (the app
# and the WebKit processes it starts), under Xvfb on a generated home.
#   bench/shell/run.sh [BUILD_DIR] [RUNS] [SESSIONS] [--start-only]
# With SESSIONS (above ten) the index is that long and the title search is
# timed a key at a time instead of opening sessions; --start-only stops each
# run at the text. The heavy user's case, on two cores:
#   taskset -c 0,1 bench/shell/run.sh build 3 50000 --start-only
# Targets: text under 1 s (50,000 sessions included); tree under 300 MiB RSS
# idle; the web process grows by less than 50 MB over five opened sessions.
set -eu
BUILD_DIR=${1:-build}
RUNS=${2:-3}
SESSIONS=${3:-10}
ONLY=${4:-}
case "$ONLY" in "" | --start-only) ;; *) echo "usage: $0 [BUILD_DIR] [RUNS] [SESSIONS] [--start-only]" >&2; exit 2 ;; esac
exec xvfb-run -a -s "-screen 0 1440x900x24" "$BUILD_DIR/bench/shell/startup_bench" $ONLY "$BUILD_DIR/src/app/tolk-desktop" "$RUNS" "$SESSIONS"
