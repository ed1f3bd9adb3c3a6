// The page-wide pull-request and issue state, and the dictation controller,
// against the in-memory back end, without a page.
import { beforeAll, beforeEach, expect, test, vi } from "vitest";
import { create_fake_backend, type FakeBackend } from "../fake-backend/index";

type Pr = typeof import("../../pr/pr-store");
type Issues = typeof import("../../issues/issue-store");
type Dictation = typeof import("../../chat/Dictation");
let pr: Pr;
let marks: typeof import("../../shell/pr-marks");
let issues: Issues;
let dictation: Dictation;
let notices: typeof import("../../shell/notices");
let settings: typeof import("../../settings/settings-state");
let session: typeof import("../../core/session");
let fake: FakeBackend;

const issue = (n: number, kind = "unstarted") => ({
  tracker: "linear",
  id: `id-${n}`,
  identifier: `TLK-${n}`,
  title: `Issue ${n}`,
  url: "",
  state: { id: kind, name: kind, kind, color: "" },
  priority: "none",
  assignee: null,
  author: null,
  labels: [],
  team: "TLK",
  project: null,
  createdAt: "",
  updatedAt: "",
  pullRequests: [],
});
const open_pr = (number: number, state = "OPEN") => ({ number, state, isDraft: false, checks: [], comments: [] });
const tick = () => new Promise((r) => setTimeout(r, 0));

beforeAll(async () => {
  const g = globalThis as unknown as { window: Record<string, unknown> };
  g.window = globalThis as unknown as Record<string, unknown>;
  fake = create_fake_backend({ trackers: { linear: true }, issues: [issue(1), issue(2)] });
  g.window.__tolk_backend = { invoke: fake.invoke };
  pr = await import("../../pr/pr-store");
  marks = await import("../../shell/pr-marks");
  issues = await import("../../issues/issue-store");
  dictation = await import("../../chat/Dictation");
  notices = await import("../../shell/notices");
  settings = await import("../../settings/settings-state");
  session = await import("../../core/session");
  // the first import compiles the session, issue and dictation modules: slow on a loaded machine
}, 60_000);
beforeEach(() => {
  fake.calls.splice(0);
  issues.clearIssueCaches();
});

test("a confirmed merge runs once, then the branch list is fetched again at once", async () => {
  fake.answer("prs_for_branch", [open_pr(5)]);
  await pr.fetch_branch("/r", "feature", false);
  await pr.fetch_branch("/r", "feature", false);
  expect(fake.calls_of("prs_for_branch")).toHaveLength(1);
  fake.answer("prs_for_branch", [open_pr(5, "MERGED")]);
  marks.watch_repos(["/r"]);
  await pr.act_on_pr("/r", "feature", 5, { kind: "merge", method: "squash" });
  await tick();
  expect(fake.calls_of("merge_pr")).toEqual([{ cwd: "/r", number: 5, method: "squash" }]);
  expect(fake.calls_of("prs_for_branch")).toHaveLength(2);
  expect(fake.calls_of("pr_marks")).toContainEqual({ cwd: "/r" });
  expect(pr.entry_of(pr.BRANCH_PRS.get(), "/r", "feature").prs?.map((p) => p.state)).toEqual(["MERGED"]);
});

test("a failed action keeps the list, shows the error, and still refetches", async () => {
  fake.answer("prs_for_branch", [open_pr(6)]);
  await pr.fetch_branch("/r", "b2", true);
  fake.fail("mark_pr_ready", "GitHub CLI (gh) not found.");
  await pr.act_on_pr("/r", "b2", 6, { kind: "ready" });
  await tick();
  const e = pr.entry_of(pr.BRANCH_PRS.get(), "/r", "b2");
  expect([e.error, e.prs?.length, e.acting]).toEqual([{ kind: "other", detail: "GitHub CLI (gh) not found." }, 1, false]);
  expect(fake.calls_of("prs_for_branch")).toHaveLength(2);
});

test("an answer overtaken by a newer request is dropped", async () => {
  let release: (v: unknown) => void = () => {};
  fake.on("prs_for_branch", () => new Promise((r) => (release = r)));
  const first = pr.fetch_branch("/r", "b3", true);
  const hold = release;
  fake.answer("prs_for_branch", [open_pr(8)]);
  await pr.fetch_branch("/r", "b3", true);
  hold([open_pr(7)]);
  await first;
  expect(pr.entry_of(pr.BRANCH_PRS.get(), "/r", "b3").prs?.map((p) => p.number)).toEqual([8]);
});

test("an open pull request appearing in a list that had none calls back", async () => {
  fake.answer("prs_for_branch", []);
  await pr.fetch_branch("/r", "b4", true);
  let appeared = 0;
  fake.answer("prs_for_branch", [open_pr(9)]);
  await pr.fetch_branch("/r", "b4", true, () => appeared++);
  await pr.fetch_branch("/r", "b4", true, () => appeared++);
  expect(appeared).toBe(1);
});

const q = { tracker: "linear", text: null, scope: "assigned", teamId: null, projectId: null, label: null, settled: false } as const;

test("moving an issue to a settled state drops it from the open list at once; a failure puts it back with a notice", async () => {
  issues.store_list(q, [issue(1), issue(2)] as never);
  fake.fail("update_issue", { kind: "offline", detail: "dns" });
  const done = { id: "done", name: "Done", kind: "completed" as const, color: "" };
  const running = issues.updateIssue(issue(1) as never, { state: done });
  expect(issues.cached_list(q)?.value.map((i) => i.id)).toEqual(["id-2"]);
  await running;
  expect(issues.cached_list(q)?.value.map((i) => i.id)).toEqual(["id-1", "id-2"]);
  expect(notices.NOTICES.get().at(-1)).toEqual({ sessionId: "TLK-1", kind: "issue-failed", label: "Could not update", subject: "TLK-1", detail: "Could not reach Linear." });
});

test("two quick changes of one issue are sent in order", async () => {
  const answers: ((v: unknown) => void)[] = [];
  fake.on("update_issue", (args) => new Promise((r) => answers.push(() => r({ ...issue(1), priority: args.priority, description: null, comments: [], states: [] }))));
  const a = issues.updateIssue(issue(1) as never, { priority: "high" });
  const b = issues.updateIssue(issue(1) as never, { priority: "low" });
  await tick();
  expect(fake.calls_of("update_issue").map((c) => c.priority)).toEqual(["high"]);
  answers[0](null);
  await a;
  await tick();
  expect(fake.calls_of("update_issue").map((c) => c.priority)).toEqual(["high", "low"]);
  answers[1](null);
  await b;
});

test("dictation: the transcript goes to the draft of the session it started for", async () => {
  const appended: [string | null, string][] = [];
  dictation.dictation_hooks.append = (target, text) => appended.push([target, text]);
  session.SESSION.set((s) => ({ ...s, selectedSessionId: "s1" }));
  await dictation.startDictation();
  expect(dictation.DICTATION.get().state).toBe("recording");
  session.SESSION.set((s) => ({ ...s, selectedSessionId: "s2" }));
  await dictation.stopDictation();
  expect([appended, dictation.DICTATION.get().state]).toEqual([[["s1", "dictated words"]], "idle"]);
});

test("dictation: a recording that needs a model is kept and the transcription settings open", async () => {
  fake.answer("stop_transcription", { kind: "needsModel", value: { audioPath: "/tmp/a.wav" } });
  await dictation.startDictation();
  await dictation.stopDictation();
  expect([dictation.DICTATION.get().saved, settings.SETTINGS_TAB.get()]).toEqual(["/tmp/a.wav", "transcription"]);
  fake.fail("retry_transcription", "engine gone");
  await dictation.retryDictation();
  expect([dictation.DICTATION.get().saved, session.SESSION.get().error]).toEqual([null, "engine gone"]);
});

test("dictation: two quick starts make one recording", async () => {
  fake.calls.splice(0);
  await Promise.all([dictation.toggleDictation(), dictation.toggleDictation()]);
  expect(fake.calls_of("start_transcription")).toHaveLength(1);
  await dictation.toggleDictation();
  expect(fake.calls_of("stop_transcription")).toHaveLength(1);
});

const full_mark = (fields: Record<string, unknown> = {}) => ({ number: 1, headRefName: "feature", isDraft: false, state: "OPEN", checksState: "CLEAR", mergeable: "MERGEABLE", mergeStateStatus: "CLEAN", ...fields });

test("marks: a forced refresh waits for the fetch in flight and then fetches once more; an ordinary one leaves it alone", async () => {
  const releases: (() => void)[] = [];
  fake.on("pr_marks", () => new Promise((resolve) => releases.push(() => resolve([]))));
  marks.refresh_marks(["/w"], true);
  marks.refresh_marks(["/w"], false);
  marks.refresh_marks(["/w"], true);
  marks.refresh_marks(["/w"], true);
  expect(fake.calls_of("pr_marks")).toHaveLength(1);
  releases.shift()!();
  await vi.waitFor(() => expect(fake.calls_of("pr_marks")).toHaveLength(2));
  releases.shift()!();
  await marks.marks_settled();
  expect(fake.calls_of("pr_marks")).toHaveLength(2);
  fake.answer("pr_marks", []);
});

test("marks: a changed branch is announced to the panel's cache, but not back to the panel that asked", async () => {
  marks.PR_MARKS.set((r) => ({ ...r, "/c": { fetched: 1, marks: { feature: full_mark(), gone: full_mark({ headRefName: "gone", number: 3 }), same: full_mark({ headRefName: "same", number: 4 }) } } }));
  fake.answer("pr_marks", [full_mark({ checksState: "FAILING" }), full_mark({ headRefName: "same", number: 4 }), full_mark({ headRefName: "new", number: 5 })]);
  const heard: string[] = [];
  const off = marks.MARK_CHANGED.subscribe((c) => heard.push(`${c.repo} ${c.branch}`));
  fake.answer("prs_for_branch", [open_pr(1)]);
  await pr.fetch_branch("/c/sub", "feature", true);
  marks.refresh_marks(["/c"], true, "gone");
  await marks.marks_settled();
  off();
  expect(heard.sort()).toEqual(["/c feature", "/c new"]);
  // the cached list of the changed branch below that repository forgot its time: the next look fetches
  expect(pr.entry_of(pr.BRANCH_PRS.get(), "/c/sub", "feature").at).toBe(0);
  fake.answer("pr_marks", []);
});

test("marks: a panel list that disagrees with the mark refreshes the deepest watched repository holding it", async () => {
  marks.watch_repos(["/d", "/d/inner"]);
  marks.PR_MARKS.set((r) => ({ ...r, "/d/inner": { fetched: Date.now(), marks: {} } }));
  fake.calls.splice(0);
  fake.answer("prs_for_branch", [{ ...open_pr(8), headRefName: "topic", mergeable: "MERGEABLE", mergeStateStatus: "CLEAN", updatedAt: "2026-01-01" }]);
  await pr.fetch_branch("/d/inner/pkg", "topic", true);
  await marks.marks_settled();
  expect(fake.calls_of("pr_marks")).toEqual([{ cwd: "/d/inner" }]);
  marks.watch_repos([]);
});

test("marks: after a write every repository is read again, and those still unread 4 s later once more", async () => {
  vi.useFakeTimers();
  try {
    marks.watch_repos(["/x", "/y"]);
    marks.PR_MARKS.set((r) => ({ ...r, "/x": { fetched: Date.now(), marks: {} }, "/y": { fetched: Date.now(), marks: {} } }));
    fake.answer("pr_marks", []);
    fake.calls.splice(0);
    fake.fail("pr_marks", "gh: network down", 1);
    marks.marks_after_write();
    await vi.advanceTimersByTimeAsync(10);
    const asked = () => fake.calls_of("pr_marks").map((c) => c.cwd as string);
    expect(asked()).toEqual(expect.arrayContaining(["/x", "/y"]));
    const first = asked().length;
    await vi.advanceTimersByTimeAsync(marks.AFTER_WRITE_RETRY_MS);
    // one of the two failed and kept no fetch time: only that one is asked again
    expect(asked().length).toBe(first + 1);
  } finally {
    vi.useRealTimers();
    marks.watch_repos([]);
  }
});
