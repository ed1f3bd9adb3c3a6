#!/usr/bin/env python3
"""The companion-CLI socket under a storm of listings, on a 64 MB index.

    python3 bench/socket_storm.py [TOLK_INVOKE] [SESSIONS] [LEAVERS] [HOLDERS]
        (default build/src/app/tolk-invoke, 110000 sessions (64 MB), 10000, 256)

Two runs, each on a fresh tolk-invoke serving its socket:
- leavers: LEAVERS clients (10 a process, as many `tolk`s would) each send
  a listing of every session and close their connection at once; then one
  client asks for the same listing, and
  the time until its answer is the figure (how long the socket answered
  nobody), with the server's peak resident memory;
- holders: HOLDERS clients (16 a process, the per-process cap) send the
  listing and read nothing; one more client asks for it, and the time until
  its answer (an answer or the refusal over the budget) is the figure, with
  the peak resident memory against the 256 MiB budget of held answers
  (beside what the process holds before the storm: the index as read).
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from index_scale import seed  # noqa: E402

BIN = sys.argv[1] if len(sys.argv) > 1 else "build/src/app/tolk-invoke"
SESSIONS = int(sys.argv[2]) if len(sys.argv) > 2 else 110_000
LEAVERS = int(sys.argv[3]) if len(sys.argv) > 3 else 10_000
HOLDERS = int(sys.argv[4]) if len(sys.argv) > 4 else 256
LINE = json.dumps({"v": 6, "cmd": "list_sessions", "all": True}).encode() + b"\n"
PER_PROCESS = 16


def status_mb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) // 1024
    return -1


def peak_mb(pid):
    return status_mb(pid, "VmHWM")


def start(home):
    env = dict(os.environ, HOME=home)
    env.pop("TOLK_ENDPOINT", None)
    server = subprocess.Popen([BIN, "--no-startup", "--socket"], env=env, stdin=subprocess.PIPE,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    path = os.path.join(home, ".tolk", "tolk.sock")
    for _ in range(600):
        if os.path.exists(path):
            try:
                s = socket.socket(socket.AF_UNIX)
                s.connect(path)
                s.close()
                break
            except OSError:
                pass
        time.sleep(0.05)
    return server, path


def ask(path):
    """Seconds until the listing's answer line is whole, and its status."""
    t0 = time.monotonic()
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    s.sendall(LINE)
    s.shutdown(socket.SHUT_WR)
    got = bytearray()
    while not got.endswith(b"\n"):
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        got += chunk
    s.close()
    waited = time.monotonic() - t0  # not the client's own parse of the answer
    answer = json.loads(bytes(got)) if got else {"status": "nothing"}
    status = answer["status"] + (": " + answer["message"][:120] if answer["status"] == "error" else "")
    return waited, status, len(got)


LEAVERS_PER_PROCESS = 10


def leavers(path):
    pids = []
    for _ in range(0, LEAVERS, LEAVERS_PER_PROCESS):
        pid = os.fork()
        if pid == 0:
            for _ in range(LEAVERS_PER_PROCESS):
                s = socket.socket(socket.AF_UNIX)
                s.connect(path)
                s.sendall(LINE)
                s.close()
            os._exit(0)
        pids.append(pid)
    for pid in pids:
        os.waitpid(pid, 0)


def holders(path):
    """Children holding HOLDERS connections that read nothing; their pids."""
    pids = []
    for start_at in range(0, HOLDERS, PER_PROCESS):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            held = []
            for _ in range(min(PER_PROCESS, HOLDERS - start_at)):
                s = socket.socket(socket.AF_UNIX)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.connect(path)
                s.sendall(LINE)
                held.append(s)
            os.write(w, b"x")
            signal.pause()
            os._exit(0)
        os.close(w)
        os.read(r, 1)
        os.close(r)
        pids.append(pid)
    return pids


def run(name, storm):
    home = tempfile.mkdtemp(prefix="tolk-storm-")
    try:
        seed(home, SESSIONS)
        os.chmod(os.path.join(home, ".tolk"), 0o700)
        index_mb = os.path.getsize(os.path.join(home, ".tolk", "sessions", "index.json")) / 1e6
        server, path = start(home)
        first, _, size = ask(path)  # the index read once: later listings are served from memory
        resident = status_mb(server.pid, "VmRSS")  # the index as read, before the storm
        with open(f"/proc/{server.pid}/clear_refs", "w") as f:
            f.write("5")  # the peak from here on: the storm's, not the index's first read
        t0 = time.monotonic()
        children = storm(path)
        sent = time.monotonic() - t0
        waited, status, _ = ask(path)
        peak = peak_mb(server.pid)
        for pid in children or []:
            os.kill(pid, signal.SIGTERM)
            os.waitpid(pid, 0)
        server.kill()
        server.wait()
        print(f"{name}: index {index_mb:.0f} MB, answer {size / 1e6:.0f} MB (first listing {first:.2f} s); "
              f"storm sent in {sent:.1f} s; the next client answered after {waited:.2f} s ({status}); "
              f"peak RSS during the storm {peak} MB ({resident} MB resident before it)", flush=True)
    finally:
        shutil.rmtree(home, ignore_errors=True)


run(f"{LEAVERS} clients that send and leave", leavers)
run(f"{HOLDERS} clients that read nothing", holders)
