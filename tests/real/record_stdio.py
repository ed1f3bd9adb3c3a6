#!/usr/bin/env python3
"""Runs an agent program with its standard input and output recorded.

record_stdio.py DIR PROGRAM ARGS...: PROGRAM takes this process's place (same
pid, so its starter's pidfd and signals reach it), while a forked copier
passes the starter's lines to it and its lines back, writing them to
DIR/PID.sent and DIR/PID.received."""
import os
import sys
import threading

out_dir, program, args = sys.argv[1], sys.argv[2], sys.argv[2:]
pid = os.getpid()
to_agent_r, to_agent_w = os.pipe()
from_agent_r, from_agent_w = os.pipe()


def copy(source, sink, log_path):
    with open(log_path, "ab", buffering=0) as log:
        while True:
            try:
                chunk = os.read(source, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            log.write(chunk)
            try:
                os.write(sink, chunk)
            except OSError:
                break
    os.close(sink)


if os.fork() == 0:
    os.close(to_agent_r)
    os.close(from_agent_w)
    base = os.path.join(out_dir, str(pid))
    up = threading.Thread(target=copy, args=(0, to_agent_w, base + ".sent"))
    down = threading.Thread(target=copy, args=(from_agent_r, 1, base + ".received"))
    up.start()
    down.start()
    # Once the agent's output ends, nothing more will be read from it.
    down.join()
    os._exit(0)

os.dup2(to_agent_r, 0)
os.dup2(from_agent_w, 1)
for fd in (to_agent_r, to_agent_w, from_agent_r, from_agent_w):
    os.close(fd)
os.execvp(program, args)
