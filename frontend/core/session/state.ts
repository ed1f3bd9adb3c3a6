// The front end's one holder of sessions: index items, loaded transcripts,
// live statuses, asking lists, queues and the streaming block, with the
// bookkeeping views never draw, read marks and eviction, and the hooks the
// composer hands over. Views read it through useStore(SESSION).
import { error_text, set_badge } from "../bridge";
import { invoke, NotServed } from "../commands";
import type { AgentEvent, ApprovalPolicy, BackgroundTask, Harness, SessionIndexItem, SessionStatus } from "../events";
import { create_store, type Store } from "../store";
import type { Attachment, LoadedSession, QueuedMessage, SendOutcome } from "../records/session";

export type { Attachment, LoadedSession, QueuedMessage, SendOutcome };

export type QueuedEntry = Readonly<{ message: QueuedMessage; attachments: readonly Attachment[] }>;
export type StreamingBlock = Readonly<{ index: number; text: string; type: "text" | "thinking" | "tool_use"; name: string | null; callId: string | null }>;

/** What a send takes from the composer's choices. */
export type Choices = Readonly<{
  harness: Harness;
  model: string;
  effort: string | null;
  permissionMode: ApprovalPolicy;
  sentPermissionMode: ApprovalPolicy;
  fast: boolean;
  projectPath: string | null;
  branch: string | null;
  useWorktree: boolean;
}>;

export type SessionState = Readonly<{
  sessions: readonly LoadedSession[];
  selectedSessionId: string | null;
  sessionIndexItems: readonly SessionIndexItem[];
  statusBySession: Readonly<Record<string, SessionStatus>>;
  working: Readonly<Record<string, { tokens: number } | null>>;
  tasksBySession: Readonly<Record<string, readonly BackgroundTask[]>>;
  queued: Readonly<Record<string, readonly QueuedEntry[]>>;
  asking: Readonly<Record<string, readonly string[]>>;
  error: string | null;
  /** the session the error line is about; null for whichever is shown */
  errorFor: string | null;
  navGen: number;
  /** the index list loaded is the settled one */
  listArchived: boolean;
  /** the first list has come (or its request failed): until then the sidebar says it is loading */
  listLoaded: boolean;
  /** crew rows whose question shows in the crew strip */
  crewSeen: ReadonlySet<string>;
}>;

const MAX_LOADED = 8;
const UNUSED_MS = 10 * 60_000;

export const SESSION: Store<SessionState> = create_store<SessionState>({
  sessions: [],
  selectedSessionId: null,
  sessionIndexItems: [],
  statusBySession: {},
  working: {},
  tasksBySession: {},
  queued: {},
  asking: {},
  error: null,
  errorFor: null,
  navGen: 0,
  listArchived: false,
  listLoaded: false,
  crewSeen: new Set(),
});

/** The block the agent streams now, per session; published at most once per frame. */
export const STREAMING: Store<Readonly<Record<string, StreamingBlock | null>>> = create_store({});

// an error set without naming its session is about the one shown
export const patch = (fields: Partial<SessionState>) => SESSION.set((s) => ({ ...s, ...("error" in fields && !("errorFor" in fields) ? { errorFor: null } : {}), ...fields }));

/** The error line the selected session shows: another session's error waits for that session. */
export const shown_error = (s: SessionState): string | null => (s.errorFor === null || s.errorFor === s.selectedSessionId ? s.error : null);
export const put = <V>(map: Readonly<Record<string, V>>, key: string, value: V) => ({ ...map, [key]: value });

export const live_status = (s: SessionState, id: string): SessionStatus =>
  s.statusBySession[id] ?? s.sessionIndexItems.find((i) => i.sessionId === id)?.status ?? s.sessions.find((x) => x.sessionId === id)?.status ?? "idle";

/** While busy: a compaction started and not yet finished, newest event first. */
export const compacting_of = (events: readonly AgentEvent[], busy: boolean) => {
  if (!busy) return false;
  for (let k = events.length - 1; k >= 0; k--) {
    const t = events[k].payload.type;
    if (t === "context_compacted") return false;
    if (t === "context_compaction_started") return true;
  }
  return false;
};

/** While busy: the retry the newest event (usage updates aside) reports, or null. */
export const api_retry_of = (events: readonly AgentEvent[], busy: boolean) => {
  if (!busy) return null;
  for (let k = events.length - 1; k >= 0; k--) {
    const p = events[k].payload;
    if (p.type === "usage_update") continue;
    return p.type === "api_retry" ? { attempt: p.attempt, maxRetries: p.maxRetries, status: p.status, reason: p.reason } : null;
  }
  return null;
};

/** {used, max} of the context window, when both are known. */
export const context_usage_of = (events: readonly AgentEvent[]): { used: number; max: number } | null => {
  let used: number | null = null;
  let max: number | null = null;
  for (let k = events.length - 1; k >= 0 && (used === null || max === null); k--) {
    const p = events[k].payload;
    if (p.type === "context_compacted" && used === null && p.postTokens !== null) used = p.postTokens;
    if (p.type === "turn_completed" && p.usage?.contextWindow) {
      if (used === null) used = p.usage.contextWindow.usedTokens;
      if (max === null) max = p.usage.contextWindow.maxTokens;
    }
  }
  return used !== null && max !== null ? { used, max } : null;
};

export const selected_session = (s: SessionState) => s.sessions.find((x) => x.sessionId === s.selectedSessionId) ?? null;
export const is_busy = (s: SessionState, id: string | null) => id !== null && live_status(s, id) === "in_progress";

// Not part of the published state: bookkeeping that views never draw.
export const book = {
  /** the session the user asked for last; a late answer for another one is not shown */
  requested: null as string | null,
  on_screen: new Set<string>(),
  just_unread: null as string | null,
  focused: typeof document === "undefined" ? true : document.hasFocus(),
};
/** events of sessions not loaded yet, merged in when they load */
export const pending = new Map<string, Map<string, AgentEvent>>();
export const deleted = new Set<string>();
/** new tasks whose first send is on its way: the back end may not list them yet */
export const creating = new Set<string>();
export const last_seen = new Map<string, number>();

/** Shows a failed call's error, except the refusal of a command not served yet. */
export const show_error = (error: unknown, sessionId: string | null = null) => {
  if (error instanceof NotServed) return;
  patch({ error: error_text(error), errorFor: sessionId });
};

/** An error handler that drops its error once the user moved to another session. */
export const reporter = () => {
  const gen = SESSION.get().navGen;
  return (error: unknown) => {
    if (SESSION.get().navGen === gen) show_error(error);
  };
};

export const setError = (error: string | null) => patch({ error });

const merge_events = (base: readonly AgentEvent[], extra: Iterable<AgentEvent>) => {
  const ids = new Set(base.map((e) => e.id));
  const added = [...extra].filter((e) => !ids.has(e.id) && !e.id.startsWith("provisional:"));
  if (added.length === 0) return base;
  return [...base, ...added].sort((a, b) => a.seq - b.seq);
};

/** Merges a snapshot into the loaded list: its fields win, no event is lost. */
export const merge_snapshot = (sessions: readonly LoadedSession[], snap: LoadedSession): LoadedSession[] => {
  const at = sessions.findIndex((x) => x.sessionId === snap.sessionId);
  if (at === -1) return [...sessions, snap];
  const old = sessions[at];
  const events = merge_events(snap.events, old.events);
  const olderBefore = old.olderBefore === null || snap.olderBefore === null ? null : Math.min(old.olderBefore, snap.olderBefore);
  const next = [...sessions];
  next[at] = { ...snap, events, olderBefore };
  return next;
};

export const set_sessions = (sessions: readonly LoadedSession[]) => {
  // pending events of sessions now loaded are merged in
  let changed = false;
  const out = sessions.map((x) => {
    const cached = pending.get(x.sessionId);
    if (!cached) return x;
    pending.delete(x.sessionId);
    changed = true;
    return { ...x, events: merge_events(x.events, cached.values()) };
  });
  patch({ sessions: changed ? out : sessions });
};

export const update_session = (id: string, fn: (x: LoadedSession) => LoadedSession) => {
  const s = SESSION.get();
  if (!s.sessions.some((x) => x.sessionId === id)) return;
  patch({ sessions: s.sessions.map((x) => (x.sessionId === id ? fn(x) : x)) });
};

export const update_item = (id: string, fn: (x: SessionIndexItem) => SessionIndexItem) => {
  const s = SESSION.get();
  patch({ sessionIndexItems: s.sessionIndexItems.map((x) => (x.sessionId === id ? fn(x) : x)) });
};

// Read marks: a completed session the user sees is read.
export const mark_read = (id: string) => {
  const s = SESSION.get();
  patch({ statusBySession: put(s.statusBySession, id, "idle") });
  hooks.current.read(id);
  invoke("mark_session_read", { sessionId: id, read: true }).catch(() => {});
};

export const markSessionUnread = (id: string) => {
  const s = SESSION.get();
  patch({ statusBySession: put(s.statusBySession, id, "completed") });
  book.just_unread = id;
  invoke("mark_session_read", { sessionId: id, read: false }).catch(() => {});
};

export const visible_in_focus = (id: string) => book.focused && (book.on_screen.has(id) || SESSION.get().selectedSessionId === id);

export const setOnScreen = (ids: readonly string[]) => {
  const next = new Set(ids);
  const now = Date.now();
  for (const id of new Set([...book.on_screen, ...next])) if (book.on_screen.has(id) !== next.has(id)) last_seen.set(id, now);
  book.on_screen = next;
  if (!book.focused) return;
  for (const id of next) if (live_status(SESSION.get(), id) === "completed") mark_read(id);
};

export const setCrewSeen = (ids: readonly string[]) => {
  const now = SESSION.get().crewSeen;
  if (ids.length === now.size && ids.every((id) => now.has(id))) return;
  patch({ crewSeen: new Set(ids) });
};

export const set_focused = (value: boolean) => {
  if (value === book.focused) return;
  book.focused = value;
  if (!value) return;
  const s = SESSION.get();
  const ids = new Set([...book.on_screen, ...(s.selectedSessionId ? [s.selectedSessionId] : [])]);
  for (const id of ids) if (id !== book.just_unread && live_status(s, id) === "completed") mark_read(id);
};

/** Drops transcripts nobody looks at: unseen for a while, or beyond the most kept. */
export const evict = (argument?: { sessionId: string; status?: SessionStatus }) => {
  const s = SESSION.get();
  const now = Date.now();
  const kept = (x: LoadedSession) => {
    const id = x.sessionId;
    const status = argument?.sessionId === id && argument.status ? argument.status : live_status(s, id);
    return book.on_screen.has(id) || s.selectedSessionId === id || book.requested === id || status === "in_progress" || (s.asking[id]?.length ?? 0) > 0;
  };
  let list = s.sessions.filter((x) => kept(x) || (x.sessionId !== argument?.sessionId && now - (last_seen.get(x.sessionId) ?? now) < UNUSED_MS));
  if (list.length > MAX_LOADED) {
    const droppable = list.filter((x) => !kept(x)).sort((a, b) => (last_seen.get(a.sessionId) ?? 0) - (last_seen.get(b.sessionId) ?? 0));
    const drop = new Set(droppable.slice(0, list.length - MAX_LOADED).map((x) => x.sessionId));
    list = list.filter((x) => !drop.has(x.sessionId));
  }
  if (list.length !== s.sessions.length) patch({ sessions: list });
};

/** Sessions needing attention: a pending ask, or completed (live status first). */
export const badge_count = (s: SessionState): number => {
  const ids = new Set<string>();
  for (const [id, list] of Object.entries(s.asking)) if (list.length > 0) ids.add(id);
  for (const [id, status] of Object.entries(s.statusBySession)) if (status === "completed") ids.add(id);
  for (const item of s.sessionIndexItems) if (!(item.sessionId in s.statusBySession) && item.status === "completed") ids.add(item.sessionId);
  return ids.size;
};

let last_badge = -1;
// counted again only when what it counts changed: with tens of thousands of
// sessions a count on every streamed event was a pass over the whole index
let counted: readonly unknown[] = [];
SESSION.subscribe(() => {
  const s = SESSION.get();
  const from = [s.asking, s.statusBySession, s.sessionIndexItems];
  if (from.every((x, k) => x === counted[k])) return;
  counted = from;
  const n = badge_count(s);
  if (n === last_badge) return;
  last_badge = n;
  void set_badge(n > 0 ? n : null);
});

// What the session operations need from the composer and the views, handed
// over once at start-up by wire_app. The composer's modules import the
// session state; the session reaching back into them directly would make
// the two import each other.
export type SessionHooks = Readonly<{
  /** the composer's choices a send takes */
  choices_for_send: () => Choices;
  /** the composer takes over a session's agent, model and modes when it is opened */
  adopt_choices: (item: SessionIndexItem) => void;
  /** a new task starts from the stored choices */
  reset_choices: () => void;
  /** where a failed send's text and attachments go back when the draft is still empty */
  restore_draft: (session_key: string | null, text: string, attachments: readonly Attachment[]) => void;
  /** where a queued message taken back returns its attachments */
  restore_attachments: (session_key: string, attachments: readonly Attachment[]) => void;
  /** tells the user a session asks or finished; true when the user saw it, so it counts as read */
  announce: (sessionId: string, kind: "asking" | "completed", label: string) => boolean;
  notify_worktree_failed: (sessionId: string, title: string, detail: string) => void;
  /** a removal that worked ends the notice of an earlier failure */
  worktree_removed: (sessionId: string) => void;
  /** a session the user has now seen: its attention notices go */
  read: (sessionId: string) => void;
}>;

// Until wired (unit tests of the session alone), sends use these choices and
// nothing outside the session hears of it.
const UNWIRED: SessionHooks = {
  choices_for_send: () => ({
    harness: "claude_code",
    model: "opus",
    effort: null,
    permissionMode: "auto",
    sentPermissionMode: "auto",
    fast: false,
    projectPath: null,
    branch: null,
    useWorktree: false,
  }),
  adopt_choices: () => {},
  reset_choices: () => {},
  restore_draft: () => {},
  restore_attachments: () => {},
  announce: (id) => visible_in_focus(id),
  notify_worktree_failed: () => {},
  worktree_removed: () => {},
  read: () => {},
};

export const hooks: { current: SessionHooks } = { current: UNWIRED };

/** The one wiring of the app's parts, called by the entry point before the first render. */
export const wire_app = (wiring: Partial<SessionHooks>) => {
  hooks.current = { ...UNWIRED, ...wiring };
};
