// The fake back end against the real one, answer by answer: the same
// requests in the same state go to the build's tolk-invoke (headless, on a
// scratch HOME with a scratch repository) and to the fake, and the shapes of
// the answers must agree: keys, null against missing, value types, and error
// values as they stand. The fake is what most journeys run against; where it
// drifts, the page passes against answers users never see.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import { create_fake_backend, type Scenario } from "../fake-backend/index";
import { make_repo, start_backend, type RealBackend } from "../e2e/real-backend";

// a guard against a hung child on a loaded machine, not a measure of speed
const LIMIT_MS = 120_000;

type Outcome = Readonly<{ ok: unknown } | { err: unknown }>;

/** The shape of a value: types for leaves, keys for objects, the first element for arrays. */
export const shape = (value: unknown): unknown => {
  if (value === null) return "null";
  if (Array.isArray(value)) return value.length === 0 ? "[]" : [shape(value[0])];
  if (typeof value === "object") return Object.fromEntries(Object.keys(value).sort().map((k) => [k, shape((value as Record<string, unknown>)[k])]));
  return typeof value;
};

/** Where two shapes differ, as paths; an empty array agrees with any array, the state decides how many. */
export const differences = (real: unknown, fake: unknown, at = "$"): string[] => {
  if (real === "[]" && (fake === "[]" || Array.isArray(fake))) return [];
  if (fake === "[]" && Array.isArray(real)) return [];
  if (Array.isArray(real) && Array.isArray(fake)) return differences(real[0], fake[0], `${at}[0]`);
  if (real && fake && typeof real === "object" && typeof fake === "object" && !Array.isArray(real) && !Array.isArray(fake)) {
    const r = real as Record<string, unknown>;
    const f = fake as Record<string, unknown>;
    const out: string[] = [];
    for (const k of new Set([...Object.keys(r), ...Object.keys(f)])) {
      if (!(k in f)) out.push(`${at}.${k}: real has it (${JSON.stringify(r[k])}), the fake leaves it out`);
      else if (!(k in r)) out.push(`${at}.${k}: the fake has it (${JSON.stringify(f[k])}), real leaves it out`);
      else out.push(...differences(r[k], f[k], `${at}.${k}`));
    }
    return out;
  }
  return JSON.stringify(real) === JSON.stringify(fake) ? [] : [`${at}: real ${JSON.stringify(real)}, fake ${JSON.stringify(fake)}`];
};

const compare = (real: Outcome, fake: Outcome): string[] => {
  if ("err" in real || "err" in fake) return JSON.stringify(real) === JSON.stringify(fake) ? [] : [`real ${JSON.stringify(real)}, fake ${JSON.stringify(fake)}`];
  return differences(shape(real.ok), shape(fake.ok));
};

let backend: RealBackend;
let repo: string;
let scenario: Scenario;
let head: string;
beforeAll(async () => {
  // no sound server, as the fake's machine has none: its status says why no microphone is listed
  backend = await start_backend({ env: { PULSE_SERVER: "unix:${HOME}/no-sound-server" } });
  const made = make_repo(backend.home, "project", { "README.md": "# demo\n", "src/main.ts": "export const a = 1;\n" });
  repo = made.dir;
  // pushed to an origin, as the fake's checkout is: its default branch is known
  made.git("init", "-q", "--bare", "-b", "main", join(backend.home, "origin.git"));
  made.git("remote", "add", "origin", join(backend.home, "origin.git"));
  made.git("push", "-q", "origin", "main");
  made.git("remote", "set-head", "origin", "main");
  // a GitHub repository, though gh is not there to ask
  made.git("remote", "set-url", "origin", "https://github.com/acme/demo.git");
  writeFileSync(join(repo, "notes.md"), "draft\n");
  head = made.git("rev-parse", "HEAD").trim();
  scenario = {
    projects: [],
    files: { [join(repo, "README.md")]: "# demo\n", [join(repo, "src/main.ts")]: "export const a = 1;\n", [join(repo, "notes.md")]: "draft\n" },
    // tolk-invoke of this build: no window, no gh on PATH, no update host
    headless: true,
    gh: false,
    feed: false,
    answers: { head_tree: "tree", github_repo: "acme/demo" },
  };
}, LIMIT_MS);
afterAll(async () => backend?.stop());

const real_outcome = async (cmd: string, args: Record<string, unknown>): Promise<Outcome> => JSON.parse(await backend.reply_text(cmd, args)) as Outcome;

// One state, one list of requests, in order: both sides run them all.
const REQUESTS = (): [string, Record<string, unknown>][] => [
  ["add_project", { path: repo }],
  ["list_projects", {}],
  ["set_project_space", { path: repo, space: "work" }],
  ["list_session_index_items", { archived: false }],
  ["first_session_index_items", { rows: 150 }],
  ["session_index_item", { sessionId: "no-such-session" }],
  ["get_session_by_id", { sessionId: "no-such-session", turns: 8 }],
  ["list_branches", { cwd: repo }],
  ["work_status", { cwd: repo }],
  ["head_tree", { cwd: repo }],
  ["list_dir", { cwd: repo, dir: "" }],
  ["list_dir", { cwd: repo, dir: "src" }],
  ["read_file", { path: join(repo, "README.md") }],
  ["read_file", { path: join(repo, "missing.md") }],
  ["read_doc", { path: join(repo, "notes.md") }],
  ["read_doc", { path: join(repo, "missing.md") }],
  ["save_doc", { path: join(repo, "notes.md"), text: "mine\n", expect: "not what is there\n" }],
  ["save_doc", { path: join(repo, "notes.md"), text: "mine\n", expect: "draft\n" }],
  ["watch_docs", { scope: "docs", paths: [join(repo, "notes.md")] }],
  ["search_files", { cwd: repo, query: "main", limit: 20 }],
  ["list_slash_commands", { cwd: repo, harness: "claude_code" }],
  ["list_models", { harness: "claude_code" }],
  ["list_models", { harness: "codex" }],
  ["list_models", { harness: "pi" }],
  ["get_settings", {}],
  ["get_integrations", {}],
  ["transcription_status", {}],
  ["chromium_status", {}],
  ["browser_tabs", { sessionId: "s1" }],
  ["browser_open", { sessionId: "s1", url: "https://example.com/", newTab: true }],
  ["browser_layout", { sessionId: "s1", x: 0, y: 0, width: 100, height: 100, visible: true }],
  ["list_local_servers", { sessionId: "s1" }],
  ["pr_marks", { cwd: repo }],
  ["github_repo", { cwd: repo }],
  ["list_issues", { query: { tracker: "linear", text: null, scope: "assigned", teamId: null, projectId: null, label: null, settled: false }, limit: 50 }],
  ["list_issues", { query: { tracker: "github", text: null, scope: "assigned", teamId: null, projectId: null, label: null, settled: false }, limit: 50 }],
  ["worktree_disposition", { sessionId: "no-such-session" }],
  ["mark_session_read", { sessionId: "no-such-session", read: true }],
  ["check_update", { channel: "stable" }],
  ["cli_unreachable", {}],
  ["take_list_rebuilt", {}],
  ["prs_for_branch", { cwd: repo, branch: "main" }],
  ["recheck_gh", {}],
  ["list_issue_filters", { tracker: "linear", repo: null }],
  ["get_issue", { identifier: "ENG-1", id: null }],
  ["browser_snapshot", { sessionId: "s1" }],
  ["browser_move", { sessionId: "s1", id: 1, to: 0 }],
  ["browser_nav", { sessionId: "s1", action: "reload" }],
  ["list_open_apps", {}],
  ["agent_availability", {}],
  ["agent_accounts", { cwd: repo }],
  ["check_agent_updates", {}],
  ["read_attachments", { paths: [join(repo, "README.md")] }],
  ["log_commits", { cwd: repo, limit: 20, skip: 0 }],
  ["log_branch_commits", { cwd: repo, limit: 20, skip: 0 }],
  ["changes_since", { cwd: repo, baseline: head, head: null }],
  // a path in neither version: the fake knows no versions
  ["file_change", { cwd: repo, base: head, head: head, path: "gone.md", oldPath: null }],
  ["set_analytics_enabled", { enabled: false }],
  ["transcription_level", {}],
];

test(
  "the fake answers the page's requests in the shapes tolk-invoke answers them",
  async () => {
    const fake = create_fake_backend(scenario, () => {});
    const found: string[] = [];
    for (const [cmd, args] of REQUESTS()) {
      const real = await real_outcome(cmd, args);
      const faked: Outcome = await fake.invoke(cmd, args).then(
        (ok) => ({ ok: ok ?? null }),
        (err: unknown) => ({ err }),
      );
      for (const d of compare(real, faked)) found.push(`${cmd} ${JSON.stringify(args).slice(0, 80)}: ${d}`);
    }
    expect(found).toEqual([]);
  },
  LIMIT_MS,
);

test("shapes: null, missing, numbers and empty arrays are told apart", () => {
  expect(differences(shape({ a: null, b: 1, c: [] }), shape({ a: "", c: [{ x: 1 }] }))).toEqual([
    '$.a: real "null", fake "string"',
    '$.b: real has it ("number"), the fake leaves it out',
  ]);
  expect(differences(shape([{ x: 7.0 }]), shape([{ x: 7 }]))).toEqual([]);
});
