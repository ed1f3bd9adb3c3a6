#!/usr/bin/env python3
"""Whole reads, pages and forks of a long session log: time and peak memory.

    python3 bench/log_scale.py [BUILD_DIR] [EVENTS]      (default build, 200000)

On a fresh home, one session of EVENTS events (about 415 bytes each: user
messages with an image in the session's attachments, tool calls with their
results, answers). tolk-invoke answers, each timed from the request line to
the end of its reply line (read into one buffer touched before the first
request: a fresh buffer per 90 MB reply is slow to fill on a virtual
machine, and that is the driver's cost, not tolk-invoke's), with the
processor time it used, which a busy machine stretches less, and its peak
resident memory over what it held idle just before (VmHWM, reset through
clear_refs before each step):
get_session_by_id of the whole log, the newest page and three older ones
(get_session_by_id with turns, then get_session_page), and fork_session.
With a second BUILD_DIR the fork's log and both answers are compared byte
for byte with what that build made of the same session.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

from invoke_driver import Replies, cpu_seconds

BUILD_DIR = sys.argv[1] if len(sys.argv) > 1 else "build"
EVENTS = int(sys.argv[2]) if len(sys.argv) > 2 else 200_000
OTHER_BUILD = sys.argv[3] if len(sys.argv) > 3 else None
SID = "0190a5b2-7c1e-7000-8000-00000000000a"
FORK = "0190a5b2-7c1e-7000-8000-0000000000f1"
TS = "2026-12-01T10:00:00.000Z"


def payload(seq, home):
    k = seq % 20
    if k == 0:
        images = [{"path": "%s/.tolk/attachments/%s/shot-%d.png" % (home, SID, seq), "url": None,
                   "mimeType": "image/png"}] if seq % 100 == 0 else []
        return {"type": "user_message", "text": "question %d about the code: why does the parser stop at the "
                "second line of the file, and what would change if it read the rest lazily?" % seq,
                "images": images, "issues": [], "baseline": None, "queued": False, "from": None, "cwd": None}
    if k % 3 == 1:
        return {"type": "tool_call_started", "callId": "call-%d" % seq, "name": "Read", "toolType": "file_read",
                "input": {"file_path": "/home/u/src/project/src/parser/reader_%d.cpp" % seq, "limit": 200},
                "rawInput": None, "title": "Read reader_%d.cpp" % seq}
    if k % 3 == 2:
        return {"type": "tool_call_completed", "callId": "call-%d" % (seq - 1),
                "result": {"text": "    1\t#include \"parser/reader.h\"\n    2\t\n    3\tnamespace parser {\n" * 2,
                           "isError": False, "structured": None, "exitCode": None, "durationMs": 12, "images": []}}
    return {"type": "assistant_text", "block": None, "text": "An answer line %d with some words in it about the "
            "reader, the buffer it fills and the lines it hands on to the decoder one at a time." % seq}


def seed(home):
    sessions = os.path.join(home, ".tolk", "sessions")
    os.makedirs(sessions)
    os.makedirs(os.path.join(home, ".tolk", "attachments", SID))
    with open(os.path.join(home, ".tolk", "attachments", SID, "shot-0.png"), "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
    item = {"sessionId": SID, "harness": "claude_code", "cwd": home, "projectPath": home, "branch": None,
            "worktreeName": None, "worktreeRemoved": False, "title": "big", "model": "", "effort": None,
            "permissionMode": "auto", "fast": False, "status": "idle", "forkFrom": None, "threadId": None,
            "issues": [], "parentSessionId": None, "created": TS, "modified": TS, "archived": False,
            "pinned": False, "hidden": False}
    with open(os.path.join(sessions, "index.json"), "w") as f:
        json.dump([item], f, separators=(",", ":"))
    with open(os.path.join(sessions, SID + ".jsonl"), "w") as f:
        for seq in range(EVENTS):
            f.write(json.dumps({"id": "0190a5b2-7c1e-7000-8000-%012x" % seq, "sessionId": SID,
                                "harness": "claude_code", "seq": seq, "ts": TS, "turnId": "turn-%d" % (seq // 20),
                                "subagent": None, "payload": payload(seq, home)}, separators=(",", ":")) + "\n")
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


class Driver:
    def __init__(self, build, home, room):
        self.proc = subprocess.Popen([os.path.join(build, "src", "app", "tolk-invoke"), "--no-startup"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=dict(os.environ, HOME=home))
        self.replies = Replies(self.proc.stdout.fileno(), room)

    def send(self, cmd, args):
        """The reply's length, its bytes in self.replies.buf."""
        os.write(self.proc.stdin.fileno(), (json.dumps({"cmd": cmd, "args": args}) + "\n").encode())
        n = self.replies.line()
        if not self.replies.buf.startswith(b'{"ok"'):
            sys.exit(cmd + " failed: " + bytes(self.replies.buf[:min(n, 300)]).decode(errors="replace"))
        return n

    def call(self, cmd, args):
        return bytes(self.replies.view[:self.send(cmd, args)])

    def step(self, name, cmd, args):
        """The reply, after printing its time and the peak over idle."""
        pid = self.proc.pid
        idle = settle(pid)
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")  # VmHWM back to the current RSS
        c0, t0 = cpu_seconds(pid), time.perf_counter()
        n = self.send(cmd, args)
        took, cpu = time.perf_counter() - t0, cpu_seconds(pid) - c0
        peak = status(pid, "VmHWM")
        reply = bytes(self.replies.view[:n])
        print("  %-28s %7.3f s (cpu %6.3f s)   peak %4d MB over idle %4d MB   reply %5.1f MB"
              % (name, took, cpu, peak - idle, idle, len(reply) / 1e6))
        return reply

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def measure(build, home, log_bytes):
    d = Driver(build, home, log_bytes + log_bytes // 4 + (1 << 20))
    d.call("list_projects", {})
    whole = d.step("get_session_by_id (whole)", "get_session_by_id", {"sessionId": SID})
    page = json.loads(d.step("newest page (5 turns)", "get_session_by_id", {"sessionId": SID, "turns": 5}))["ok"]
    for i in range(3):
        before = page["olderBefore"]
        page = json.loads(d.step("older page %d (5 turns)" % (i + 1), "get_session_page",
                                 {"sessionId": SID, "before": before, "turns": 5}))["ok"]
    fork = d.step("fork_session", "fork_session", {"sessionId": SID, "forkId": FORK, "worktree": False})
    d.close()
    with open(os.path.join(home, ".tolk", "sessions", FORK + ".jsonl"), "rb") as f:
        fork_log = f.read()
    return whole, fork, fork_log


def without_times(reply):
    """The fork's answer without its item's creation times, which differ by run."""
    value = json.loads(reply)["ok"]
    value.pop("created")
    value.pop("modified")
    return value


def main():
    with tempfile.TemporaryDirectory() as home:
        size = seed(home)
        print("%d-event log (%.1f MB), %s" % (EVENTS, size / 1e6, BUILD_DIR))
        ours = measure(BUILD_DIR, home, size)
        if OTHER_BUILD:
            for name in (FORK + ".jsonl",):
                os.unlink(os.path.join(home, ".tolk", "sessions", name))
            with open(os.path.join(home, ".tolk", "sessions", "index.json")) as f:
                index = json.load(f)
            with open(os.path.join(home, ".tolk", "sessions", "index.json"), "w") as f:
                json.dump([i for i in index if i["sessionId"] != FORK], f, separators=(",", ":"))
            print("%s, for comparison" % OTHER_BUILD)
            theirs = measure(OTHER_BUILD, home, size)
            print("whole read same: %s; fork log same: %s; fork answer same (but its times): %s"
                  % (ours[0] == theirs[0], ours[2] == theirs[2], without_times(ours[1]) == without_times(theirs[1])))


if __name__ == "__main__":
    main()
