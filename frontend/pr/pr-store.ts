// The pull requests of each (directory, branch), page-wide: fetched through
// prs_for_branch, reused for a while, refreshed after every action.
import { invoke } from "../core/commands";
import type { SessionIndexItem } from "../core/events";
import { create_emitter, create_store } from "../core/store";
import { check_branch, MARK_CHANGED, marks_after_write } from "../shell/pr-marks";
import { pr_error, type MergeMethod, type PrError, type PullRequest } from "./pr-rules";

// a list this young is shown again without asking
export const REUSE_MS = 30_000;
// while the tab shows an open pull request GitHub is still deciding on, it is polled this often
export const POLL_PENDING_MS = 15_000;
export const POLL_IDLE_MS = 60_000;

export type BranchEntry = Readonly<{
  prs: readonly PullRequest[] | null;
  at: number;
  error: PrError | null;
  loading: boolean;
  acting: boolean;
  request: number;
}>;
const EMPTY: BranchEntry = { prs: null, at: 0, error: null, loading: false, acting: false, request: 0 };

export const BRANCH_PRS = create_store<Readonly<Record<string, BranchEntry>>>({});
/** Raised after every successful branch fetch, for the sidebar's marks to compare. */
export const BRANCH_FETCHED = create_emitter<{ cwd: string; branch: string; list: readonly PullRequest[] }>();

export const branch_key = (cwd: string, branch: string) => `${cwd}\u0000${branch}`;
export const entry_of = (all: Readonly<Record<string, BranchEntry>>, cwd: string, branch: string | null) =>
  (branch && all[branch_key(cwd, branch)]) || EMPTY;

const patch = (key: string, fields: Partial<BranchEntry>) => BRANCH_PRS.set((all) => ({ ...all, [key]: { ...(all[key] ?? EMPTY), ...fields } }));

/**
 * The branch the selected session's checkout is on, as its work status
 * reports it: the recorded branch goes stale once the checkout moves.
 */
export const WORK_BRANCH = create_store<Readonly<{ sessionId: string; branch: string | null }> | null>(null);
export const reported_branch = (w: Readonly<{ sessionId: string; branch: string | null }> | null, session_id: string) =>
  w !== null && w.sessionId === session_id ? w.branch : null;

/** The branch a session's pull requests are looked up by. */
export const session_branch = (item: SessionIndexItem, reported: string | null = null) =>
  item.worktreeRemoved ? item.branch : (reported ?? (item.worktreeName ? `worktree-${item.worktreeName}` : item.branch));

const has_open = (prs: readonly PullRequest[] | null) => !!prs?.some((p) => p.state === "OPEN");

/** Fetches a branch's list unless a young one is cached (or `force`); `onOpenAppeared` fires when an open one first shows up. */
export const fetch_branch = async (cwd: string, branch: string, force: boolean, onOpenAppeared?: () => void, keepError = false) => {
  const key = branch_key(cwd, branch);
  const before = BRANCH_PRS.get()[key] ?? EMPTY;
  if (!force && before.prs !== null && Date.now() - before.at < REUSE_MS) return;
  const request = before.request + 1;
  patch(key, { loading: true, request });
  try {
    const prs = await invoke("prs_for_branch", { cwd, branch });
    if ((BRANCH_PRS.get()[key] ?? EMPTY).request !== request) return;
    // the fetch after an action keeps that action's error on screen
    patch(key, { prs, at: Date.now(), loading: false, ...(keepError ? {} : { error: null }) });
    BRANCH_FETCHED.emit({ cwd, branch, list: prs });
    if (before.prs !== null && !has_open(before.prs) && has_open(prs)) onOpenAppeared?.();
  } catch (error) {
    if ((BRANCH_PRS.get()[key] ?? EMPTY).request !== request) return;
    patch(key, { error: pr_error(error), loading: false });
  }
};

export type PrAction = Readonly<{ kind: "merge"; method: MergeMethod } | { kind: "ready" } | { kind: "reopen" } | { kind: "delete_branch" }>;

/** Runs one action at a time per branch; the list is fetched again whatever the outcome. */
export const act_on_pr = async (cwd: string, branch: string, number: number, action: PrAction) => {
  const key = branch_key(cwd, branch);
  if ((BRANCH_PRS.get()[key] ?? EMPTY).acting) return;
  patch(key, { acting: true });
  try {
    if (action.kind === "merge") await invoke("merge_pr", { cwd, number, method: action.method });
    else if (action.kind === "delete_branch") await invoke("delete_branch", { cwd, number });
    else if (action.kind === "reopen") await invoke("reopen_pr", { cwd, number });
    else await invoke("mark_pr_ready", { cwd, number });
    patch(key, { error: null });
    marks_after_write();
  } catch (error) {
    patch(key, { error: pr_error(error) });
  } finally {
    patch(key, { acting: false });
    void fetch_branch(cwd, branch, true, undefined, true);
  }
};

/** A mark changed for a branch: every cached list of it below `repo` is stale. */
export const forget_branch = (repo: string, branch: string) =>
  BRANCH_PRS.set((all) => {
    const next = { ...all };
    for (const [key, e] of Object.entries(all)) {
      const [cwd, b] = key.split("\u0000");
      if (b === branch && (cwd === repo || cwd.startsWith(`${repo}/`))) next[key] = { ...e, at: 0 };
    }
    return next;
  });

// the marks compare each fetched list with their own; a changed mark makes the lists of its branch stale
BRANCH_FETCHED.subscribe(({ cwd, branch, list }) => check_branch(cwd, branch, list));
MARK_CHANGED.subscribe(({ repo, branch }) => forget_branch(repo, branch));

/** Whether a mark change of (repo, branch) concerns the list of (cwd, branch). */
export const change_concerns = (change: { repo: string; branch: string }, cwd: string, branch: string | null) =>
  change.branch === branch && (cwd === change.repo || cwd.startsWith(`${change.repo}/`));
