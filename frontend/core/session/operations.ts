// Operations on sessions: flags (archive, pin, hide), forks, worktree
// removal and deletion.
import { error_text } from "../bridge";
import { invoke, type WorktreeDisposition } from "../commands";
import type { SessionIndexItem } from "../events";
import { book, deleted, evict, hooks, patch, pending, put, reporter, show_error, SESSION, update_item, update_session } from "./state";
import { apply_snapshot, handleNewSession } from "./loading";
import { uuid4 } from "./sending";
import { publish_now, streaming_now } from "./streaming";

const list_archived = () => SESSION.get().listArchived;

export const setSessionFlags = async (sessionId: string, flags: { archived?: boolean; pinned?: boolean; hidden?: boolean }): Promise<boolean> => {
  let item: SessionIndexItem | null;
  try {
    item = await invoke("set_session_flags", {
      sessionId,
      archived: flags.archived ?? null,
      pinned: flags.pinned ?? null,
      hidden: flags.hidden ?? null,
    });
  } catch (error) {
    reporter()(error);
    return false;
  }
  if (!item) return false;
  const s = SESSION.get();
  const rest = s.sessionIndexItems.filter((i) => i.sessionId !== sessionId);
  const at = s.sessionIndexItems.findIndex((i) => i.sessionId === sessionId);
  const keep = item.archived === list_archived();
  patch({ sessionIndexItems: keep ? (at === -1 ? [...rest, item] : s.sessionIndexItems.map((i) => (i.sessionId === sessionId ? item! : i))) : rest });
  update_session(sessionId, (x) => ({ ...x, archived: item!.archived, pinned: item!.pinned, hidden: item!.hidden }));
  if (item.archived) evict({ sessionId });
  if (flags.archived !== undefined) {
    const children = SESSION.get().sessionIndexItems.filter((i) => i.hidden && i.parentSessionId === sessionId);
    for (const child of children) void setSessionFlags(child.sessionId, { archived: flags.archived });
  }
  return true;
};

export const forkSession = async (sessionId: string, worktree: boolean): Promise<boolean> => {
  try {
    const snap = await invoke("fork_session", { sessionId, forkId: uuid4(), worktree });
    apply_snapshot(snap);
    const s = SESSION.get();
    const { events: _e, olderBefore: _o, ...item } = snap;
    if (!list_archived() && !s.sessionIndexItems.some((i) => i.sessionId === snap.sessionId)) patch({ sessionIndexItems: [...s.sessionIndexItems, item] });
    book.requested = snap.sessionId;
    patch({ selectedSessionId: snap.sessionId, navGen: SESSION.get().navGen + 1, error: null });
    hooks.current.adopt_choices(item);
    return true;
  } catch (error) {
    // the menu may belong to a row other than the one shown: the error is that session's
    show_error(error, sessionId);
    return false;
  }
};

const removing = new Set<string>();
// what each session's last worktree offer said would go: the removal it
// leads to is refused by the back end when the worktree holds more by then
const offered = new Map<string, WorktreeDisposition>();

/** Remembers what an offer to delete the session's worktree showed. */
export const worktree_offered = (sessionId: string, shown: WorktreeDisposition) => void offered.set(sessionId, shown);

export const removeWorktree = async (sessionId: string, mode: "asked" | "tidy" = "asked"): Promise<void> => {
  if (removing.has(sessionId)) return;
  removing.add(sessionId);
  try {
    const item = await invoke("remove_session_worktree", { sessionId, shown: offered.get(sessionId) ?? null });
    offered.delete(sessionId);
    update_item(sessionId, () => item);
    update_session(sessionId, (x) => ({ ...x, cwd: item.cwd, worktreeName: item.worktreeName, worktreeRemoved: item.worktreeRemoved, branch: item.branch }));
    patch({ statusBySession: put(SESSION.get().statusBySession, sessionId, "idle") });
    evict({ sessionId, status: "idle" });
    hooks.current.worktree_removed(sessionId);
  } catch (error) {
    removing.delete(sessionId);
    if (mode === "asked") {
      const title = SESSION.get().sessionIndexItems.find((i) => i.sessionId === sessionId)?.title ?? "";
      hooks.current.notify_worktree_failed(sessionId, title, error_text(error));
    }
  }
};

const drop_session = (id: string) => {
  const s = SESSION.get();
  const without = <V>(map: Readonly<Record<string, V>>) => {
    const { [id]: _gone, ...rest } = map;
    return rest;
  };
  deleted.add(id);
  pending.delete(id);
  patch({
    sessionIndexItems: s.sessionIndexItems.filter((i) => i.sessionId !== id),
    sessions: s.sessions.filter((x) => x.sessionId !== id),
    statusBySession: without(s.statusBySession),
    working: without(s.working),
    tasksBySession: without(s.tasksBySession),
    queued: without(s.queued),
    asking: without(s.asking),
  });
  if (streaming_now()[id]) publish_now(put(streaming_now(), id, null));
  if (SESSION.get().selectedSessionId === id) handleNewSession();
};

export const detachSession = async (sessionId: string): Promise<boolean> => {
  try {
    const item = await invoke("detach_session", { sessionId });
    update_item(sessionId, () => item);
    update_session(sessionId, (x) => ({ ...x, parentSessionId: item.parentSessionId, hidden: item.hidden }));
    return true;
  } catch (error) {
    reporter()(error);
    return false;
  }
};

/** `shown`: what the confirmation said goes with the session's worktree. */
export const deleteSession = async (sessionId: string, shown: WorktreeDisposition | null = null): Promise<boolean> => {
  const children = SESSION.get().sessionIndexItems.filter((i) => i.hidden && i.parentSessionId === sessionId);
  try {
    await invoke("delete_session", { sessionId, shown });
  } catch (error) {
    reporter()(error);
    return false;
  }
  drop_session(sessionId);
  await Promise.all(children.map((c) => deleteSession(c.sessionId)));
  return true;
};
