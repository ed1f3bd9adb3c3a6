#!/usr/bin/env python3
"""How long each real agent program takes to give its first answer, the one
Tolk waits for within its answer bound (TOLK_ANSWER_LIMIT_SECONDS, 10 s):
`--version`, Claude Code's first stream-json line, Codex's and the ACP
agent's `initialize` (and its `session/new`, which Grok's model listing
waits for too), pi's `get_state`. Each run gets a fresh home (no
caches of the agent's own), offline: model requests go to a closed loopback
port.

    bench/agent_first_answer.py [BUILD_DIR] [RUNS]

Run it pinned beside a busy loop to see the bound's margin on a loaded
two-core machine:

    (while :; do :; done) & taskset -c 0,1 bench/agent_first_answer.py build 5; kill %1
"""
import json
import os
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
REAL = os.path.join(HERE, "..", "tests", "real", "node_modules", ".bin")


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def env_for(home):
    port = closed_port()
    env = {
        "HOME": home,
        "PATH": os.path.abspath(REAL) + ":" + os.environ.get("PATH", ""),
        "CLAUDE_CONFIG_DIR": os.path.join(home, ".claude"),
        "CODEX_HOME": os.path.join(home, ".codex"),
        "ANTHROPIC_BASE_URL": f"http://127.0.0.1:{port}",
        "ANTHROPIC_API_KEY": "sk-test",
        "OPENAI_BASE_URL": f"http://127.0.0.1:{port}/v1",
        "OPENAI_API_KEY": "sk-test",
        "CLAUDE_CODE_EXECUTABLE": os.path.abspath(os.path.join(REAL, "claude")),
        "IS_SANDBOX": "1",
        "DISABLE_AUTOUPDATER": "1",
        "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
        "PI_OFFLINE": "1",
        "TMPDIR": home,
    }
    os.makedirs(env["CLAUDE_CONFIG_DIR"])
    os.makedirs(env["CODEX_HOME"])
    return env


def first_line(argv, env, cwd, send, want, limit=60.0):
    """Seconds from the start until a stdout line `want` accepts."""
    start = time.monotonic()
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         env=env, cwd=cwd, start_new_session=True)
    try:
        if send:
            p.stdin.write(send.encode())
            p.stdin.flush()
        buf = b""
        while time.monotonic() - start < limit:
            r, _, _ = select.select([p.stdout], [], [], 0.05)
            if not r:
                continue
            chunk = os.read(p.stdout.fileno(), 65536)
            if not chunk:
                return None
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                try:
                    msg = json.loads(line)
                except ValueError:
                    continue
                if want(msg):
                    return time.monotonic() - start
        return None
    finally:
        try:
            os.killpg(p.pid, 9)
        except ProcessLookupError:
            pass
        p.wait()


def ended(argv, env, cwd, limit=60.0):
    start = time.monotonic()
    subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=env, cwd=cwd, timeout=limit)
    return time.monotonic() - start


def rpc(method, params, rid=1, version=True):
    m = {"id": rid, "method": method, "params": params}
    if version:
        m["jsonrpc"] = "2.0"
    return json.dumps(m) + "\n"


def cases(cwd):
    user = json.dumps({"type": "user", "message": {"role": "user", "content": [{"type": "text", "text": "hi"}]}}) + "\n"
    sid = str(uuid.uuid4())
    return [
        ("claude --version", lambda e: ended(["claude", "--version"], e, cwd)),
        ("claude first line", lambda e: first_line(
            ["claude", "-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
             "--include-partial-messages", "--model", "sonnet", "--permission-mode", "default",
             "--permission-prompt-tool", "stdio", "--session-id", sid], e, cwd, user, lambda m: True)),
        ("codex --version", lambda e: ended(["codex", "--version"], e, cwd)),
        ("codex initialize", lambda e: first_line(
            ["codex", "app-server"], e, cwd,
            rpc("initialize", {"clientInfo": {"name": "bench", "title": "bench", "version": "0"}}, version=False),
            lambda m: m.get("id") == 1)),
        ("pi --version", lambda e: ended(["pi", "--version"], e, cwd)),
        ("pi get_state", lambda e: first_line(
            ["pi", "--mode", "rpc", "--session", os.path.join(e["HOME"], "s.jsonl")], e, cwd,
            json.dumps({"id": "1", "type": "get_state"}) + "\n", lambda m: m.get("type") == "response")),
        ("acp --version", lambda e: ended(["claude-agent-acp", "--version"], e, cwd)),
        ("acp initialize", lambda e: first_line(
            ["claude-agent-acp"], e, cwd, rpc("initialize", {"protocolVersion": 1, "clientCapabilities": {}}),
            lambda m: m.get("id") == 1)),
        # Grok's model listing waits for both within the bound.
        ("acp session/new", lambda e: first_line(
            ["claude-agent-acp"], e, cwd, rpc("initialize", {"protocolVersion": 1, "clientCapabilities": {}})
            + rpc("session/new", {"cwd": cwd, "mcpServers": []}, rid=2), lambda m: m.get("id") == 2)),
    ]


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    base = os.path.join(os.path.abspath(build), "tests", "real", "homes")
    os.makedirs(base, exist_ok=True)
    figures = {}
    for i in range(runs):
        for name, run in cases(base):
            home = tempfile.mkdtemp(prefix="bench-", dir=base)
            try:
                took = run(env_for(home))
            except subprocess.TimeoutExpired:
                took = None
            finally:
                shutil.rmtree(home, ignore_errors=True)
            figures.setdefault(name, []).append(took)
            print(f"run {i + 1} {name}: {'no answer' if took is None else f'{took:.2f} s'}", flush=True)
    print("\nfirst answer, seconds (min / median / max over %d fresh homes):" % runs)
    for name, took in figures.items():
        got = [t for t in took if t is not None]
        if got:
            print(f"  {name:20} {min(got):6.2f} {statistics.median(got):6.2f} {max(got):6.2f}"
                  f"{'' if len(got) == len(took) else f'  ({len(took) - len(got)} unanswered)'}")
        else:
            print(f"  {name:20} unanswered")


if __name__ == "__main__":
    main()
