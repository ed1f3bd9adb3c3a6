#!/usr/bin/env bash
# Runs a command under an Xvfb of its own:  with_xvfb.sh SCREEN NUMBER COMMAND...
# With NUMBER "auto", Xvfb picks a free display itself (-displayfd) and says
# which once it accepts clients, so a run never meets another's server, nor
# the one a test before it is still closing (xvfb-run -a can hand out a
# display number whose server is still going away).
# The server does not reset when its last client leaves (-noreset): a test
# that opens and closes connections in turn would meet the reset, during
# which connections are refused. TOLK_XVFB_RESET=1 keeps Xvfb's own habit.
set -u
screen=$1 number=$2
shift 2
[ "$number" = auto ] && number=""
noreset=-noreset
[ "${TOLK_XVFB_RESET:-}" = 1 ] && noreset=""
tmp=$(mktemp -d) || exit 1
pid=""
stop() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi
  rm -rf "$tmp"
}
trap stop EXIT
trap 'exit 143' TERM INT

for attempt in 1 2 3 4 5 6 7 8 9 10; do
  : >"$tmp/display"
  if [ -n "$number" ]; then
    Xvfb ":$number" -displayfd 3 -screen 0 "$screen" -nolisten tcp $noreset 3>"$tmp/display" 2>"$tmp/log" &
  else
    Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp $noreset 3>"$tmp/display" 2>"$tmp/log" &
  fi
  pid=$!
  # the number is written once the server is ready
  for _ in $(seq 1 600); do
    [ -s "$tmp/display" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ -s "$tmp/display" ]; then break; fi
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; pid=""
  sleep 0.5
done
if [ -z "$pid" ]; then
  echo "with_xvfb: Xvfb did not start:" >&2
  cat "$tmp/log" >&2
  exit 1
fi
export DISPLAY=":$(head -n 1 "$tmp/display")"
"$@"
rc=$?
# A failed run says what the server went through: a display that vanished
# mid-test shows here, not in the test's own output.
if [ "$rc" -ne 0 ]; then
  if kill -0 "$pid" 2>/dev/null; then state="still running"; else state="gone"; fi
  echo "with_xvfb: the command failed ($rc) on $DISPLAY; Xvfb $pid is $state; its log:" >&2
  sed 's/^/  Xvfb: /' "$tmp/log" >&2
fi
exit "$rc"
