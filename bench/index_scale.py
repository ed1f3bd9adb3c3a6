#!/usr/bin/env python3
"""The session index at a heavy user's scale, beside Python's json.

    python3 bench/index_scale.py [BUILD_DIR] [SIZES]     (default build, 1000,10000,50000)

For each size, on a fresh home whose index.json holds that many sessions:
tolk-invoke's first listing (the file parsed; its ratio is to the median
of Python's load + dump), later listings (served from
the cache), and one flag edit (set_session_flags, the atomic rewrite
included), each timed from the request line to the end of its reply line,
which is read into one buffer touched before the first request (a fresh
buffer per 29 MB reply cost the driver itself more than tolk-invoke's whole
answer on a virtual machine, where every new page is slow). In the same
run, on the same file: Python's json.load + json.dumps (the listing's peer)
and json.load + change + json.dumps + write + fsync + rename (the edit's).
Medians of ROUNDS, as wall time and as processor time (tolk-invoke's own,
which a busy machine stretches less); the ratios are ours over Python's.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

from invoke_driver import Replies, cpu_seconds

BUILD_DIR = sys.argv[1] if len(sys.argv) > 1 else "build"
SIZES = [int(s) for s in sys.argv[2].split(",")] if len(sys.argv) > 2 else [1_000, 10_000, 50_000]
BIN = os.path.join(BUILD_DIR, "src", "app", "tolk-invoke")
ROUNDS = 7


def item(i):
    project = "/home/u/src/project-%02d" % (i % 12)
    worktree = "w%d" % i if i % 7 == 0 else None
    return {"sessionId": "%08x-0000-4000-8000-%012x" % (i, i), "harness": "claude_code" if i % 3 else "codex",
            "cwd": project + ("/.claude/worktrees/" + worktree if worktree else ""), "projectPath": project,
            "branch": "worktree-" + worktree if worktree else "main", "worktreeName": worktree,
            "worktreeRemoved": False, "title": "Session number %d doing some work on the code base" % i,
            "model": "claude-opus-4-5", "effort": "high" if i % 2 else None, "permissionMode": "auto",
            "fast": False, "status": "idle", "forkFrom": None, "threadId": "t-%d" % i if i % 3 == 0 else None,
            "issues": [{"tracker": "github", "id": str(i), "identifier": "#%d" % i, "title": "Fix the thing",
                        "url": "https://example.com/i/%d" % i}] if i % 5 == 0 else [],
            "parentSessionId": None, "created": "2026-01-01T00:00:00.000Z", "modified": "2026-01-02T00:00:00.000Z",
            "archived": False, "pinned": False, "hidden": False}


def seed(home, n):
    sessions = os.path.join(home, ".tolk", "sessions")
    os.makedirs(sessions)
    path = os.path.join(sessions, "index.json")
    with open(path, "w") as f:
        json.dump([item(i) for i in range(n)], f, separators=(",", ":"))
    return path


def timed(fn):
    """Wall time and this process's processor time of fn()."""
    c0, t0 = time.process_time(), time.perf_counter()
    fn()
    return time.perf_counter() - t0, time.process_time() - c0


def python_list(path):
    with open(path) as f:
        items = json.load(f)
    json.dumps(items, separators=(",", ":"))


def python_edit(path, pinned):
    with open(path) as f:
        items = json.load(f)
    items[len(items) // 2]["pinned"] = pinned
    text = json.dumps(items, separators=(",", ":"))
    tmp = path + ".py.tmp"
    with open(tmp, "w") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, path)


def ms(pair):
    return "%7.1f ms (cpu %6.1f)" % (pair[0] * 1000, pair[1] * 1000)


def median(pairs):
    return statistics.median(p[0] for p in pairs), statistics.median(p[1] for p in pairs)


def run(n):
    with tempfile.TemporaryDirectory() as home:
        path = seed(home, n)
        size = os.path.getsize(path)
        peer_home = os.path.join(home, "peer")
        os.makedirs(peer_home)
        peer = os.path.join(peer_home, "index.json")
        with open(path) as src, open(peer, "w") as dst:
            dst.write(src.read())
        proc = subprocess.Popen([BIN, "--no-startup"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=dict(os.environ, HOME=home))
        replies = Replies(proc.stdout.fileno(), size + size // 4 + (1 << 20))

        def call(cmd, args):
            c0, t0 = cpu_seconds(proc.pid), time.perf_counter()
            os.write(proc.stdin.fileno(), (json.dumps({"cmd": cmd, "args": args}) + "\n").encode())
            n = replies.line()
            took = time.perf_counter() - t0, cpu_seconds(proc.pid) - c0
            if not replies.starts(b'{"ok"'):
                sys.exit(cmd + " failed: " + bytes(replies.buf[:min(n, 200)]).decode(errors="replace"))
            return took

        call("list_projects", {})
        first = call("list_session_index_items", {"archived": False})
        lists, edits, py_lists, py_edits = [], [], [], []
        target = "%08x-0000-4000-8000-%012x" % (n // 2, n // 2)
        for r in range(ROUNDS):
            lists.append(call("list_session_index_items", {"archived": False}))
            py_lists.append(timed(lambda: python_list(peer)))
            edits.append(call("set_session_flags", {"sessionId": target, "pinned": r % 2 == 0}))
            py_edits.append(timed(lambda: python_edit(peer, r % 2 == 0)))
        proc.stdin.close()
        proc.wait()
        lst, pyl = median(lists), median(py_lists)
        edt, pye = median(edits), median(py_edits)
        print("%6d items (%5.1f MB): first list %s, ratio %.2f (cpu %.2f)\n"
              "    list %s, python load+dump %s: ratio %.2f (cpu %.2f)\n"
              "    edit %s, python load+dump+write+fsync %s: ratio %.2f (cpu %.2f)"
              % (n, size / 1e6, ms(first), first[0] / pyl[0], first[1] / pyl[1], ms(lst), ms(pyl), lst[0] / pyl[0], lst[1] / pyl[1],
                 ms(edt), ms(pye), edt[0] / pye[0], edt[1] / pye[1]))


def main():
    if not os.path.exists(BIN):
        sys.exit("no " + BIN)
    for n in SIZES:
        run(n)


if __name__ == "__main__":
    main()
