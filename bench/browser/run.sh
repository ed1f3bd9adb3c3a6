#!/bin/sh
# Memory per further browser session and 1x capture time, under Xvfb on a
# fresh home.   bench/browser/run.sh [BUILD_DIR]
# Targets: about 100 MB per further session, a 1x capture under 20 ms.
set -eu
BUILD_DIR=${1:-build}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
HOME=$home exec xvfb-run -a -s "-screen 0 1440x900x24" "$BUILD_DIR/bench/browser/browser_bench"
