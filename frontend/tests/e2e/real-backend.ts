// The journeys' second road: the page talks to the build's own tolk-invoke,
// as it talks to the desktop window's back end. Calls go through the page's
// shell handler (window.webkit.messageHandlers.tolk) and come back as the
// window's reply text, {"ok":…} or {"err":…}; events reach the page as the
// window sends them, a script calling window.__tolk_event with the payload's
// JSON text, one evaluation each, in order. Each back end has a scratch HOME,
// the project's fake agents first on PATH and records of what they received.
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { randomUUID } from "node:crypto";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";

export const REPO = fileURLToPath(new URL("../../..", import.meta.url));
export const TOLK_INVOKE = join(resolve(REPO, process.env.BUILD_DIR ?? "build"), "src/app/tolk-invoke");
export const AGENTS = join(REPO, "tests/fixtures/agents");
export const FAKE_GH = join(REPO, "tests/fixtures/gh");
// a hung back end fails the journey instead of holding the suite
const REPLY_LIMIT_MS = 60_000;
const STOP_GRACE_MS = 3_000;

// How long a journey waits for what the real back end does with real
// processes (git, the fake agents): a stash and checkout took 1.7 s on a
// loaded machine, beyond expect.poll's one second made for the fake.
export const REAL_WAIT = { timeout: 15_000 } as const;
export const REAL_JOURNEY_MS = 45_000;

export type RealEvent = Readonly<{ name: string; payload: unknown }>;

export type RealOptions = Readonly<{
  /** more of the environment: fake agents' scripts, FAKE_CLAUDE_STATUS, …; "${HOME}" in a value is the scratch HOME */
  env?: Readonly<Record<string, string>>;
  /** files written into the scratch HOME before the back end starts, by relative path: text, or a value written as JSON */
  files?: Readonly<Record<string, unknown>>;
  /** folders put before the fake agents on PATH (a fake gh) */
  path?: readonly string[];
  /** fake agents left off PATH, as if not installed ("claude", "codex", …) */
  without?: readonly string[];
  /** also serve the companion CLI's socket, with the build's `tolk` on PATH, for agents that call it */
  socket?: boolean;
  /** answers of the shell's own facilities (shell:open_dialog, …); { $err: text } refuses */
  shell?: Readonly<Record<string, unknown>>;
}>;

export type RealBackend = Readonly<{
  home: string;
  /** what the fake agents recorded (launches.jsonl, stdin-<pid>.jsonl) */
  records: string;
  /** a call from the test itself, outside the page: the answer, or a rejection with the error value */
  invoke: <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  /** the window's reply text of one call */
  reply_text: (cmd: string, args: unknown) => Promise<string>;
  events: readonly RealEvent[];
  /** every call the page made, in order */
  calls: readonly { cmd: string; args: unknown }[];
  wait_event: (name: string, matches?: (payload: unknown) => boolean, timeout_ms?: number) => Promise<unknown>;
  attach: (page: Page) => Promise<void>;
  stop: () => Promise<void>;
}>;

/** A scratch git repository with one commit of `files`. */
export const make_repo = (parent: string, name: string, files: Readonly<Record<string, string | Buffer>> = { "README.md": "# demo\n" }) => {
  const dir = join(parent, name);
  mkdirSync(dir, { recursive: true });
  const git = (...args: string[]) => {
    const run = spawnSync("git", args, { cwd: dir, encoding: "utf8" });
    if (run.status !== 0) throw new Error(`git ${args.join(" ")}: ${run.stderr}`);
    return run.stdout;
  };
  git("init", "-q", "-b", "main");
  git("config", "user.email", "dev@example.com");
  git("config", "user.name", "Dev");
  git("config", "commit.gpgsign", "false");
  for (const [path, body] of Object.entries(files)) {
    mkdirSync(join(dir, path, ".."), { recursive: true });
    writeFileSync(join(dir, path), body);
  }
  git("add", "-A");
  git("commit", "-q", "-m", "first");
  return { dir, git };
};

// The shell's facilities have no back end to ask: these are the window's
// answers with nothing chosen and nothing to show.
const SHELL_ANSWERS: Record<string, unknown> = {
  "shell:open_dialog": null,
  "shell:window_state": { focused: true, fullscreen: false },
};

// The fake agents' folder, or one of links to all its files but those left out.
const agents_without = (home: string, left_out: readonly string[]) => {
  if (left_out.length === 0) return AGENTS;
  const dir = join(home, ".agents");
  mkdirSync(dir);
  for (const name of readdirSync(AGENTS)) if (!left_out.includes(name)) symlinkSync(join(AGENTS, name), join(dir, name));
  return dir;
};

export const start_backend = async (options: RealOptions = {}): Promise<RealBackend> => {
  if (!existsSync(TOLK_INVOKE)) throw new Error(`no ${TOLK_INVOKE}: build the C++ tree first, or set BUILD_DIR`);
  const home = mkdtempSync(join(tmpdir(), "tolk-journey-"));
  const records = join(home, ".records");
  mkdirSync(records);
  for (const [name, body] of Object.entries(options.files ?? {})) {
    mkdirSync(join(home, name, ".."), { recursive: true });
    writeFileSync(join(home, name), typeof body === "string" ? body : JSON.stringify(body));
  }
  const own_env = Object.fromEntries(Object.entries(options.env ?? {}).map(([k, v]) => [k, v.replaceAll("${HOME}", home)]));
  const cli = options.socket ? [dirname(TOLK_INVOKE)] : [];
  const path = [...(options.path ?? []), ...cli, agents_without(home, options.without ?? []), process.env.PATH ?? "/usr/bin:/bin"].join(":");
  const child: ChildProcess = spawn(TOLK_INVOKE, ["--parallel", ...(options.socket ? ["--socket"] : [])], {
    cwd: home,
    detached: true,
    stdio: ["pipe", "pipe", "pipe"],
    env: {
      ...process.env,
      HOME: home,
      PATH: path,
      // the login shell's PATH is this one, not the machine's
      SHELL: join(AGENTS, "login-shell"),
      FAKE_LOGIN_PATH: path,
      FAKE_RECORD_DIR: records,
      FAKE_CLAUDE_STATUS: JSON.stringify({ loggedIn: true, email: "dev@example.com", authMethod: "claude.ai" }),
      ...own_env,
    },
  });
  let next_id = 1;
  const pending = new Map<number, { done: (line: string) => void; fail: (error: Error) => void }>();
  const events: RealEvent[] = [];
  const calls: { cmd: string; args: unknown }[] = [];
  const waiters = new Set<() => void>();
  const pages: Page[] = [];
  let delivering: Promise<unknown> = Promise.resolve();
  let stderr = "";
  let exited: string | null = null;

  const deliver = (name: string, payload_text: string) => {
    const script = `window.__tolk_event && window.__tolk_event(${JSON.stringify(name)}, ${payload_text});`;
    for (const page of pages) {
      // one evaluation per event, each after the last, as the window sends them
      delivering = delivering.then(() => page.evaluate(script).catch(() => {}));
    }
  };

  const on_line = (line: string) => {
    if (!line.trim()) return;
    let value: { id?: number; event?: string; payload?: unknown };
    try {
      value = JSON.parse(line);
    } catch {
      stderr += `unreadable line: ${line}\n`;
      return;
    }
    if (typeof value.event === "string") {
      const prefix = `{"event":${JSON.stringify(value.event)},"payload":`;
      const text = line.startsWith(prefix) && line.endsWith("}") ? line.slice(prefix.length, -1) : JSON.stringify(value.payload ?? null);
      events.push({ name: value.event, payload: value.payload ?? null });
      deliver(value.event, text);
      for (const w of [...waiters]) w();
      return;
    }
    if (typeof value.id === "number") {
      const entry = pending.get(value.id);
      pending.delete(value.id);
      entry?.done(line);
    }
  };

  let buffered = "";
  child.stdout!.setEncoding("utf8");
  child.stdout!.on("data", (chunk: string) => {
    buffered += chunk;
    let at: number;
    while ((at = buffered.indexOf("\n")) >= 0) {
      const line = buffered.slice(0, at);
      buffered = buffered.slice(at + 1);
      on_line(line);
    }
  });
  child.stderr!.setEncoding("utf8");
  child.stderr!.on("data", (chunk: string) => {
    stderr += chunk;
  });
  const gone = new Promise<void>((done) =>
    child.on("exit", (code, signal) => {
      exited = `tolk-invoke exited (${signal ?? code})`;
      for (const entry of pending.values()) entry.fail(new Error(`${exited}: ${stderr.slice(-2000)}`));
      pending.clear();
      done();
    }),
  );

  // The reply line without its id: {"ok":…} or {"err":…}, as the window answers.
  const raw_call = (cmd: string, args: unknown): Promise<string> =>
    new Promise((done, fail) => {
      if (exited) return fail(new Error(exited));
      const id = next_id++;
      const timer = setTimeout(() => {
        pending.delete(id);
        fail(new Error(`no reply to ${cmd} within ${REPLY_LIMIT_MS} ms`));
      }, REPLY_LIMIT_MS);
      pending.set(id, {
        done: (line) => {
          clearTimeout(timer);
          const value = JSON.parse(line) as Record<string, unknown>;
          const rest = Object.fromEntries(Object.entries(value).filter(([k]) => k !== "id"));
          const head = `{"id":${id},`;
          done(line.startsWith(head) ? `{${line.slice(head.length)}` : JSON.stringify(rest));
        },
        fail: (error) => {
          clearTimeout(timer);
          fail(error);
        },
      });
      child.stdin!.write(`${JSON.stringify({ cmd, args, id })}\n`);
    });

  const reply_text = (cmd: string, args: unknown): Promise<string> => {
    if (cmd.startsWith("shell:")) {
      const answers = { ...SHELL_ANSWERS, ...options.shell };
      const answer = cmd in answers ? answers[cmd] : null;
      // { $err: text }: the window refuses, as a desktop without a default browser does
      const refused = answer !== null && typeof answer === "object" && "$err" in answer;
      return Promise.resolve(JSON.stringify(refused ? { err: (answer as { $err: unknown }).$err } : { ok: answer }));
    }
    return raw_call(cmd, args);
  };

  const invoke = async <T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    const answer = JSON.parse(await raw_call(cmd, args)) as { ok?: unknown; err?: unknown };
    if ("err" in answer) throw answer.err;
    return (answer.ok ?? null) as T;
  };

  const wait_event = (name: string, matches: (payload: unknown) => boolean = () => true, timeout_ms = REPLY_LIMIT_MS) =>
    new Promise<unknown>((done, fail) => {
      const look = () => {
        const hit = events.find((e) => e.name === name && matches(e.payload));
        if (!hit) return false;
        waiters.delete(check);
        clearTimeout(timer);
        done(hit.payload);
        return true;
      };
      const check = () => void look();
      const timer = setTimeout(() => {
        waiters.delete(check);
        fail(new Error(`no ${name} event within ${timeout_ms} ms; events: ${events.map((e) => e.name).join(", ")}`));
      }, timeout_ms);
      if (!look()) waiters.add(check);
    });

  const attach = async (page: Page) => {
    pages.push(page);
    await page.exposeBinding("__tolk_post", (_source, text: string) => {
      const { cmd, args } = JSON.parse(text) as { cmd: string; args: unknown };
      calls.push({ cmd, args });
      return reply_text(cmd, args).catch((error: unknown) => JSON.stringify({ err: String(error) }));
    });
    await page.addInitScript(() => {
      const post = (window as unknown as { __tolk_post: (text: string) => Promise<string> }).__tolk_post;
      (window as unknown as { webkit: unknown }).webkit = {
        messageHandlers: { tolk: { postMessage: (message: unknown) => post(JSON.stringify(message)) } },
      };
    });
  };

  const stop = async () => {
    child.stdin!.end();
    const timer = setTimeout(() => {
      try {
        process.kill(-child.pid!, "SIGKILL");
      } catch {
        // already gone
      }
    }, STOP_GRACE_MS);
    await gone;
    clearTimeout(timer);
    rmSync(home, { recursive: true, force: true });
  };

  return { home, records, invoke, reply_text, events, calls, wait_event, attach, stop };
};

/** Replaces a file a fake may be reading (gh's rules) whole: a reader never sees it half written. */
export const replace_file = (path: string, text: string) => {
  writeFileSync(`${path}.new`, text);
  renameSync(`${path}.new`, path);
};

/** Opens a "$gate" of a fake agent's script; closing it makes the next agent that reaches it wait. */
export const open_gate = (backend: RealBackend, name: string) => writeFileSync(join(backend.records, `gate-${name}`), "");
export const close_gate = (backend: RealBackend, name: string) => rmSync(join(backend.records, `gate-${name}`), { force: true });

export const is_status = (id: string, status: string) => (p: unknown) => {
  const v = p as { sessionId?: string; status?: string };
  return v.sessionId === id && v.status === status;
};

/**
 * A new Claude Code task in `cwd`, sent as the page sends one; resolves with
 * its id once its turn has finished and, with a title wanted, once it is named.
 */
export const new_task = async (backend: RealBackend, cwd: string, prompt: string, title: string | null = "Fix login redirect") => {
  const sessionId = randomUUID();
  await backend.invoke("send_msg", {
    sessionId, prompt, attachmentPaths: [], harness: "claude_code", model: "opus", effort: null, permissionMode: "auto",
    fast: false, cwd, branch: null, useWorktree: false, worktreeName: null, isNewSession: true,
  });
  await backend.wait_event("session_status", is_status(sessionId, "completed"));
  if (title !== null) await backend.wait_event("session_title", (p) => (p as { sessionId?: string; title?: string }).sessionId === sessionId && (p as { title?: string }).title === title);
  return sessionId;
};

/** What a fake agent read on its standard input, one JSON value a line, across its launches. */

export const agent_input = (backend: RealBackend): unknown[] => {
  const out: unknown[] = [];
  for (const line of readFileSync(join(backend.records, "launches.jsonl"), "utf8").split("\n").filter(Boolean)) {
    const { pid } = JSON.parse(line) as { pid: number };
    const file = join(backend.records, `stdin-${pid}.jsonl`);
    if (existsSync(file)) for (const l of readFileSync(file, "utf8").split("\n").filter(Boolean)) out.push(JSON.parse(l));
  }
  return out;
};
