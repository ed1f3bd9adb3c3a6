// Pull-request marks per repository and branch for the sidebar's rows, and
// the "Ready to merge" notice when a pull request becomes mergeable.
import { invoke } from "../core/commands";
import type { SessionIndexItem } from "../core/events";
import { book } from "../core/session";
import { create_store } from "../core/store";
import { play_sound, raise_notice } from "./notices";
import type { PrMark } from "../core/records/github";
export type { PrMark } from "../core/records/github";

type Repo = Readonly<{ marks: Readonly<Record<string, PrMark>>; fetched: number }>;

// a repository fetched this recently is not fetched again for a new row set
export const FRESH_MS = 120_000;
// while an open pull request is shown, its marks are refreshed this often
export const POLL_MS = 30_000;

export const PR_MARKS = create_store<Readonly<Record<string, Repo>>>({});
const in_flight = new Set<string>();

/** One mark per branch: an open ready pull request before an open draft before any other. */
export const marks_by_branch = (list: readonly PrMark[]): Record<string, PrMark> => {
  const rank = (m: PrMark) => (m.state === "OPEN" ? (m.isDraft ? 1 : 0) : 2);
  const out: Record<string, PrMark> = {};
  for (const m of list) if (!out[m.headRefName] || rank(m) < rank(out[m.headRefName])) out[m.headRefName] = m;
  return out;
};

/** The branch a row's mark is looked up by. */
export const row_branch = (i: SessionIndexItem) => (i.worktreeRemoved ? i.branch : i.worktreeName ? `worktree-${i.worktreeName}` : i.branch);

export const mark_of = (repos: Readonly<Record<string, Repo>>, i: SessionIndexItem) => {
  const branch = row_branch(i);
  return branch ? (repos[i.projectPath]?.marks[branch] ?? null) : null;
};

export const mark_title = (m: PrMark) => {
  const state = m.state === "MERGED" ? "Merged" : m.state === "CLOSED" ? "Closed" : m.isDraft ? "Draft" : "Open";
  const failing = m.checksState === "FAILING" && m.state !== "MERGED" && m.state !== "CLOSED";
  return `Pull request #${m.number} · ${state.toLowerCase()}${failing ? ", checks failing" : ""}`;
};

/** true when mergeable now, false when not, null while GitHub has not decided. */
export const merge_verdict = (m: PrMark): boolean | null => {
  if (m.state === "MERGED" || m.state === "CLOSED") return false;
  if (m.mergeable === "CONFLICTING" || m.mergeStateStatus === "DIRTY") return false;
  if (m.isDraft) return false;
  if (m.mergeable === "UNKNOWN" || m.mergeable === null || m.mergeStateStatus === null) return null;
  if (["BEHIND", "BLOCKED", "UNSTABLE"].includes(m.mergeStateStatus)) return false;
  if (m.mergeStateStatus === "UNKNOWN") return null;
  return true;
};

const fetch_repo = async (repo: string) => {
  in_flight.add(repo);
  try {
    const list = await invoke("pr_marks", { cwd: repo });
    PR_MARKS.set((r) => ({ ...r, [repo]: { marks: marks_by_branch(list), fetched: Date.now() } }));
  } catch {
    // a failed fetch keeps the old marks
  } finally {
    in_flight.delete(repo);
  }
};

export const refresh_marks = (repos: readonly string[], force: boolean) => {
  const now = Date.now();
  for (const repo of repos) {
    if (in_flight.has(repo)) continue;
    const had = PR_MARKS.get()[repo];
    if (!force && had && now - had.fetched < FRESH_MS) continue;
    void fetch_repo(repo);
  }
};

const verdicts = new Map<string, boolean>();
/** Raises "Ready to merge" for rows whose verdict turned from false to true. */
export const announce_ready = (items: readonly SessionIndexItem[]) => {
  const repos = PR_MARKS.get();
  for (const i of items) {
    const m = mark_of(repos, i);
    if (!m) continue;
    const v = merge_verdict(m);
    if (v === null) continue;
    const before = verdicts.get(i.sessionId);
    verdicts.set(i.sessionId, v);
    if (before === false && v) {
      play_sound("notification");
      raise_notice({ sessionId: i.sessionId, kind: "pr", label: "Ready to merge" });
    }
  }
};

/** Polls the watched repositories with an open mark while the window has focus. */
export const poll_open_marks = (repos: readonly string[]) => {
  if (!book.focused) return;
  const marks = PR_MARKS.get();
  refresh_marks(
    repos.filter((r) => Object.values(marks[r]?.marks ?? {}).some((m) => m.state === "OPEN")),
    true,
  );
};
