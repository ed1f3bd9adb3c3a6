// Loading sessions: the index, a transcript's newest turns when it is
// opened, older pages as the view scrolls up, and the back end's events
// registered once per page.
import { listen } from "../bridge";
import { invoke } from "../commands";
import { take_early_answer } from "../early-answers";
import { first_frame_drawn } from "../frames";
import type { AgentEvent, SessionIndexItem, SessionStatus } from "../events";
import { book, creating, deleted, evict, hooks, last_seen, live_status, mark_read, merge_snapshot, patch, put, reporter, SESSION, set_sessions, update_item, update_session, type LoadedSession, type QueuedMessage } from "./state";
import { on_agent_event, on_session_status } from "./streaming";

export const OPEN_TURNS = 8;
export const OLDER_TURNS = 16;
const OLDER_RETRIES = 3;

const loading = new Map<string, Promise<LoadedSession | null>>();
const older_loading = new Set<string>();

const load = (id: string): Promise<LoadedSession | null> => {
  const running = loading.get(id);
  if (running) return running;
  const request = invoke("get_session_by_id", { sessionId: id, turns: OPEN_TURNS }).finally(() => loading.delete(id));
  loading.set(id, request);
  return request;
};

export const apply_snapshot = (snap: LoadedSession) => {
  last_seen.set(snap.sessionId, Date.now());
  set_sessions(merge_snapshot(SESSION.get().sessions, snap));
  evict();
};

export const ensureLoaded = (id: string) => {
  if (SESSION.get().sessions.some((x) => x.sessionId === id)) return;
  load(id)
    .then((snap) => snap && !deleted.has(id) && apply_snapshot(snap))
    .catch((error) => console.error("failed to load a transcript", error));
};

export const handleSelectSessionIndexItem = async (id: string): Promise<boolean> => {
  const before = SESSION.get();
  const previous = before.selectedSessionId;
  if (previous) last_seen.set(previous, Date.now());
  book.requested = id;
  // an error about this very session (a failed fork from its menu) stays for it
  const kept = before.errorFor === id ? before.error : null;
  patch({ selectedSessionId: id, navGen: before.navGen + 1, error: kept, errorFor: kept === null ? null : id });
  last_seen.set(id, Date.now());
  book.just_unread = null;
  const report = reporter();
  if (live_status(SESSION.get(), id) === "completed") mark_read(id);
  const item = SESSION.get().sessionIndexItems.find((i) => i.sessionId === id);
  if (item) hooks.current.adopt_choices(item);
  if (SESSION.get().sessions.some((x) => x.sessionId === id)) {
    // shown from the cache at once; another client may have deleted it since it was loaded
    void still_listed(id).then((listed) => !listed && drop_gone(id, previous));
    return true;
  }
  try {
    const snap = await load(id);
    if (snap && !deleted.has(id)) {
      apply_snapshot(snap);
      return book.requested === id;
    }
  } catch (error) {
    report(error);
    return false;
  }
  drop_gone(id, previous);
  return false;
};

/** Whether the back end still lists a cached session; a failed ask or a task still being made counts as listed. */
const still_listed = async (id: string): Promise<boolean> => {
  if (creating.has(id)) return true;
  const item = await invoke("session_index_item", { sessionId: id }).catch(() => undefined);
  return item !== null || creating.has(id) || deleted.has(id);
};

// gone from the back end (another client deleted it): gone from the sidebar too
const drop_gone = (id: string, previous: string | null) => {
  const now = SESSION.get();
  patch({ sessionIndexItems: now.sessionIndexItems.filter((i) => i.sessionId !== id), sessions: now.sessions.filter((x) => x.sessionId !== id) });
  if (book.requested === id) {
    const back = previous && SESSION.get().sessions.some((x) => x.sessionId === previous) ? previous : null;
    book.requested = back;
    patch({ selectedSessionId: back, error: "Session not found." });
    // back on the new-task screen: it offers what every new task offers
    if (back === null) hooks.current.reset_choices();
  }
};

export const handleNewSession = () => {
  const s = SESSION.get();
  if (s.selectedSessionId) last_seen.set(s.selectedSessionId, Date.now());
  book.requested = null;
  patch({ selectedSessionId: null, navGen: s.navGen + 1, error: null });
  hooks.current.reset_choices();
};

/** Older turns of a session, asked for by the conversation view. */
export const loadOlderTurns = async (id: string, attempt = 0): Promise<void> => {
  const session = SESSION.get().sessions.find((x) => x.sessionId === id);
  if (!session || session.olderBefore === null || (attempt === 0 && older_loading.has(id))) return;
  const before = session.olderBefore;
  older_loading.add(id);
  try {
    const page = await invoke("get_session_page", {
      sessionId: id,
      before,
      turns: OLDER_TURNS,
    });
    older_loading.delete(id);
    const now = SESSION.get().sessions.find((x) => x.sessionId === id);
    if (!now || now.olderBefore !== before) return;
    const ids = new Set(now.events.map((e) => e.id));
    const fresh = page.events.filter((e) => !ids.has(e.id));
    update_session(id, (x) => ({ ...x, events: [...fresh, ...x.events], olderBefore: page.olderBefore }));
  } catch (error) {
    console.error("failed to load older turns", error);
    if (attempt >= OLDER_RETRIES) {
      older_loading.delete(id);
      return;
    }
    setTimeout(() => void loadOlderTurns(id, attempt + 1), 1000 * 2 ** attempt);
  }
};

let index_answered!: () => void;
/** Settles once the first list has arrived and is in the state, or its request failed. */
export const first_index = new Promise<void>((resolve) => (index_answered = resolve));

let screen_answered!: () => void;
/**
 * Settles once the first screen's rows are in the state (the sidebar's first
 * drawing asked for them), or the first whole list is, or its request failed.
 */
export const first_screen = new Promise<void>((resolve) => (screen_answered = resolve));
void first_index.then(() => screen_answered());

let index_gen = 0;
const load_index = (archived = SESSION.get().listArchived) => {
  const report = reporter();
  const gen = ++index_gen;
  const early = !archived && gen === 1 ? (take_early_answer("list_session_index_items") as Promise<SessionIndexItem[]> | null) : null;
  const screen = !archived && gen === 1 ? (take_early_answer("first_session_index_items") as Promise<{ items: SessionIndexItem[]; total: number }> | null) : null;
  const ask = () => invoke("list_session_index_items", { archived });
  // The first screen's rows (the sidebar's first drawing asked for them) are
  // drawn until the rest comes, asked after the window's first frame: asked
  // sooner, its passing and parsing held that frame back. The list's
  // listeners and `listLoaded` wait for the whole list; a search meanwhile
  // may find only these rows.
  const whole = screen?.then(
    (s) => {
      if (s.total === s.items.length) return s.items;
      if (gen === index_gen) patch({ sessionIndexItems: s.items, listArchived: archived });
      screen_answered();
      return first_frame_drawn.then(ask);
    },
    ask,
  );
  (early ?? whole ?? ask())
    .then((items) => {
      // a toggle flipped meanwhile: its own answer lands instead
      if (gen !== index_gen) return;
      patch({ sessionIndexItems: items, listArchived: archived, listLoaded: true });
      for (const fn of index_listeners) fn(items, archived);
    })
    .catch((error: unknown) => {
      patch({ listLoaded: true });
      report(error);
    })
    .finally(index_answered);
};

const index_listeners = new Set<(items: readonly SessionIndexItem[], archived: boolean) => void>();
/** Hears every index list that arrives (the split groups prune against the active one). */
export const on_index_loaded = (fn: (items: readonly SessionIndexItem[], archived: boolean) => void) => {
  index_listeners.add(fn);
  return () => void index_listeners.delete(fn);
};

/** Requests the settled or the active list; the shown list stays until it arrives. */
export const showSettled = (archived: boolean) => load_index(archived);

let started = false;
/** Loads the list and registers the event listeners, once per page. */
export const start_session_state = () => {
  if (started) return;
  started = true;
  load_index(false);
  void listen<AgentEvent>("agent_event", (m) => on_agent_event(m.payload));
  void listen<{ sessionId: string; status: SessionStatus; modified: string | null }>("session_status", (m) => on_session_status(m.payload));
  void listen<SessionIndexItem>("session_created", (m) => {
    const s = SESSION.get();
    if (s.listArchived !== m.payload.archived) return;
    const rest = s.sessionIndexItems.filter((i) => i.sessionId !== m.payload.sessionId);
    patch({ sessionIndexItems: [...rest, m.payload] });
  });
  // a deleted session left the worktree it shared to this one, now its owner:
  // settling it asks about the worktree as for any other
  void listen<SessionIndexItem>("worktree_handed_over", (m) => {
    const item = m.payload;
    update_item(item.sessionId, () => item);
    update_session(item.sessionId, (x) => ({ ...x, cwd: item.cwd, projectPath: item.projectPath, worktreeName: item.worktreeName, worktreeRemoved: item.worktreeRemoved, branch: item.branch }));
  });
  // made again from the logs while the page is open: the list as it is now
  void listen<string>("session_list_rebuilt", () => load_index());
  void listen<{ sessionId: string; title: string }>("session_title", (m) => {
    update_item(m.payload.sessionId, (x) => ({ ...x, title: m.payload.title }));
    update_session(m.payload.sessionId, (x) => ({ ...x, title: m.payload.title }));
  });
  // every message queued, also by the companion CLI or another session, shows while it waits
  void listen<QueuedMessage>("message_queued", (m) => {
    const s = SESSION.get();
    const list = s.queued[m.payload.sessionId] ?? [];
    if (list.some((q) => q.message.id === m.payload.id)) return;
    patch({ queued: put(s.queued, m.payload.sessionId, [...list, { message: m.payload, attachments: [] }]) });
  });
  void listen<{ sessionId: string; issues: SessionIndexItem["issues"] }>("issues_changed", (m) => {
    update_item(m.payload.sessionId, (x) => ({ ...x, issues: m.payload.issues }));
    update_session(m.payload.sessionId, (x) => ({ ...x, issues: m.payload.issues }));
  });
  setInterval(() => evict(), 60_000);
};
