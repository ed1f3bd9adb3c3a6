// What the changes views know without drawing: the turn's baseline, the
// revisions that tell them to reload, the caches shared by every instance,
// and the rows of a two-text diff.
import { diffLines } from "diff";
import type { AgentEvent } from "../core/events";
import type { ChangeSet, FileVersions } from "../core/commands";

/** git's empty tree: what a root commit is compared with */
export const EMPTY_TREE = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

export { turn_baseline, turn_changed, type TurnBaseline } from "./turn-baseline";

/** The newest completed tool call's id and the idle counter: the panel reloads when either moves. */
export const panel_revision = (events: readonly AgentEvent[], idle: number): string => {
  for (let k = events.length - 1; k >= 0; k--) if (events[k].payload.type === "tool_call_completed") return `${events[k].id}:${idle}`;
  return `:${idle}`;
};

export const change_set_key = (cwd: string, baseline: string | null, head: string | null) =>
  baseline === null ? null : `${cwd}\u0000${baseline}\u0000${head ?? "live"}`;
export const versions_key = (base: string, head: string, path: string) => `${base}\u0000${head}\u0000${path}`;

// A dozen comparisons covers the sessions and commits one looks at in a
// sitting; each holds only the file list.
export const CHANGE_SET_LIMIT = 12;
// Texts of both sides, in characters: a few large files, many small ones.
export const VERSIONS_BUDGET = 32 * 2 ** 20;

/** Oldest-first map; re-inserting a key makes it the newest. */
export class Lru<T> {
  readonly map = new Map<string, T>();
  weight = 0;
  constructor(
    private readonly fits: (lru: Lru<T>) => boolean,
    private readonly weigh: (value: T) => number = () => 1,
  ) {}
  get(key: string) {
    return this.map.get(key);
  }
  set(key: string, value: T) {
    const old = this.map.get(key);
    if (old !== undefined) {
      this.weight -= this.weigh(old);
      this.map.delete(key);
    }
    this.map.set(key, value);
    this.weight += this.weigh(value);
    while (this.map.size > 1 && !this.fits(this)) {
      const [oldest, v] = this.map.entries().next().value as [string, T];
      this.map.delete(oldest);
      this.weight -= this.weigh(v);
    }
  }
}

export const versions_weight = (v: FileVersions) => (v.oldText?.length ?? 0) + (v.newText?.length ?? 0) + 1;
export const CHANGE_SETS = new Lru<ChangeSet>((l) => l.map.size <= CHANGE_SET_LIMIT);
export const VERSIONS = new Lru<FileVersions>((l) => l.weight <= VERSIONS_BUDGET, versions_weight);

/** When the next fetch of a live comparison may start: debounced, and throttled while the agent works. */
export const LIVE_DEBOUNCE_MS = 300;
export const BUSY_THROTTLE_MS = 15_000;
export const fetch_delay = (busy: boolean, last_start: number | null, now: number) =>
  busy && last_start !== null ? Math.max(LIVE_DEBOUNCE_MS, last_start + BUSY_THROTTLE_MS - now) : LIVE_DEBOUNCE_MS;

export type DiffRow = Readonly<{ kind: "same" | "add" | "del"; text: string; old: number | null; new: number | null }>;
export type SplitRow = Readonly<{ left: DiffRow | null; right: DiffRow | null }>;

const lines_of = (text: string) => {
  const lines = text.split("\n");
  if (lines.length > 1 && lines[lines.length - 1] === "") lines.pop();
  return text === "" ? [] : lines;
};

const RUN_SAME = 0;
const RUN_ADD = 1;
const RUN_DEL = 2;

/**
 * The line diff as runs, two numbers each: kind (0 same, 1 added, 2 removed)
 * and line count. The worker sends these instead of rows: reading 10,000
 * cloned row objects out of its message held the page for 40-170 ms.
 */
export const diff_runs = (old_text: string, new_text: string): Int32Array => {
  const changes = diffLines(old_text, new_text);
  const runs = new Int32Array(changes.length * 2);
  changes.forEach((c, k) => {
    runs[2 * k] = c.added ? RUN_ADD : c.removed ? RUN_DEL : RUN_SAME;
    runs[2 * k + 1] = lines_of(c.value).length;
  });
  return runs;
};

/** The unified rows the runs stand for, with the lines' text taken from both sides. */
export const rows_of_runs = (old_text: string, new_text: string, runs: Int32Array): DiffRow[] => {
  const olds = lines_of(old_text);
  const news = lines_of(new_text);
  const rows: DiffRow[] = [];
  let o = 0;
  let n = 0;
  for (let k = 0; k < runs.length; k += 2) {
    for (let j = 0; j < runs[k + 1]; j++) {
      if (runs[k] === RUN_ADD) rows.push({ kind: "add", text: news[n], old: null, new: ++n });
      else if (runs[k] === RUN_DEL) rows.push({ kind: "del", text: olds[o], old: ++o, new: null });
      else rows.push({ kind: "same", text: news[n], old: ++o, new: ++n });
    }
  }
  return rows;
};

/** Unified rows of the whole file: every line, removed ones before the added that replace them. */
export const unified_rows = (old_text: string, new_text: string): DiffRow[] => rows_of_runs(old_text, new_text, diff_runs(old_text, new_text));

/** Side-by-side rows: a run of removed lines faces the run of added lines after it. */
export const split_rows = (rows: readonly DiffRow[]): SplitRow[] => {
  const out: SplitRow[] = [];
  for (let k = 0; k < rows.length; ) {
    if (rows[k].kind === "same") {
      out.push({ left: rows[k], right: rows[k] });
      k++;
      continue;
    }
    const dels: DiffRow[] = [];
    const adds: DiffRow[] = [];
    while (k < rows.length && rows[k].kind === "del") dels.push(rows[k++]);
    while (k < rows.length && rows[k].kind === "add") adds.push(rows[k++]);
    for (let j = 0; j < Math.max(dels.length, adds.length); j++) out.push({ left: dels[j] ?? null, right: adds[j] ?? null });
  }
  return out;
};

// GitHub's no-reply form: <numeric id>+<login>@users.noreply.github.com
const NOREPLY = /^(\d+)\+[^@]+@users\.noreply\.github\.com$/i;
export const AVATAR_SIZE = 48;

/** The avatar image of an author's address, or null when none can be made. */
export const avatar_url = async (email: string): Promise<string | null> => {
  const m = NOREPLY.exec(email.trim());
  if (m) return `https://avatars.githubusercontent.com/u/${m[1]}?s=${AVATAR_SIZE}`;
  try {
    const bytes = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(email.trim().toLowerCase()));
    const hex = [...new Uint8Array(bytes)].map((b) => b.toString(16).padStart(2, "0")).join("");
    return `https://www.gravatar.com/avatar/${hex}?s=${AVATAR_SIZE}&d=404`;
  } catch {
    return null;
  }
};

/** "now", minutes, hours, days, else the short month and day. */
export const relative_age = (at: string, now: number = Date.now()): string => {
  const t = Date.parse(at);
  if (Number.isNaN(t)) return "";
  const s = Math.floor((now - t) / 1000);
  if (s < 60) return "now";
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 86400) return `${Math.floor(s / 3600)}h`;
  if (s < 7 * 86400) return `${Math.floor(s / 86400)}d`;
  return new Date(t).toLocaleDateString(undefined, { month: "short", day: "numeric" });
};

export type SubTab = "uncommitted" | "branch" | "history";
export const SUB_TABS: readonly SubTab[] = ["uncommitted", "branch", "history"];

/** The sub-tab shown before the user picks one. */
export const computed_sub_tab = (uncommitted: ChangeSet | null, branch_commits: number): SubTab =>
  uncommitted !== null && uncommitted.files.length === 0 && branch_commits > 0 ? "branch" : "uncommitted";
