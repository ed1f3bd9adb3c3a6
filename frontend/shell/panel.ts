// The right panel's rules: which tabs a session has, which one shows, what
// the closed panel's toggle offers, and what the "plan" and "more" tabs read
// out of the session's events.
import type { AgentEvent, BackgroundTask, PermissionRequested } from "../core/events";
import { fold_todos, type Todo } from "../chat/tools";
import type { SubagentRun } from "../chat/turns";
import type { PanelTab } from "./layout-state";
import type { TabInfo } from "./slot-props";
import { turn_baseline, turn_changed } from "../changes/turn-baseline";

export const TAB_LABELS: Readonly<Record<PanelTab, string>> = {
  pr: "PR",
  changes: "Changes",
  browser: "Browser",
  docs: "Docs",
  issue: "Issue",
  plan: "Plan",
  more: "More",
};

export type TabFacts = Readonly<{ pr: TabInfo; docs: TabInfo; issue: TabInfo; plan: boolean; more: boolean }>;

/** The tabs of a session's panel, in their fixed order. */
export const panel_tabs = (f: TabFacts): PanelTab[] => {
  const tabs: PanelTab[] = [];
  if (f.pr.available) tabs.push("pr");
  tabs.push("changes", "browser");
  if (f.docs.available) tabs.push("docs");
  if (f.issue.available) tabs.push("issue");
  if (f.plan) tabs.push("plan");
  if (f.more) tabs.push("more");
  return tabs;
};

/** The chosen tab when the session still has it, else the pull request when one is offered, else the changes. */
export const shown_tab = (chosen: PanelTab | undefined, tabs: readonly PanelTab[], pr: TabInfo): PanelTab => {
  if (chosen && tabs.includes(chosen)) return chosen;
  if (pr.available && pr.offer) return "pr";
  return "changes";
};

/** The count beside a tab's label, or null when it is not shown. */
export const tab_count = (tab: PanelTab, f: TabFacts): number | null => {
  const n = tab === "pr" ? f.pr.count : tab === "docs" ? f.docs.count : tab === "issue" ? f.issue.count : 0;
  return n > 1 ? n : null;
};

export const step_tab = (tabs: readonly PanelTab[], now: PanelTab, direction: 1 | -1): PanelTab => {
  const at = tabs.indexOf(now);
  if (at === -1) return tabs[0];
  return tabs[(at + direction + tabs.length) % tabs.length];
};

export type Toggle = Readonly<{ label: string; tooltip: string; tab: PanelTab | null }>;

/** What the header's panel toggle reads, and the tab it opens on while the panel is closed. */
export const panel_toggle = (open: boolean, pr: TabInfo, changed: boolean): Toggle => {
  if (!open && pr.available && pr.offer) return { label: "Show pull request", tooltip: pr.offer, tab: "pr" };
  if (!open && changed) return { label: "Show changes", tooltip: "Last turn's changes", tab: "changes" };
  return { label: "Toggle panel", tooltip: "Toggle Panel", tab: null };
};

/** Tokens in short form: 950, 12.5k, 1.2M; a trailing ".0" dropped. */
export const short_tokens = (n: number): string => {
  const one = (x: number) => x.toFixed(1).replace(/\.0$/, "");
  if (n < 1000) return String(n);
  if (n < 1_000_000) return `${one(n / 1000)}k`;
  return `${one(n / 1_000_000)}M`;
};

const is_call = (e: AgentEvent, names: readonly string[]) => e.payload.type === "tool_call_started" && !e.subagent && names.includes(e.payload.name);
const TODO_TOOLS = ["TodoWrite", "todo_write"];
const PLAN_TOOLS = ["ExitPlanMode", "exit_plan_mode"];

/** The session's to-do list, folded from all its to-do calls in order; null when it never wrote one. */
export const last_todos = (events: readonly AgentEvent[]): Todo[] | null => {
  let list: Todo[] | null = null;
  for (const e of events) if (is_call(e, TODO_TOOLS)) list = fold_todos(list, (e.payload as { input: unknown }).input);
  return list;
};

const plan_in = (input: unknown): string | null => {
  const plan = input && typeof input === "object" ? (input as { plan?: unknown }).plan : null;
  return typeof plan === "string" && plan.trim() !== "" ? plan : null;
};

/** The plan a plan approval asks about, or null for any other permission request. */
export const approval_plan = (p: PermissionRequested): string | null => (PLAN_APPROVALS.includes(p.toolName) ? plan_in(p.input) : null);
const PLAN_APPROVALS = ["exit_plan_mode", "ExitPlanMode"];

/** The last plan the agent proposed, in a plan call or a plan approval, or null. */
export const last_plan = (events: readonly AgentEvent[]): string | null => {
  for (let k = events.length - 1; k >= 0; k--) {
    const e = events[k];
    const plan = is_call(e, PLAN_TOOLS) ? plan_in((e.payload as { input: unknown }).input) : e.payload.type === "permission_requested" && !e.subagent ? approval_plan(e.payload) : null;
    if (plan !== null) return plan;
  }
  return null;
};

/** The last turn changed the tree: its baseline and head snapshots differ (an edit, a shell command, anything). */
export const last_turn_changed = (events: readonly AgentEvent[]): boolean => turn_changed(turn_baseline(events));

/** A todo list replacing one that shares no item text with it (not a first list of none). */
export const todos_replaced = (before: readonly Todo[] | null, after: readonly Todo[] | null): boolean => {
  if (!after || after.length === 0) return false;
  if (!before || before.length === 0) return true;
  const old = new Set(before.map((t) => t.content));
  return !after.some((t) => old.has(t.content));
};

/** Runs still working: not done, with a task id, while the session is busy or has background tasks. */
export const live_runs = (runs: readonly SubagentRun[], busy: boolean, tasks: readonly BackgroundTask[]): SubagentRun[] =>
  busy || tasks.length > 0 ? runs.filter((r) => !r.done && r.taskId !== null) : [];

export const run_text = (run: SubagentRun) => (run.done ? run.description : (run.status ?? run.description)) ?? run.label ?? "Subagent";

/** Total tokens of a run: the latest usage its progress or completion reported. */
export const run_tokens = (events: readonly AgentEvent[], run_id: string): number | null => {
  let total: number | null = null;
  for (const e of events) {
    if (e.subagent?.id !== run_id) continue;
    const p = e.payload;
    if ((p.type === "subagent_progress" || p.type === "subagent_completed") && p.usage)
      total = p.usage.totalTokens ?? (p.usage.inputTokens ?? 0) + (p.usage.outputTokens ?? 0);
  }
  return total;
};
