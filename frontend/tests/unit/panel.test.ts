// The right panel's rules (tabs, the shown tab, counts, the toggle, todo
// lists, plans, live runs) and the widths the resizers store.
import { describe, expect, test } from "vitest";
import type { AgentEventPayload } from "../../core/events";
import { NO_TAB, type TabInfo } from "../../shell/slot-props";
import { last_plan, last_todos, last_turn_changed, live_runs, panel_tabs, panel_toggle, short_tokens, shown_tab, step_tab, tab_count, todos_replaced, type TabFacts } from "../../shell/panel";
import { read_width, width_bounds } from "../../shell/widths";
import { dots_window } from "../../shell/sections";
import type { SubagentRun } from "../../chat/turns";
import { call, completed, ev, user } from "./events";

const edits: AgentEventPayload = { type: "file_edits", callId: null, edits: [{ path: "a.ts", change: "update", unifiedDiff: null }] };
const based = (text: string, baseline: string): AgentEventPayload => ({ ...(user(text) as Extract<AgentEventPayload, { type: "user_message" }>), baseline });
const headed = (head: string): AgentEventPayload => ({ ...(completed() as Extract<AgentEventPayload, { type: "turn_completed" }>), head });
const tab = (fields: Partial<TabInfo> = {}): TabInfo => ({ ...NO_TAB, available: true, ...fields });
const facts = (fields: Partial<TabFacts> = {}): TabFacts => ({ pr: NO_TAB, docs: NO_TAB, issue: NO_TAB, plan: false, more: false, ...fields });

describe("tabs", () => {
  test.each([
    { name: "a plain session: changes and browser", f: facts(), want: ["changes", "browser"] },
    {
      name: "everything offered: pull request first, then the fixed order",
      f: facts({ pr: tab(), docs: tab(), issue: tab(), plan: true, more: true }),
      want: ["pr", "changes", "browser", "docs", "issue", "plan", "more"],
    },
    { name: "a tab its hook does not offer is left out", f: facts({ docs: { ...NO_TAB, count: 3 }, more: true }), want: ["changes", "browser", "more"] },
  ])("$name", ({ f, want }) => expect(panel_tabs(f)).toEqual(want));

  test.each([
    { name: "the chosen tab while the session has it", chosen: "browser", pr: tab({ offer: "Open pull request" }), want: "browser" },
    { name: "a chosen tab gone: the offered pull request", chosen: "docs", pr: tab({ offer: "Open pull request" }), want: "pr" },
    { name: "a pull-request tab without an open one: the changes", chosen: undefined, pr: tab(), want: "changes" },
  ] as const)("shown: $name", ({ chosen, pr, want }) => expect(shown_tab(chosen, panel_tabs(facts({ pr })), pr)).toBe(want));

  test("counts show above one only; the pull request counts its unmerged ones", () => {
    const f = facts({ pr: tab({ count: 2 }), docs: tab({ count: 1 }), issue: tab({ count: 3 }) });
    expect(["pr", "changes", "docs", "issue"].map((t) => tab_count(t as never, f))).toEqual([2, null, null, 3]);
  });

  test("stepping wraps both ways", () => {
    const tabs = ["changes", "browser", "more"] as const;
    expect([step_tab(tabs, "more", 1), step_tab(tabs, "changes", -1), step_tab(tabs, "browser", 1)]).toEqual(["changes", "more", "more"]);
  });

  test.each([
    { name: "closed with an open pull request", open: false, pr: tab({ offer: "Draft pull request" }), changed: true, want: { label: "Show pull request", tooltip: "Draft pull request", tab: "pr" } },
    { name: "closed after a turn that changed the tree", open: false, pr: NO_TAB, changed: true, want: { label: "Show changes", tooltip: "Last turn's changes", tab: "changes" } },
    { name: "open", open: true, pr: tab({ offer: "Open pull request" }), changed: true, want: { label: "Toggle panel", tooltip: "Toggle Panel", tab: null } },
  ])("toggle: $name", ({ open, pr, changed, want }) => expect(panel_toggle(open, pr, changed)).toEqual(want));
});

test("tokens in short form", () => {
  expect([999, 1000, 12_540, 999_999, 1_000_000, 2_450_000].map(short_tokens)).toEqual(["999", "1k", "12.5k", "1000k", "1M", "2.5M"]);
});

describe("what the plan and more tabs read", () => {
  const todo = (...items: string[]) => call(`t${items.join()}`, "TodoWrite", { todos: items.map((content) => ({ content, status: "pending" })) });
  test("the latest todo list and plan win; a subagent's own calls do not count", () => {
    const events = [
      ev(todo("a", "b")),
      ev(call("p1", "ExitPlanMode", { plan: "first plan" })),
      ev(todo("c")),
      ev(call("p2", "ExitPlanMode", { plan: "second plan" })),
      ev(todo("sub"), { subagent: { id: "r1", label: null } }),
    ];
    expect(last_todos(events)?.map((t) => t.content)).toEqual(["c"]);
    expect(last_plan(events)).toBe("second plan");
    expect([last_todos([]), last_plan([])]).toEqual([null, null]);
  });

  test("a merge call updates items by id and appends new ones; a later plain call replaces the list", () => {
    const first = call("m1", "TodoWrite", { todos: ["One", "Two", "Three"].map((content, k) => ({ id: String(k + 1), content, status: k === 0 ? "completed" : "pending" })) });
    const merge = call("m2", "TodoWrite", { merge: true, todos: [{ id: "3", status: "in_progress" }, { id: "4", content: "Fourth task", status: "pending" }, { id: "5", status: "pending" }, { id: "2", content: "Second, renamed" }] });
    expect(last_todos([ev(first), ev(merge)])).toEqual([
      { id: "1", content: "One", status: "completed" },
      { id: "2", content: "Second, renamed", status: "pending" },
      { id: "3", content: "Three", status: "in_progress" },
      { id: "4", content: "Fourth task", status: "pending" },
    ]);
    // a merge as the first call has nothing to merge into: it starts the list
    expect(last_todos([ev(merge)])?.map((t) => t.id)).toEqual(["4", "2"]);
    expect(last_todos([ev(first), ev(merge), ev(todo("fresh"))])?.map((t) => t.content)).toEqual(["fresh"]);
  });

  test("a plan approval's plan is the current plan; a blank one or another tool's request is not", () => {
    const ask = (requestId: string, toolName: string, input: unknown): AgentEventPayload => ({
      type: "permission_requested", requestId, toolUseId: requestId, toolName, displayName: null, title: null, description: "Ready to code?",
      input, blockedPath: null, decisionReason: null, decisionReasonType: null, agentId: null, options: [],
    });
    const before = [ev(call("p1", "ExitPlanMode", { plan: "from the call" }))];
    expect(last_plan([...before, ev(ask("r1", "exit_plan_mode", { plan: "1. read\n2. fix" }))])).toBe("1. read\n2. fix");
    expect(last_plan([...before, ev(ask("r2", "exit_plan_mode", { plan: "  " }))])).toBe("from the call");
    expect(last_plan([...before, ev(ask("r3", "Bash", { plan: "not a plan" }))])).toBe("from the call");
  });

  test.each([
    { name: "a first list", before: null, after: ["a"], want: true },
    { name: "a list sharing an item", before: ["a", "b"], after: ["b", "c"], want: false },
    { name: "a list sharing nothing", before: ["a"], after: ["x"], want: true },
    { name: "an emptied list", before: ["a"], after: [], want: false },
  ])("todos replaced: $name", ({ before, after, want }) => {
    const list = (xs: string[] | null) => xs && xs.map((content) => ({ id: null, content, status: "pending" as const }));
    expect(todos_replaced(list(before), list(after))).toBe(want);
  });

  test.each([
    { name: "a shell command changed the tree: the snapshots differ", events: () => [ev(based("go", "t1")), ev(call("c", "Bash", { command: "touch x" }, "shell")), ev(headed("t2"))], want: true },
    { name: "edits reported but the tree ends as it began", events: () => [ev(based("go", "t1")), ev(edits), ev(headed("t1"))], want: false },
    { name: "a running turn has no head yet", events: () => [ev(based("go", "t1")), ev(edits)], want: false },
    { name: "no baseline: not a repository", events: () => [ev(user("go")), ev(edits), ev(headed("t2"))], want: false },
    { name: "an earlier turn's change does not count", events: () => [ev(based("go", "t1")), ev(headed("t2")), ev(based("again", "t2")), ev(headed("t2"))], want: false },
  ])("last turn changed: $name", ({ events, want }) => expect(last_turn_changed(events())).toBe(want));

  test("runs are live while the session works or has background tasks, when not done and with a task id", () => {
    const run = (id: string, fields: Partial<SubagentRun>): SubagentRun => ({ id, taskId: id, label: null, description: null, status: null, lastTool: null, done: false, background: false, inline: false, events: [], spawn: null, ...fields });
    const runs = [run("a", {}), run("b", { done: true }), run("c", { taskId: null })];
    expect(live_runs(runs, true, []).map((r) => r.id)).toEqual(["a"]);
    expect(live_runs(runs, false, [{ taskId: "a", taskType: "agent", description: "" }]).map((r) => r.id)).toEqual(["a"]);
    expect(live_runs(runs, false, [])).toEqual([]);
  });
});

describe("widths", () => {
  test.each([
    { name: "330 stays", raw: 330, want: 330 },
    { name: "505 snaps to the default", raw: 505, want: 512 },
    { name: "not a number reads as the default", raw: "wide", want: 512 },
    { name: "below the minimum reads as the minimum", raw: 120, want: 320 },
  ])("stored panel width: $name", ({ raw, want }) => expect(read_width(raw, 512, 320)).toBe(want));

  test("bounds: the window less the regions before and the reserve; a narrow window lowers the minimum", () => {
    expect(width_bounds(1400, 240, 320)).toEqual({ min: 320, max: 800 });
    expect(width_bounds(800, 240, 320)).toEqual({ min: 200, max: 200 });
    expect(width_bounds(500, 240, 320)).toEqual({ min: 0, max: 0 });
  });
});

test("the dots in view: all of a short list; five of a long one, centred on the active one and held at the ends", () => {
  expect([dots_window(3, 2), dots_window(9, 0), dots_window(9, 4), dots_window(9, 8)]).toEqual([
    { from: 0, to: 3 },
    { from: 0, to: 5 },
    { from: 2, to: 7 },
    { from: 4, to: 9 },
  ]);
});
