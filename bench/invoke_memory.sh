#!/bin/sh
# Peak resident memory of tolk-invoke for one huge request line, per shape of
# request, on a fresh home (GNU time's "Maximum resident set size").
#   bench/invoke_memory.sh [BUILD_DIR] [MB]      (default build, 100)
# A line costs about its size once; every copy on the way shows here.
set -eu
BUILD_DIR=${1:-build}
MB=${2:-100}
BIN="$BUILD_DIR/src/app/tolk-invoke"
[ -x "$BIN" ] || { echo "no $BIN"; exit 1; }
[ -x /usr/bin/time ] || { echo "needs GNU time (/usr/bin/time)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# MB megabytes of "a", or of text lines with JSON escapes (\n and \").
plain() { head -c $((MB * 1048576)) /dev/zero | tr '\0' a; }
escaped() { yes 'one line of a pasted document, with \"quotes\" and an ending\n' | tr -d '\n' | head -c $((MB * 1048576)); }

shape() { # name, then the request line on stdin
  name=$1
  cat >"$work/line"
  home="$work/home"; rm -rf "$home"; mkdir "$home"
  HOME=$home /usr/bin/time -f "%M" -o "$work/rss" "$BIN" --no-startup <"$work/line" >"$work/out" 2>/dev/null
  kb=$(cat "$work/rss")
  echo "$name: line $(($(wc -c <"$work/line") / 1048576)) MB, peak RSS $((kb / 1024)) MB, reply $(wc -c <"$work/out") bytes"
}

{ printf '{"cmd":"'; plain; printf '"}\n'; } | shape "unknown command, ${MB} MB name"
{ printf '{"cmd":"save_doc","args":{"path":"/nonexistent","text":"'; plain; printf '"}}\n'; } | shape "save_doc, ${MB} MB text"
{ printf '{"cmd":"save_doc","args":{"path":"/nonexistent","text":"'; escaped; printf '"}}\n'; } | shape "save_doc, ${MB} MB escaped text"
{ printf '{"cmd":"list_session_index_items","args":{"archived":"'; plain; printf '"}}\n'; } | shape "wrong type, ${MB} MB string"
echo '{"cmd":"list_projects"}' | shape "small request (baseline)"

# A listing of a large index: peak, and what the process keeps afterwards
# (the index's own cache is the floor).
index_home="$work/index-home"
mkdir -p "$index_home/.tolk/sessions"
python3 - "$index_home/.tolk/sessions/index.json" <<'PY'
import json, sys
items = [{"sessionId": "%08x-0000-4000-8000-%012x" % (i, i), "harness": "claude_code",
          "cwd": "/home/u/src/project-%02d" % (i % 12), "projectPath": "/home/u/src/project-%02d" % (i % 12),
          "branch": "main", "worktreeName": None, "worktreeRemoved": False,
          "title": "Session number %d doing some work on the code base" % i, "model": "opus", "effort": None,
          "permissionMode": "auto", "fast": False, "status": "idle", "forkFrom": None, "threadId": None,
          "issues": [], "parentSessionId": None, "created": "2026-01-01T00:00:00Z",
          "modified": "2026-01-01T00:00:00Z", "archived": i % 10 == 0, "pinned": False, "hidden": False}
         for i in range(20000)]
json.dump(items, open(sys.argv[1], "w"))
PY
listing='{"cmd":"list_session_index_items","args":{"archived":false}}'
echo "$listing" | HOME=$index_home /usr/bin/time -f "%M" -o "$work/rss" "$BIN" --no-startup >"$work/out" 2>/dev/null
echo "20,000-session index ($(($(wc -c <"$index_home/.tolk/sessions/index.json") / 1048576)) MB), one listing: peak RSS $(($(cat "$work/rss") / 1024)) MB, reply $(wc -c <"$work/out") bytes"
kept() { # request line: the process's RSS two seconds after it answered
  { echo "$1"; sleep 3; } | HOME=$index_home "$BIN" --no-startup >/dev/null 2>&1 &
  sleep 2.5
  awk '/VmRSS/ { print int($2 / 1024) }' "/proc/$!/status" # $!: the pipeline's last process
  wait
}
echo "  kept afterwards: $(kept "$listing") MB; the index loaded alone: $(kept '{"cmd":"session_index_item","args":{"sessionId":"x"}}') MB"
