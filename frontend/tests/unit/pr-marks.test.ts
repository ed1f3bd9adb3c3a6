// Pull-request marks: one per branch, the merge verdict, and "Ready to merge"
// raised once when a verdict turns from false to true.
import { beforeAll, describe, expect, test } from "vitest";
import { make_item } from "../fake-backend/index";

type M = typeof import("../../shell/pr-marks");
type N = typeof import("../../shell/notices");
let m: M;
let n: N;
beforeAll(async () => {
  const g = globalThis as unknown as { window: Record<string, unknown> };
  g.window = globalThis as unknown as Record<string, unknown>;
  m = await import("../../shell/pr-marks");
  n = await import("../../shell/notices");
});

const mark = (fields: Partial<import("../../shell/pr-marks").PrMark> = {}) => ({
  number: 7, headRefName: "feature", isDraft: false, state: "OPEN", checksState: "CLEAR", mergeable: "MERGEABLE", mergeStateStatus: "CLEAN", ...fields,
});

describe("marks", () => {
  test("per branch an open ready pull request wins over an open draft over a merged one; the first of equals stays", () => {
    const list = [mark({ number: 1, state: "MERGED" }), mark({ number: 2, isDraft: true }), mark({ number: 3 }), mark({ number: 4 }), mark({ number: 5, headRefName: "other", state: "MERGED" })];
    expect(Object.fromEntries(Object.entries(m.marks_by_branch(list)).map(([b, x]) => [b, x.number]))).toEqual({ feature: 3, other: 5 });
  });

  test("merge verdicts", () => {
    const cases: [string, Partial<import("../../shell/pr-marks").PrMark>, boolean | null][] = [
      ["clean", {}, true],
      ["a status not listed, mergeable known", { mergeStateStatus: "HAS_HOOKS" }, true],
      ["merged", { state: "MERGED" }, false],
      ["conflicting", { mergeable: "CONFLICTING" }, false],
      ["dirty", { mergeStateStatus: "DIRTY" }, false],
      ["draft", { isDraft: true }, false],
      ["mergeable unknown", { mergeable: "UNKNOWN" }, null],
      ["no merge status", { mergeStateStatus: null }, null],
      ["blocked", { mergeStateStatus: "BLOCKED" }, false],
      ["behind", { mergeStateStatus: "BEHIND" }, false],
      ["status unknown", { mergeStateStatus: "UNKNOWN" }, null],
    ];
    expect(cases.map(([name, f]) => [name, m.merge_verdict(mark(f))])).toEqual(cases.map(([name, , v]) => [name, v]));
  });

  test("the row's title names the state, and failing checks of an open one", () => {
    expect([m.mark_title(mark()), m.mark_title(mark({ isDraft: true, checksState: "FAILING" })), m.mark_title(mark({ state: "MERGED", checksState: "FAILING" }))]).toEqual([
      "Pull request #7 · open",
      "Pull request #7 · draft, checks failing",
      "Pull request #7 · merged",
    ]);
  });

  test("BLOCKED then an unlisted status raises Ready to merge once; a row first seen ready raises nothing", () => {
    const items = [make_item({ sessionId: "pr-a", projectPath: "/r", branch: "feature" }), make_item({ sessionId: "pr-b", projectPath: "/r", branch: "ready" })];
    const set = (a: Partial<import("../../shell/pr-marks").PrMark>) =>
      m.PR_MARKS.set({ "/r": { fetched: 1, marks: { feature: mark(a), ready: mark({ headRefName: "ready" }) } } });
    set({ mergeStateStatus: "BLOCKED" });
    m.announce_ready(items);
    expect(n.NOTICES.get()).toEqual([]);
    set({ mergeable: "UNKNOWN" });
    m.announce_ready(items);
    set({ mergeStateStatus: "HAS_HOOKS" });
    m.announce_ready(items);
    m.announce_ready(items);
    expect(n.NOTICES.get()).toEqual([{ sessionId: "pr-a", kind: "pr", label: "Ready to merge" }]);
  });
});

describe("a mark against the panel's list", () => {
  const pr = (fields: Record<string, unknown> = {}) =>
    ({ number: 7, headRefName: "feature", isDraft: false, state: "OPEN", mergeable: "MERGEABLE", mergeStateStatus: "CLEAN", checks: [], updatedAt: "2026-02-01", ...fields }) as never;
  const check = (state: string) => ({ name: "ci", state, url: null, workflow: null, avatar: null });
  test("they disagree when one side is missing, a field differs, or the checks tell another story", () => {
    const cases: [string, ReturnType<typeof mark> | null, unknown[], boolean][] = [
      ["both empty", null, [], false],
      ["same", mark(), [pr()], false],
      ["no mark for an open one", null, [pr()], true],
      ["a mark for none", mark(), [], true],
      ["a closed one is not looked at", null, [pr({ state: "CLOSED" })], false],
      ["draft differs", mark(), [pr({ isDraft: true })], true],
      ["merge status differs", mark(), [pr({ mergeStateStatus: "BLOCKED" })], true],
      ["the open one wins over a newer merged one", mark(), [pr({ number: 9, state: "MERGED", updatedAt: "2026-03-01" }), pr()], false],
      ["running but nothing pending", mark({ checksState: "RUNNING" }), [pr({ checks: [check("success")] })], true],
      ["running and pending", mark({ checksState: "RUNNING" }), [pr({ checks: [check("pending")] })], false],
      ["failing but nothing failed", mark({ checksState: "FAILING" }), [pr({ checks: [check("success")] })], true],
      ["clear while one failed", mark(), [pr({ checks: [check("failure")] })], true],
      ["clear while one failed and one runs", mark(), [pr({ checks: [check("failure"), check("pending")] })], false],
    ];
    expect(cases.map(([name, a, b]) => [name, m.mark_disagrees(a as never, b as never)])).toEqual(cases.map(([name, , , v]) => [name, v]));
  });

  test("a branch changes when its mark comes, goes or changes a field", () => {
    expect(m.changed_branches({ a: mark(), b: mark({ number: 2 }), c: mark() }, { a: mark(), b: mark({ number: 3 }), d: mark() }).sort()).toEqual(["b", "c", "d"]);
  });
});
