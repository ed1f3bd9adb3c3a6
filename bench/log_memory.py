#!/usr/bin/env python3
"""Resident memory of tolk-invoke around whole-log reads of a large session.

    python3 bench/log_memory.py [BUILD_DIR] [EVENTS]      (default build, 200000)

On a fresh home, one session of EVENTS events: the driver's RSS idle before
any work, its peak while it answers six whole-log reads and two forks, and
its RSS once the work has ended and it is idle again. What a large answer
used should go back, so "after" stays near "before".
"""
import json
import os
import subprocess
import sys
import tempfile
import time

BUILD_DIR = sys.argv[1] if len(sys.argv) > 1 else "build"
EVENTS = int(sys.argv[2]) if len(sys.argv) > 2 else 200_000
BIN = os.path.join(BUILD_DIR, "src", "app", "tolk-invoke")
SID = "0190a5b2-7c1e-7000-8000-00000000000a"


def seed(home):
    sessions = os.path.join(home, ".tolk", "sessions")
    os.makedirs(sessions)
    item = {"sessionId": SID, "harness": "claude_code", "cwd": home, "projectPath": home, "branch": None,
            "worktreeName": None, "worktreeRemoved": False, "title": "big", "model": "", "effort": None,
            "permissionMode": "auto", "fast": False, "status": "idle", "forkFrom": None, "threadId": None,
            "issues": [], "parentSessionId": None, "created": "2026-12-01T10:00:00.000Z",
            "modified": "2026-12-01T10:00:00.000Z", "archived": False, "pinned": False, "hidden": False}
    with open(os.path.join(sessions, "index.json"), "w") as f:
        json.dump([item], f, separators=(",", ":"))
    with open(os.path.join(sessions, SID + ".jsonl"), "w") as f:
        for seq in range(EVENTS):
            if seq % 20 == 0:
                payload = {"type": "user_message", "text": "question %d about the code" % seq, "images": []}
            else:
                payload = {"type": "assistant_text", "text": "an answer line %d with some words in it" % seq}
            f.write(json.dumps({"id": "e%d" % seq, "sessionId": SID, "harness": "claude_code", "seq": seq,
                                "ts": "2026-12-01T10:00:00.000Z", "turnId": None, "subagent": None,
                                "payload": payload}, separators=(",", ":")) + "\n")
    return os.path.getsize(os.path.join(sessions, SID + ".jsonl"))


def status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) // 1024
    return 0


def settle(pid):
    """RSS once it stops changing: the driver is idle."""
    last = -1
    for _ in range(50):
        time.sleep(0.2)
        now = status(pid, "VmRSS")
        if now == last:
            return now
        last = now
    return last


def main():
    if not os.path.exists(BIN):
        sys.exit("no " + BIN)
    with tempfile.TemporaryDirectory() as home:
        size = seed(home)
        proc = subprocess.Popen([BIN, "--no-startup"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=dict(os.environ, HOME=home), text=True)

        def call(cmd, args):
            proc.stdin.write(json.dumps({"cmd": cmd, "args": args}) + "\n")
            proc.stdin.flush()
            reply = proc.stdout.readline()
            if not reply.startswith('{"ok"'):
                sys.exit(cmd + " failed: " + reply[:200])
            return len(reply)

        call("list_projects", {})
        before = settle(proc.pid)
        print("%d-event log (%d MB); RSS before: %d MB" % (EVENTS, size // 1048576, before))
        for i in range(6):
            n = call("get_session_by_id", {"sessionId": SID})
            print("  after whole-log read %d (%d MB reply): RSS %d MB" % (i + 1, n // 1048576, settle(proc.pid)))
        for i in range(2):
            fork = "0190a5b2-7c1e-7000-8000-0000000000f%d" % i
            call("fork_session", {"sessionId": SID, "forkId": fork, "worktree": False})
            print("  after fork %d: RSS %d MB" % (i + 1, settle(proc.pid)))
        peak = status(proc.pid, "VmHWM")
        after = settle(proc.pid)
        print("RSS during (peak): %d MB; after, idle: %d MB" % (peak, after))
        proc.stdin.close()
        proc.wait()


main()
