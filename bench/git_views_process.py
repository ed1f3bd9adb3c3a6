#!/usr/bin/env python3
"""The git views as whole processes, beside git's own, in one sitting.

    python3 bench/git_views_process.py [BUILD_DIR] [ROUNDS] [REPO_DIR]

On the repository git_views_bench generates (100,000 files, 9,000 of them
edited and 1,000 new; made here when missing, kept between runs), each
round runs, one after the other so that a change in the machine's speed
falls on both sides:
  git status --porcelain               and  tolk-invoke work_status
  git status --porcelain + diff --stat and  tolk-invoke changes_since
each tolk-invoke a fresh process (--no-startup: one call, what the
companion CLI's back end or the application after a restart pays) on a
fresh home, and changes_since once more on one home kept for the sitting
(its last snapshot's index kept there, as a user's home keeps it), each
git a whole process with GIT_OPTIONAL_LOCKS=0 as ours runs it. A round's ratio is ours
over git's wall time; a run's is the sum of ours over the sum of git's.
Processor time (the process and the children it waited for) is
given beside. Target: every run at or under 1.15 on each view, on a quiet
machine and pinned to two cores beside a busy loop:
    taskset -c 0,1 python3 bench/git_views_process.py build
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

BUILD_DIR = sys.argv[1] if len(sys.argv) > 1 else "build"
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 6
REPO = sys.argv[3] if len(sys.argv) > 3 else os.path.join(tempfile.gettempdir(), "tolk-bench-git-views-100k")
BIN = os.path.abspath(os.path.join(BUILD_DIR, "src", "app", "tolk-invoke"))
GIT = shutil.which("git") or "/usr/bin/git"
REPO_FILES, CHANGED_FILES, NEW_FILES = 100_000, 10_000, 1_000
TARGET = 1.15


def must_git(*args):
    subprocess.run([GIT, *args], cwd=REPO, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


def file_of(i):
    return os.path.join(REPO, "d%d" % (i // 1000), "e%d" % (i // 50 % 20), "f%d.txt" % i)


def generate():
    """The same tree as git_views_bench's, so either may make it."""
    if os.path.exists(os.path.join(REPO, ".git", "tolk-bench-done")):
        return
    shutil.rmtree(REPO, ignore_errors=True)
    os.makedirs(REPO)
    must_git("init", "-q", "-b", "main")
    for i in range(REPO_FILES):
        if i % 50 == 0:
            os.makedirs(os.path.dirname(file_of(i)), exist_ok=True)
        with open(file_of(i), "w") as f:
            f.write("file %d\nsecond line\n" % i)
    must_git("add", "-A")
    must_git("-c", "user.name=Bench", "-c", "user.email=bench@example.com", "commit", "-q", "-m", "base")
    step = REPO_FILES // (CHANGED_FILES - NEW_FILES)
    for i in range(CHANGED_FILES - NEW_FILES):
        with open(file_of(i * step), "a") as f:
            f.write("changed\n")
    os.makedirs(os.path.join(REPO, "new"))
    for i in range(NEW_FILES):
        with open(os.path.join(REPO, "new", "n%d.txt" % i), "w") as f:
            f.write("new %d\n" % i)
    open(os.path.join(REPO, ".git", "tolk-bench-done"), "w").close()


def timed(argv, env=None, stdin=None, cwd=REPO):
    """Wall time, standard output and exit code of one whole process."""
    t0 = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out, _ = proc.communicate(stdin)
    wall = time.perf_counter() - t0
    return wall, out, proc.returncode


def with_cpu(fn):
    """fn() and the processor time of the children it waited for."""
    before = os.times()
    result = fn()
    after = os.times()
    cpu = (after.children_user - before.children_user) + (after.children_system - before.children_system)
    return result, cpu


def gits(*args):
    env = dict(os.environ, GIT_OPTIONAL_LOCKS="0")
    (wall, out, code), cpu = with_cpu(lambda: timed([GIT, *args], env=env))
    if code != 0:
        sys.exit("git %s failed" % args[0])
    return wall, cpu, out


def ours(cmd, args, home=None):
    kept = home is not None
    home = home or tempfile.mkdtemp(prefix="tolk-bench-home-")
    try:
        env = dict(os.environ, HOME=home, TOLK_NO_ANALYTICS="1")
        line = (json.dumps({"cmd": cmd, "args": args}) + "\n").encode()
        (wall, out, code), cpu = with_cpu(lambda: timed([BIN, "--no-startup"], env=env, stdin=line))
    finally:
        if not kept:
            shutil.rmtree(home, ignore_errors=True)
    reply = json.loads(out.splitlines()[-1]) if out else {}
    if code != 0 or "ok" not in reply:
        sys.exit("%s failed: %s" % (cmd, out[:300]))
    return wall, cpu, reply["ok"]


def main():
    if not os.path.exists(BIN):
        sys.exit("no " + BIN)
    generate()
    baseline = subprocess.run([GIT, "rev-parse", "HEAD^{tree}"], cwd=REPO, check=True, capture_output=True,
                              text=True).stdout.strip()
    same_home = tempfile.mkdtemp(prefix="tolk-bench-home-")
    # The kept home's first snapshot, before the sitting.
    ours("changes_since", {"cwd": REPO, "baseline": baseline}, same_home)
    views = {
        "work_status": (lambda: [gits("status", "--porcelain")],
                        lambda: ours("work_status", {"cwd": REPO})),
        "changes_since": (lambda: [gits("status", "--porcelain"), gits("diff", "--stat")],
                          lambda: ours("changes_since", {"cwd": REPO, "baseline": baseline})),
        "changes_since, same home": (lambda: [gits("status", "--porcelain"), gits("diff", "--stat")],
                                     lambda: ours("changes_since", {"cwd": REPO, "baseline": baseline}, same_home)),
    }
    totals = {name: [0.0, 0.0, 0.0, 0.0] for name in views}
    worst = {name: 0.0 for name in views}
    for r in range(ROUNDS):
        for name, (theirs, mine) in views.items():
            runs = theirs()
            g_wall, g_cpu = sum(x[0] for x in runs), sum(x[1] for x in runs)
            o_wall, o_cpu, answer = mine()
            if name.startswith("changes_since") and len(answer["files"]) != CHANGED_FILES:
                sys.exit("changes_since listed %d files" % len(answer["files"]))
            if name == "work_status" and answer["dirty"] != CHANGED_FILES - NEW_FILES + 1:
                sys.exit("work_status counted %d" % answer["dirty"])
            t = totals[name]
            t[0] += g_wall; t[1] += g_cpu; t[2] += o_wall; t[3] += o_cpu
            worst[name] = max(worst[name], o_wall / g_wall)
            print("round %d %-24s git %7.1f ms (cpu %7.1f)  ours %7.1f ms (cpu %7.1f)  %.2fx" % (
                r + 1, name, g_wall * 1e3, g_cpu * 1e3, o_wall * 1e3, o_cpu * 1e3, o_wall / g_wall), flush=True)
    failed = False
    for name, t in totals.items():
        ratio = t[2] / t[0]
        failed = failed or ratio > TARGET
        print("%-24s git %7.1f ms, ours %7.1f ms a round: %.2fx (cpu %.2fx), worst round %.2fx%s" % (
            name, t[0] / ROUNDS * 1e3, t[2] / ROUNDS * 1e3, ratio, t[3] / t[1], worst[name],
            "" if ratio <= TARGET else "  ABOVE %.2fx" % TARGET))
    shutil.rmtree(same_home, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
