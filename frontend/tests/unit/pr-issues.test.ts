// The pull-request status and comment rules, the issue caches' list rule,
// the shortcut editor's answers to key presses, and dictation outcomes.
import { describe, expect, test } from "vitest";
import { checks_summary, comment_body, comment_preview, pr_error, pr_status, tab_count, type PullRequest } from "../../pr/pr-rules";
import { change_in_list, created_label, empty_note, issue_error, light_mode_color, query_key, start_query, tracker_message, type Issue } from "../../issues/issue-rules";
import { menu_tracker } from "../../issues/issue-store";
import { capture_press, reset_row } from "../../settings/shortcut-editor";
import { bar_heights, next_level, not_ready_text, outcome_effect } from "../../chat/dictation-rules";
import type { ModelUnavailable, TranscriptionModel } from "../../settings/transcription-types";
import type { Bindings } from "../../app/shortcuts";

const pr = (fields: Partial<PullRequest>): PullRequest => ({
  number: 1,
  title: "t",
  url: "u",
  state: "OPEN",
  isDraft: false,
  baseRefName: "main",
  headRefName: "feature",
  headRefExists: true,
  isCrossRepository: false,
  mergeable: "MERGEABLE",
  mergeStateStatus: "CLEAN",
  reviewDecision: null,
  checks: [],
  comments: [],
  additions: 0,
  deletions: 0,
  updatedAt: "",
  ...fields,
});

describe("pull-request status", () => {
  const cases: { name: string; pr: Partial<PullRequest>; label: string; detail: string | null }[] = [
    { name: "merged wins over everything", pr: { state: "MERGED", mergeable: "CONFLICTING" }, label: "Merged", detail: null },
    { name: "closed", pr: { state: "CLOSED" }, label: "Closed without merging", detail: null },
    { name: "conflict wins over draft", pr: { mergeable: "CONFLICTING", isDraft: true }, label: "Conflicts with base", detail: "Resolve against main before merging." },
    { name: "dirty is a conflict", pr: { mergeStateStatus: "DIRTY" }, label: "Conflicts with base", detail: "Resolve against main before merging." },
    { name: "draft", pr: { isDraft: true }, label: "Draft", detail: "Mark ready to request review and merge." },
    { name: "mergeability not decided", pr: { mergeable: "UNKNOWN" }, label: "Checking mergeability…", detail: null },
    { name: "no merge state (empty from the back end)", pr: { mergeStateStatus: "" }, label: "Checking mergeability…", detail: null },
    { name: "behind", pr: { mergeStateStatus: "BEHIND" }, label: "Behind main", detail: "Update the branch before merging." },
    { name: "blocked by requested changes", pr: { mergeStateStatus: "BLOCKED", reviewDecision: "CHANGES_REQUESTED" }, label: "Blocked", detail: "Changes were requested." },
    { name: "blocked by a required review", pr: { mergeStateStatus: "BLOCKED", reviewDecision: "REVIEW_REQUIRED" }, label: "Blocked", detail: "A review is required." },
    { name: "blocked by a rule", pr: { mergeStateStatus: "BLOCKED" }, label: "Blocked", detail: "A required check or rule is not satisfied." },
    { name: "unstable", pr: { mergeStateStatus: "UNSTABLE" }, label: "Checks not passing", detail: "Merging is allowed, but something is red." },
    { name: "clean", pr: {}, label: "Ready to merge", detail: null },
  ];
  test.each(cases)("$name", ({ pr: fields, label, detail }) => {
    const s = pr_status(pr(fields));
    expect([s.label, s.detail]).toEqual([label, detail]);
  });

  test("the tab counts pull requests not merged", () => {
    expect(tab_count([pr({}), pr({ state: "MERGED" })])).toBe(1);
    expect(tab_count([pr({}), pr({ number: 2 })])).toBe(2);
  });

  test("check counts leave out zero parts", () => {
    const c = (state: "success" | "failure" | "pending") => ({ name: state, state, url: null, workflow: null, avatar: null });
    expect(checks_summary([c("failure"), c("success"), c("success")])).toBe("1 failing · 2 passed");
    expect(checks_summary([])).toBe("");
  });

  test("errors: the back end's record as object or text, else other", () => {
    expect(pr_error({ kind: "no_cli" })).toEqual({ kind: "no_cli", detail: "" });
    expect(pr_error('{"kind":"other","detail":"boom"}')).toEqual({ kind: "other", detail: "boom" });
    expect(pr_error("plain failure")).toEqual({ kind: "other", detail: "plain failure" });
  });
});

describe("comment text", () => {
  test("reference lines and HTML comments are removed from the body", () => {
    expect(comment_body("Looks good\n[some-ref]: #123\n<!-- bot marker -->\n")).toBe("Looks good");
  });
  const previews: { name: string; body: string; want: string }[] = [
    { name: "heading marks and emphasis go", body: "## **Summary** of `it`", want: "Summary of it" },
    { name: "a line of badges only is skipped", body: "[![ci](https://x/badge.svg)](https://x)\nReal text here", want: "Real text here" },
    { name: "entities decoded, tags become spaces", body: "<p>a&amp;b</p><br>c", want: "a&b c" },
    { name: "links only: the first line with text", body: "[docs](https://d)", want: "docs" },
    { name: "empty", body: "<!-- only -->", want: "" },
  ];
  test.each(previews)("preview: $name", ({ body, want }) => expect(comment_preview(body)).toBe(want));
});

const issue = (id: string, kind: Issue["state"]["kind"]): Issue => ({
  tracker: "linear",
  id,
  identifier: `TLK-${id}`,
  title: id,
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

describe("issues", () => {
  test("a change to a settled state leaves the open list and joins no settled one it was not in", () => {
    const open = [issue("1", "started"), issue("2", "unstarted")];
    const done = { id: "d", name: "Done", kind: "completed" as const, color: "" };
    expect(change_in_list(open, false, "1", { state: done })?.map((i) => i.id)).toEqual(["2"]);
    expect(change_in_list(open, true, "1", { state: done })?.map((i) => i.state.kind)).toEqual(["completed", "unstarted"]);
    expect(change_in_list(open, false, "9", { state: done })).toBeNull();
  });

  test("an issue's date: today, yesterday, the short date, and nothing (not \"Invalid Date\") for an empty or broken one", () => {
    const now = new Date(2026, 11, 17, 12);
    expect(["2026-12-17T08:00:00", "2026-12-16T08:00:00", "2026-03-02T08:00:00", "2025-03-02T08:00:00", "", "soon"].map((d) => created_label(d, now))).toEqual([
      "Today",
      "Yesterday",
      "Mar 2",
      "Mar 2, 2025",
      "",
      "",
    ]);
  });

  test("query keys: fixed order, absent values as empty text", () => {
    expect(query_key(start_query("github", "octo/web"))).toBe('{"tracker":"github","text":"","scope":"assigned","teamId":"octo/web","projectId":"","label":"","settled":false}');
  });

  test("tracker messages by kind", () => {
    expect(tracker_message("linear", issue_error({ kind: "offline", detail: "dns" }))).toBe("Could not reach Linear.");
    expect(tracker_message("github", issue_error({ kind: "not_connected" }))).toBe("Not signed in to GitHub. Run `gh auth login`.");
    expect(tracker_message("github", issue_error("boom"))).toBe("boom");
  });

  test("bright colours are darkened for light mode; dark ones kept", () => {
    expect(light_mode_color("#5e6ad2")).toBe("#5e6ad2");
    const darker = light_mode_color("#f2c94c");
    expect(darker).not.toBe("#f2c94c");
    expect(parseInt(darker.slice(1, 3), 16)).toBeLessThan(0xf2);
  });

  test("the composer's tracker: the stored one when connected, else the connected one", () => {
    expect(menu_tracker("github", { linear: true, github: false })).toBe("linear");
    expect(menu_tracker("github", { linear: true, github: true })).toBe("github");
    expect(menu_tracker("linear", { linear: false, github: false })).toBe("linear");
  });
});

describe("shortcut editor", () => {
  const press = (key: string, mods: { meta?: boolean; shift?: boolean; alt?: boolean } = {}) => ({
    key,
    code: key.length === 1 ? `Key${key.toUpperCase()}` : key,
    metaKey: false,
    ctrlKey: mods.meta ?? false,
    shiftKey: mods.shift ?? false,
    altKey: mods.alt ?? false,
  });
  const none: Bindings = {};
  test.each([
    { name: "a reserved chord is refused", key: "c", want: { message: "Reserved for a system shortcut.", done: false, bound: false } },
    { name: "a chord in use names its owner", key: "b", want: { message: "Already used by Toggle sidebar.", done: false, bound: false } },
    { name: "a free chord is bound", key: "j", want: { message: null, done: true, bound: true } },
  ])("$name", ({ key, want }) => {
    const r = capture_press(none, "search", press(key, { meta: true }));
    expect({ message: r.message, done: r.done, bound: r.bindings?.search?.key === key }).toEqual(want);
  });

  test("the default chord drops the binding; backspace unbinds", () => {
    expect(capture_press({ search: { key: "j", meta: true, shift: false, alt: false } }, "search", press("f", { meta: true })).bindings).toEqual({});
    expect(capture_press(none, "search", press("Backspace")).bindings).toEqual({ search: null });
    expect(capture_press(none, "search", press("Escape"))).toEqual({ bindings: null, message: null, done: true });
  });

  test("reset is refused while another shortcut holds the default", () => {
    const taken: Bindings = { search: { key: "j", meta: true, shift: false, alt: false }, "sidebar.toggle": { key: "f", meta: true, shift: false, alt: false } };
    expect(reset_row(taken, "search").message).toBe("Default is used by Toggle sidebar.");
    expect(reset_row({ search: null }, "search").bindings).toEqual({});
  });
});

describe("dictation", () => {
  test.each([
    { name: "text", o: { kind: "text", value: "hi" } as const, want: { text: "hi", message: null, saved: null, openModels: false } },
    { name: "needs a model keeps the recording", o: { kind: "needsModel", value: { audioPath: "/r.wav" } } as const, want: { text: null, message: null, saved: "/r.wav", openModels: true } },
    // names this desktop's settings, not another system's
    { name: "no audio", o: { kind: "noAudio" } as const, want: { text: null, message: "No sound was recorded. Check microphone access in your desktop's sound settings.", saved: undefined, openModels: false } },
    { name: "empty forgets it", o: { kind: "empty" } as const, want: { text: null, message: "Nothing was said.", saved: null, openModels: false } },
    { name: "failed with a path keeps it", o: { kind: "failed", value: { message: "boom", audioPath: "/r.wav" } } as const, want: { text: null, message: "Transcription failed: boom", saved: "/r.wav", openModels: false } },
    {
      name: "failed without a path",
      o: { kind: "failed", value: { message: "boom" } } as const,
      want: { text: null, message: "Transcription failed, and the recording could not be saved: boom", saved: undefined, openModels: false },
    },
  ])("$name", ({ o, want }) => expect(outcome_effect(o)).toEqual(want));

  test("the button says why it cannot record until a model is installed", () => {
    const model = (unavailable: ModelUnavailable | null): TranscriptionModel => ({ id: "m", name: "M", description: "", repo: "", sizeBytes: 1, languages: "", speed: 1, accuracy: 1, unavailable });
    const none: ModelUnavailable = { kind: "notDownloadable", reason: "nothing is pinned" };
    expect(not_ready_text({ installed: [], models: [model(none), model(none)] })).toBe(
      "Dictation needs a speech model, and this build can download none: one put in place by hand shows in Settings › Transcription",
    );
    expect(not_ready_text({ installed: [], models: [model(none), model(null)] })).toBe("Dictation needs a speech model: download one in Settings › Transcription");
    expect(not_ready_text({ installed: ["small"], models: [model(none)] })).toBeNull();
  });

  test("the meter rises at once and falls by a quarter", () => {
    expect(next_level(0, 0.5)).toBeCloseTo(0.8);
    expect(next_level(0.8, 0)).toBeCloseTo(0.6);
    expect(next_level(0, 1)).toBe(1);
    const h = bar_heights(1);
    expect([h[4], h[0], bar_heights(0)[4]].map((x) => x.toFixed(3))).toEqual(["1.000", "0.549", "0.180"]);
  });
});

describe("issue attachments", async () => {
  const { description_segments, size_label } = await import("../../issues/issue-assets");
  test("upload lines are cut out of the description; other links stay text", () => {
    const text = "Steps:\n![shot.png](https://uploads.linear.app/a/shot.png)\n[log.txt](https://uploads.linear.app/a/log.txt)\nsee [docs](https://example.com)";
    expect(description_segments(text)).toEqual([
      { kind: "text", text: "Steps:" },
      { kind: "image", url: "https://uploads.linear.app/a/shot.png", name: "shot.png" },
      { kind: "file", url: "https://uploads.linear.app/a/log.txt", name: "log.txt" },
      { kind: "text", text: "see [docs](https://example.com)" },
    ]);
  });
  test.each([
    [999, "999 B"],
    [1000, "1 KB"],
    [1500, "1.5 KB"],
    [2_000_000, "2 MB"],
    [2_345_678, "2.3 MB"],
  ])("%i bytes read %s", (bytes, want) => expect(size_label(bytes)).toBe(want));
});

test("an empty issue list says why, by search text, state and scope", () => {
  const q = start_query("github", "octo/repo");
  const cases: [Parameters<typeof empty_note>[0], Partial<typeof q>, string][] = [
    ["github", { text: "zzz", settled: true }, "No issue matches that."],
    ["github", { settled: true, scope: "all" }, "No closed issues in this repository."],
    ["github", { settled: true }, "Nothing closed is assigned to you."],
    ["linear", { scope: "created" }, "Nothing you filed is open."],
    ["github", { scope: "all" }, "No open issues in this repository."],
    ["github", {}, "Nothing assigned to you."],
    ["linear", {}, "Nothing assigned to you."],
  ];
  for (const [tracker, change, text] of cases) expect(empty_note(tracker, { ...q, ...change }), JSON.stringify(change)).toBe(text);
});
