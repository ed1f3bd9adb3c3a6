// The issue records as the back end sends them, and the pure rules the
// issue views share: query keys, tracker messages, state groups, colours.
import { error_text } from "../core/bridge";
import { error_record } from "../pr/pr-rules";
import type { Tracker, StateKind, Priority, IssueState, Issue, IssueQuery } from "../core/records/issues";
export type { Tracker, StateKind, Priority, IssueState, IssuePerson, IssueLabel, Issue, IssueComment, IssueDetail, IssueGroup, IssueFilters, IssueAsset, IssueRef, TrackerAccount, IntegrationsView, IssueScope, IssueQuery } from "../core/records/issues";


export type IssueErrorKind = "unauthorized" | "offline" | "not_connected" | "other";
export type IssueError = Readonly<{ kind: IssueErrorKind; detail: string }>;

export const issue_error = (error: unknown): IssueError => {
  const record = error_record(error);
  if (record && typeof record === "object" && typeof (record as { kind?: unknown }).kind === "string") {
    const { kind, detail } = record as { kind: string; detail?: unknown };
    const known = kind === "unauthorized" || kind === "offline" || kind === "not_connected";
    return { kind: known ? kind : "other", detail: typeof detail === "string" ? detail : "" };
  }
  return { kind: "other", detail: error_text(error) };
};

const MESSAGES: Readonly<Record<Tracker, Readonly<Record<Exclude<IssueErrorKind, "other">, string>>>> = {
  linear: {
    unauthorized: "Linear rejected the saved key. Disconnect it in Settings, then paste a new one.",
    offline: "Could not reach Linear.",
    not_connected: "No issue tracker connected.",
  },
  github: {
    unauthorized: "GitHub refused that read. Sign in again with `gh auth login`.",
    offline: "Could not reach GitHub.",
    not_connected: "Not signed in to GitHub. Run `gh auth login`.",
  },
};

export const tracker_message = (tracker: Tracker, e: IssueError) => (e.kind === "other" ? e.detail : MESSAGES[tracker][e.kind]);

/** The tracker an identifier belongs to: GitHub keys carry a "#". */
export const tracker_of = (identifier: string): Tracker => (identifier.includes("#") ? "github" : "linear");

/** Short form for lists: a GitHub key from its last "#" on, a Linear key whole. */
export const short_key = (identifier: string) => {
  const at = identifier.lastIndexOf("#");
  return at >= 0 ? identifier.slice(at) : identifier;
};

/** The cache key of a query: its fields in a fixed order, absent values as "". */
export const query_key = (q: IssueQuery) =>
  JSON.stringify({ tracker: q.tracker, text: q.text ?? "", scope: q.scope, teamId: q.teamId ?? "", projectId: q.projectId ?? "", label: q.label ?? "", settled: q.settled });

export const start_query = (tracker: Tracker, repo: string | null): IssueQuery => ({
  tracker,
  text: null,
  scope: "assigned",
  teamId: tracker === "github" ? repo : null,
  projectId: null,
  label: null,
  settled: false,
});

export const is_settled = (kind: StateKind) => kind === "completed" || kind === "canceled";

export type IssueChange = Readonly<{ state: IssueState } | { priority: Priority }>;

export const apply_change = <T extends Issue>(issue: T, change: IssueChange): T =>
  "state" in change ? { ...issue, state: change.state } : { ...issue, priority: change.priority };

/** A cached list after an optimistic change: the issue changed, and dropped when it no longer belongs. */
export const change_in_list = (list: readonly Issue[], settled: boolean, id: string, change: IssueChange): readonly Issue[] | null => {
  if (!list.some((i) => i.id === id)) return null;
  return list.flatMap((i) => {
    if (i.id !== id) return [i];
    const next = apply_change(i, change);
    return is_settled(next.state.kind) === settled ? [next] : [];
  });
};

export const GROUPS: readonly { kind: StateKind; label: string }[] = [
  { kind: "started", label: "In Progress" },
  { kind: "triage", label: "Triage" },
  { kind: "unstarted", label: "Todo" },
  { kind: "backlog", label: "Backlog" },
  { kind: "completed", label: "Done" },
  { kind: "canceled", label: "Cancelled" },
  { kind: "other", label: "Other" },
];

export const PRIORITIES: readonly { value: Priority; label: string }[] = [
  { value: "urgent", label: "Urgent" },
  { value: "high", label: "High priority" },
  { value: "medium", label: "Medium priority" },
  { value: "low", label: "Low priority" },
  { value: "none", label: "No priority" },
];

export const KIND_COLORS: Readonly<Record<StateKind, string>> = {
  triage: "#e2a336",
  backlog: "#bec2c8",
  unstarted: "#e2e2e2",
  started: "#f2c94c",
  completed: "#5e6ad2",
  canceled: "#95a2b3",
  other: "#bec2c8",
};

const LIGHT_MAX_LUMINANCE = 0.3;
const DARKEN_STEPS = 8;

const channel = (v: number) => {
  const c = v / 255;
  return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
};
const luminance = ([r, g, b]: readonly number[]) => 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);

/** A colour readable on a light background: too bright ones are darkened step by step. */
export const light_mode_color = (hex: string) => {
  const m = /^#([0-9a-f]{6})$/i.exec(hex);
  if (!m) return hex;
  const rgb = [0, 2, 4].map((k) => parseInt(m[1].slice(k, k + 2), 16));
  let factor = 1;
  let current = rgb;
  for (let step = 0; step < DARKEN_STEPS && luminance(current) > LIGHT_MAX_LUMINANCE; step++) {
    factor *= (LIGHT_MAX_LUMINANCE / luminance(current)) ** (1 / 2.4);
    current = rgb.map((v) => Math.round(v * factor));
  }
  return `#${current.map((v) => Math.min(255, v).toString(16).padStart(2, "0")).join("")}`;
};

export const state_color = (state: IssueState) => state.color || KIND_COLORS[state.kind];

/** "Today", "Yesterday", or the short month and day (with the year when not this year); nothing for a date that does not parse. */
export const created_label = (iso: string, now = new Date()) => {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return "";
  const day = (x: Date) => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime();
  const diff = Math.round((day(now) - day(d)) / 86_400_000);
  if (diff === 0) return "Today";
  if (diff === 1) return "Yesterday";
  const options: Intl.DateTimeFormatOptions = { month: "short", day: "numeric", ...(d.getFullYear() !== now.getFullYear() ? { year: "numeric" } : {}) };
  return d.toLocaleDateString("en-US", options);
};

/** The text of an issue tag in a prompt: "#", the identifier, and the title when there is one. */
export const issue_tag = (issue: Readonly<{ identifier: string; title: string }>) => `#${issue.identifier}${issue.title ? ` ${issue.title}` : ""}`;

export const empty_note = (tracker: Tracker, q: IssueQuery) => {
  if (q.text) return "No issue matches that.";
  if (q.settled) return q.scope === "all" ? "No closed issues in this repository." : "Nothing closed is assigned to you.";
  if (q.scope === "created") return "Nothing you filed is open.";
  if (q.scope === "all" && tracker === "github") return "No open issues in this repository.";
  return "Nothing assigned to you.";
};
