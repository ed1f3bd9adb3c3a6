#!/usr/bin/env python3
"""The walk over a session's life (tests/session/walk_test.cpp), many seeds.

    python3 bench/walk_seeds.py [BUILD_DIR] [FIRST_SEED] [SEEDS] [STEPS] [JOBS] [OUT_DIR]
    (default build, 1000, 40, 60, 2, a fresh temporary folder)

New sessions take claude, codex and pi in turn; TOLK_WALK_HARNESSES=2 leaves
pi out, as CI's seeds do.
Walks seeds FIRST_SEED .. FIRST_SEED+SEEDS-1, STEPS steps each, JOBS walks
at a time, and prints the figures: seeds and steps walked, time taken, and
every fault found (the same words for the same fault) with how many walks
found it and the first seed and step that did. Each walk's replayable
script is left in OUT_DIR as walk-<seed>.txt, and what each fault left in
the home the moment it was seen in OUT_DIR/evidence-<seed>-*; replay one with
TOLK_WALK_SCRIPT=OUT_DIR/walk-<seed>.txt build/tests/session/session_walk_test
--gtest_filter=WalkReplay.*
"""
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile
import time

BUILD_DIR = sys.argv[1] if len(sys.argv) > 1 else "build"
FIRST = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
SEEDS = int(sys.argv[3]) if len(sys.argv) > 3 else 40
STEPS = int(sys.argv[4]) if len(sys.argv) > 4 else 60
JOBS = int(sys.argv[5]) if len(sys.argv) > 5 else 2
OUT = sys.argv[6] if len(sys.argv) > 6 else tempfile.mkdtemp(prefix="tolk-walk-")
os.makedirs(OUT, exist_ok=True)
BINARY = os.path.join(BUILD_DIR, "tests", "session", "session_walk_test")
FAULT = re.compile(r"^# fault at step (\d+): (.*?): ")


def walk(seed):
    env = dict(os.environ, TOLK_WALK_SEED=str(seed), TOLK_WALK_STEPS=str(STEPS), TOLK_WALK_OUT=OUT)
    began = time.monotonic()
    subprocess.run([BINARY, "--gtest_filter=WalkReplay.GivenSeedOrScript"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=1800)
    took = time.monotonic() - began
    steps, faults = 0, []
    path = os.path.join(OUT, "walk-%d.txt" % seed)
    if os.path.exists(path):
        for line in open(path, encoding="utf-8", errors="replace"):
            m = FAULT.match(line)
            if m:
                faults.append((m.group(2), int(m.group(1))))
            elif line.strip() and not line.startswith("#"):
                steps += 1
    return seed, steps, took, faults


began = time.monotonic()
found = {}
steps_walked = 0
failing = 0
with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
    for seed, steps, took, faults in pool.map(walk, range(FIRST, FIRST + SEEDS)):
        steps_walked += steps
        failing += bool(faults)
        print("seed %d: %d steps in %.1f s, %d faults" % (seed, steps, took, len(faults)), flush=True)
        for kind, step in faults:
            seen = found.setdefault(kind, {"walks": 0, "first": (seed, step)})
            seen["walks"] += 1
wall = time.monotonic() - began
print()
print("seeds walked: %d (%d..%d), steps walked: %d, %d at a time, %.0f s (%.2f s a step)"
      % (SEEDS, FIRST, FIRST + SEEDS - 1, steps_walked, JOBS, wall, wall * JOBS / max(steps_walked, 1)))
print("walks that found a fault: %d; faults found: %d" % (failing, len(found)))
for kind, seen in sorted(found.items(), key=lambda kv: -kv[1]["walks"]):
    print("  %3d walks  first seed %d step %d: %s" % (seen["walks"], seen["first"][0], seen["first"][1], kind))
print("scripts in", OUT)
