// Pull-request marks per repository and branch for the sidebar's rows, and
// the "Ready to merge" notice when a pull request becomes mergeable.
import { invoke } from "../core/commands";
import type { SessionIndexItem } from "../core/events";
import { book } from "../core/session";
import { create_emitter, create_store } from "../core/store";
import { play_sound, raise_notice } from "./notices";
import type { PrMark, PullRequest } from "../core/records/github";
export type { PrMark } from "../core/records/github";

type Repo = Readonly<{ marks: Readonly<Record<string, PrMark>>; fetched: number }>;

// a repository fetched this recently is not fetched again for a new row set
export const FRESH_MS = 120_000;
// while an open pull request is shown, its marks are refreshed this often
export const POLL_MS = 30_000;

// after a write GitHub may still answer with the old state: repositories not yet fetched again are asked once more
export const AFTER_WRITE_RETRY_MS = 4000;

export const PR_MARKS = create_store<Readonly<Record<string, Repo>>>({});
/** A branch's mark changed after a fetch: the pull-request panel's cached lists of it are stale. */
export const MARK_CHANGED = create_emitter<{ repo: string; branch: string }>();

type Flight = Readonly<{ generation: number; done: Promise<void> }>;
const flights = new Map<string, Flight>();
// forced fetches waiting for the one in flight, with the branch whose panel asked
const queued = new Map<string, string | null>();
let generation = 0;
let watched: readonly string[] = [];

/** The repositories the sidebar's active list shows. */
export const watch_repos = (repos: readonly string[]) => {
  watched = repos;
};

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

const MARK_FIELDS = ["number", "state", "isDraft", "checksState", "mergeable", "mergeStateStatus"] as const;

/** Branches whose mark appeared, went, or changed in a field the panel shows. */
export const changed_branches = (before: Readonly<Record<string, PrMark>>, after: Readonly<Record<string, PrMark>>): string[] =>
  [...new Set([...Object.keys(before), ...Object.keys(after)])].filter((b) => {
    const x = before[b];
    const y = after[b];
    return !x || !y ? x !== y : MARK_FIELDS.some((f) => x[f] !== y[f]);
  });

const fetch_repo = (repo: string, asker: string | null) => {
  const done = (async () => {
    try {
      const list = await invoke("pr_marks", { cwd: repo });
      const marks = marks_by_branch(list);
      const had = PR_MARKS.get()[repo];
      PR_MARKS.set((r) => ({ ...r, [repo]: { marks, fetched: Date.now() } }));
      if (had) for (const branch of changed_branches(had.marks, marks)) if (branch !== asker) MARK_CHANGED.emit({ repo, branch });
    } catch {
      // a failed fetch keeps the old marks and time
    } finally {
      flights.delete(repo);
    }
  })();
  flights.set(repo, { generation, done });
};

/**
 * An ordinary refresh fetches repositories never fetched or fetched 120 s ago;
 * a forced one always fetches, after the fetch in flight when there is one.
 * `asker` is the branch whose panel asked: its own change is not announced back.
 */
export const refresh_marks = (repos: readonly string[], force: boolean, asker: string | null = null) => {
  const now = Date.now();
  for (const repo of repos) {
    const flight = flights.get(repo);
    if (flight) {
      if (!force && flight.generation === generation) continue;
      // the answer in flight may predate what made this refresh necessary
      if (queued.has(repo)) {
        if (queued.get(repo) !== asker) queued.set(repo, null);
        continue;
      }
      queued.set(repo, asker);
      void flight.done.then(() => {
        const a = queued.get(repo) ?? null;
        queued.delete(repo);
        refresh_marks([repo], true, a);
      });
      continue;
    }
    const had = PR_MARKS.get()[repo];
    if (!force && had && had.fetched > 0 && now - had.fetched < FRESH_MS) continue;
    fetch_repo(repo, asker);
  }
};

/** Settles once no fetch is in flight (for tests and callers that need the answer). */
export const marks_settled = async () => {
  while (flights.size > 0) await Promise.all([...flights.values()].map((f) => f.done));
};

/** After the panel wrote to GitHub every repository is read again, and once more a little later. */
export const marks_after_write = () => {
  generation += 1;
  PR_MARKS.set((r) => Object.fromEntries(Object.entries(r).map(([repo, x]) => [repo, { ...x, fetched: 0 }])));
  const all = [...new Set([...watched, ...Object.keys(PR_MARKS.get())])];
  refresh_marks(all, true);
  setTimeout(() => refresh_marks(all.filter((r) => !PR_MARKS.get()[r]?.fetched), true), AFTER_WRITE_RETRY_MS);
};

const checks_of = (pr: PullRequest) => ({ pending: pr.checks.some((c) => c.state === "pending"), failed: pr.checks.some((c) => c.state === "failure") });

/** Whether a mark tells another story than the list the panel fetched for its branch. */
export const mark_disagrees = (mark: PrMark | null, list: readonly PullRequest[]): boolean => {
  const shown = [...list].filter((p) => p.state === "OPEN" || p.state === "MERGED").sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0));
  const rank = (p: PullRequest) => (p.state === "OPEN" ? (p.isDraft ? 1 : 0) : 2);
  let pick: PullRequest | null = null;
  for (const p of shown) if (!pick || rank(p) < rank(pick)) pick = p;
  if (!mark || !pick) return (mark === null) !== (pick === null);
  if (mark.number !== pick.number || mark.state !== pick.state || mark.isDraft !== pick.isDraft || mark.mergeable !== pick.mergeable || mark.mergeStateStatus !== pick.mergeStateStatus) return true;
  const { pending, failed } = checks_of(pick);
  if (mark.checksState === "RUNNING") return !pending;
  if (mark.checksState === "FAILING") return !failed;
  return failed && !pending;
};

/** The panel fetched a branch: the deepest watched repository holding it is read again when its mark disagrees. */
export const check_branch = (cwd: string, branch: string, list: readonly PullRequest[]) => {
  const repo = watched.filter((r) => cwd === r || cwd.startsWith(`${r}/`)).sort((a, b) => b.length - a.length)[0];
  if (!repo) return;
  const mark = PR_MARKS.get()[repo]?.marks[branch] ?? null;
  if (mark_disagrees(mark, list)) refresh_marks([repo], true, branch);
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

const with_open = (repos: readonly string[]) => {
  const marks = PR_MARKS.get();
  return repos.filter((r) => Object.values(marks[r]?.marks ?? {}).some((m) => m.state === "OPEN"));
};

/** Polls the watched repositories with an open mark while the window has focus. */
export const poll_open_marks = (repos: readonly string[]) => {
  if (!book.focused) return;
  refresh_marks(with_open(repos), true);
};

/** The window came back: repositories with an open mark fetched 30 s ago or more are read at once. */
export const marks_on_focus = (repos: readonly string[]) => {
  const now = Date.now();
  refresh_marks(
    with_open(repos).filter((r) => now - (PR_MARKS.get()[r]?.fetched ?? 0) >= POLL_MS),
    true,
  );
};
