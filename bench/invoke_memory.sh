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
