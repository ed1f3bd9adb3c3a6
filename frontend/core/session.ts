// The front end's one holder of sessions: index items, loaded transcripts,
// live statuses, asking lists, queues, the streaming block, and the
// operations on sessions. Views read it through useStore(SESSION).
import { error_text, invoke, listen, set_badge } from "./bridge";
import type { AgentEvent, ApprovalPolicy, BackgroundTask, Harness, SessionIndexItem, SessionStatus } from "./events";
import { create_store, type Store } from "./store";

export type LoadedSession = SessionIndexItem & { events: readonly AgentEvent[]; olderBefore: number | null };
export type QueuedMessage = Readonly<{ id: string; sessionId: string; text: string; attachmentPaths: readonly string[] }>;
export type Attachment = Readonly<{ path: string; name: string; mimeType: string; size: number; isImage: boolean; preview: string | null }>;
export type QueuedEntry = Readonly<{ message: QueuedMessage; attachments: readonly Attachment[] }>;
export type StreamingBlock = Readonly<{ index: number; text: string; type: "text" | "thinking" | "tool_use"; name: string | null; callId: string | null }>;
export type SendOutcome = Readonly<{ snapshot: LoadedSession | null; queued: QueuedMessage | null; issues: SessionIndexItem["issues"] }>;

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
  navGen: number;
}>;

export const OPEN_TURNS = 8;
export const OLDER_TURNS = 16;
const OLDER_RETRIES = 3;
const PENDING_PER_SESSION = 200;
const PENDING_SESSIONS = 32;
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
  navGen: 0,
});

/** The block the agent streams now, per session; published at most once per frame. */
export const STREAMING: Store<Readonly<Record<string, StreamingBlock | null>>> = create_store({});

const patch = (fields: Partial<SessionState>) => SESSION.set((s) => ({ ...s, ...fields }));
const put = <V>(map: Readonly<Record<string, V>>, key: string, value: V) => ({ ...map, [key]: value });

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
let requested: string | null = null;
const loading = new Map<string, Promise<LoadedSession | null>>();
const older_loading = new Set<string>();
const pending = new Map<string, Map<string, AgentEvent>>();
const deleted = new Set<string>();
const last_seen = new Map<string, number>();
let on_screen = new Set<string>();
let just_unread: string | null = null;
let focused = typeof document === "undefined" ? true : document.hasFocus();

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
let choices_of: () => Choices = () => ({
  harness: "claude_code",
  model: "opus",
  effort: null,
  permissionMode: "auto",
  sentPermissionMode: "auto",
  fast: false,
  projectPath: null,
  branch: null,
  useWorktree: false,
});
export const set_choices_source = (source: () => Choices) => {
  choices_of = source;
};

/** Where a failed send's text and attachments go back when the draft is still empty. */
let restore_draft: (session_key: string | null, text: string, attachments: readonly Attachment[]) => void = () => {};
export const set_draft_restorer = (fn: typeof restore_draft) => {
  restore_draft = fn;
};

const reporter = () => {
  const gen = SESSION.get().navGen;
  return (error: unknown) => {
    if (SESSION.get().navGen === gen) patch({ error: error_text(error) });
  };
};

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

const set_sessions = (sessions: readonly LoadedSession[]) => {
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

const update_session = (id: string, fn: (x: LoadedSession) => LoadedSession) => {
  const s = SESSION.get();
  if (!s.sessions.some((x) => x.sessionId === id)) return;
  patch({ sessions: s.sessions.map((x) => (x.sessionId === id ? fn(x) : x)) });
};

const update_item = (id: string, fn: (x: SessionIndexItem) => SessionIndexItem) => {
  const s = SESSION.get();
  patch({ sessionIndexItems: s.sessionIndexItems.map((x) => (x.sessionId === id ? fn(x) : x)) });
};

export const mark_read = (id: string) => {
  const s = SESSION.get();
  patch({ statusBySession: put(s.statusBySession, id, "idle") });
  invoke("mark_session_read", { sessionId: id, read: true }).catch(() => {});
};

export const markSessionUnread = (id: string) => {
  const s = SESSION.get();
  patch({ statusBySession: put(s.statusBySession, id, "completed") });
  just_unread = id;
  invoke("mark_session_read", { sessionId: id, read: false }).catch(() => {});
};

const visible_in_focus = (id: string) => focused && (on_screen.has(id) || SESSION.get().selectedSessionId === id);

export const setOnScreen = (ids: readonly string[]) => {
  const next = new Set(ids);
  const now = Date.now();
  for (const id of new Set([...on_screen, ...next])) if (on_screen.has(id) !== next.has(id)) last_seen.set(id, now);
  on_screen = next;
  if (!focused) return;
  for (const id of next) if (live_status(SESSION.get(), id) === "completed") mark_read(id);
};

export const set_focused = (value: boolean) => {
  if (value === focused) return;
  focused = value;
  if (!value) return;
  const s = SESSION.get();
  const ids = new Set([...on_screen, ...(s.selectedSessionId ? [s.selectedSessionId] : [])]);
  for (const id of ids) if (id !== just_unread && live_status(s, id) === "completed") mark_read(id);
};

const evict = (argument?: { sessionId: string; status?: SessionStatus }) => {
  const s = SESSION.get();
  const now = Date.now();
  const kept = (x: LoadedSession) => {
    const id = x.sessionId;
    const status = argument?.sessionId === id && argument.status ? argument.status : live_status(s, id);
    return on_screen.has(id) || s.selectedSessionId === id || requested === id || status === "in_progress" || (s.asking[id]?.length ?? 0) > 0;
  };
  let list = s.sessions.filter((x) => kept(x) || (x.sessionId !== argument?.sessionId && now - (last_seen.get(x.sessionId) ?? now) < UNUSED_MS));
  if (list.length > MAX_LOADED) {
    const droppable = list.filter((x) => !kept(x)).sort((a, b) => (last_seen.get(a.sessionId) ?? 0) - (last_seen.get(b.sessionId) ?? 0));
    const drop = new Set(droppable.slice(0, list.length - MAX_LOADED).map((x) => x.sessionId));
    list = list.filter((x) => !drop.has(x.sessionId));
  }
  if (list.length !== s.sessions.length) patch({ sessions: list });
};

const load = (id: string): Promise<LoadedSession | null> => {
  const running = loading.get(id);
  if (running) return running;
  const request = invoke<LoadedSession | null>("get_session_by_id", { sessionId: id, turns: OPEN_TURNS }).finally(() => loading.delete(id));
  loading.set(id, request);
  return request;
};

const apply_snapshot = (snap: LoadedSession) => {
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

let adopt_choices: (item: SessionIndexItem) => void = () => {};
export const set_choice_adopter = (fn: (item: SessionIndexItem) => void) => {
  adopt_choices = fn;
};
let reset_choices: () => void = () => {};
export const set_choice_resetter = (fn: () => void) => {
  reset_choices = fn;
};

export const handleSelectSessionIndexItem = async (id: string): Promise<boolean> => {
  const before = SESSION.get();
  const previous = before.selectedSessionId;
  if (previous) last_seen.set(previous, Date.now());
  requested = id;
  patch({ selectedSessionId: id, navGen: before.navGen + 1, error: null });
  last_seen.set(id, Date.now());
  just_unread = null;
  const report = reporter();
  if (live_status(SESSION.get(), id) === "completed") mark_read(id);
  const item = SESSION.get().sessionIndexItems.find((i) => i.sessionId === id);
  if (item) adopt_choices(item);
  if (SESSION.get().sessions.some((x) => x.sessionId === id)) return true;
  try {
    const snap = await load(id);
    if (snap && !deleted.has(id)) {
      apply_snapshot(snap);
      return requested === id;
    }
  } catch (error) {
    report(error);
    return false;
  }
  if (requested === id) {
    const back = previous && SESSION.get().sessions.some((x) => x.sessionId === previous) ? previous : null;
    requested = back;
    patch({ selectedSessionId: back, error: "Session not found." });
  }
  return false;
};

export const handleNewSession = () => {
  const s = SESSION.get();
  if (s.selectedSessionId) last_seen.set(s.selectedSessionId, Date.now());
  requested = null;
  patch({ selectedSessionId: null, navGen: s.navGen + 1, error: null });
  reset_choices();
};

export const setError = (error: string | null) => patch({ error });

/** Older turns of a session, asked for by the conversation view. */
export const loadOlderTurns = async (id: string, attempt = 0): Promise<void> => {
  const session = SESSION.get().sessions.find((x) => x.sessionId === id);
  if (!session || session.olderBefore === null || (attempt === 0 && older_loading.has(id))) return;
  const before = session.olderBefore;
  older_loading.add(id);
  try {
    const page = await invoke<{ events: AgentEvent[]; olderBefore: number | null }>("get_session_page", {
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

const uuid4 = () => crypto.randomUUID();

const max_seq = (events: readonly AgentEvent[]) => events.reduce((m, e) => (e.subagent ? m : Math.max(m, e.seq)), -1);

export const handleSendMsg = async (prompt: string, attachments: readonly Attachment[]): Promise<void> => {
  const state = SESSION.get();
  const choices = choices_of();
  const is_new = state.selectedSessionId === null;
  const loaded = is_new ? null : selected_session(state);
  const cwd = is_new ? choices.projectPath : (loaded?.cwd ?? choices.projectPath);
  if (!cwd) {
    patch({ error: "Attach a project first." });
    restore_draft(state.selectedSessionId, prompt, attachments);
    return;
  }
  let id = state.selectedSessionId;
  if (is_new) {
    id = uuid4();
    requested = id;
    patch({ selectedSessionId: id, navGen: state.navGen + 1 });
  }
  const session_id = id!;
  const report = reporter();
  patch({ error: null });
  const was_busy = live_status(SESSION.get(), session_id) === "in_progress";
  const now = new Date().toISOString();
  const current = SESSION.get();
  patch({
    statusBySession: put(current.statusBySession, session_id, "in_progress"),
    working: put(current.working, session_id, { tokens: 0 }),
  });
  const provisional = (events: readonly AgentEvent[]): AgentEvent => ({
    id: `provisional:${uuid4()}`,
    sessionId: session_id,
    harness: choices.harness,
    seq: max_seq(events) + 1,
    ts: now,
    turnId: null,
    subagent: null,
    payload: {
      type: "user_message",
      text: prompt,
      images: attachments.filter((a) => a.preview).map((a) => ({ path: null, url: a.preview, mimeType: a.mimeType })),
      issues: [],
      baseline: null,
      queued: false,
      from: null,
      cwd: null,
    },
  });
  const prov = provisional(loaded?.events ?? []);
  if (is_new) {
    const title = prompt.replace(/\n/g, " ").slice(0, 60);
    const item: LoadedSession = {
      sessionId: session_id,
      harness: choices.harness,
      cwd,
      projectPath: choices.projectPath ?? cwd,
      branch: choices.useWorktree ? null : choices.branch,
      worktreeName: null,
      worktreeRemoved: false,
      title,
      model: choices.model,
      effort: choices.effort,
      permissionMode: choices.sentPermissionMode,
      fast: choices.fast,
      status: "in_progress",
      forkFrom: null,
      threadId: null,
      issues: [],
      parentSessionId: null,
      created: now,
      modified: now,
      archived: false,
      pinned: false,
      hidden: false,
      events: [prov],
      olderBefore: null,
    };
    set_sessions([...SESSION.get().sessions, item]);
  } else {
    update_session(session_id, (x) => ({ ...x, events: [...x.events, prov] }));
  }
  try {
    const outcome = await invoke<SendOutcome>("send_msg", {
      sessionId: session_id,
      prompt,
      attachmentPaths: attachments.map((a) => a.path),
      harness: choices.harness,
      model: choices.model,
      effort: choices.effort,
      permissionMode: choices.sentPermissionMode,
      fast: choices.fast,
      cwd,
      branch: is_new && !choices.useWorktree ? choices.branch : null,
      useWorktree: is_new && choices.useWorktree,
      worktreeName: null,
      isNewSession: is_new,
    });
    const remove_provisional = () => update_session(session_id, (x) => ({ ...x, events: x.events.filter((e) => e.id !== prov.id) }));
    if (!is_new) {
      update_item(session_id, (x) => ({
        ...x,
        model: choices.model,
        effort: choices.effort,
        permissionMode: choices.permissionMode,
        fast: choices.fast,
        modified: new Date().toISOString(),
      }));
    }
    const set_issues = () => {
      update_item(session_id, (x) => ({ ...x, issues: outcome.issues }));
      update_session(session_id, (x) => ({ ...x, issues: outcome.issues }));
    };
    if (outcome.queued) {
      remove_provisional();
      const s = SESSION.get();
      patch({ queued: put(s.queued, session_id, [...(s.queued[session_id] ?? []), { message: outcome.queued, attachments }]) });
      set_issues();
    } else if (outcome.snapshot) {
      set_sessions(merge_snapshot(SESSION.get().sessions, outcome.snapshot));
      const s = SESSION.get();
      const { events: _e, olderBefore: _o, ...item } = outcome.snapshot;
      if (!s.sessionIndexItems.some((i) => i.sessionId === session_id)) patch({ sessionIndexItems: [...s.sessionIndexItems, item] });
    } else set_issues();
  } catch (error) {
    const s = SESSION.get();
    if (!was_busy) patch({ statusBySession: put(s.statusBySession, session_id, "idle"), working: put(s.working, session_id, null) });
    if (is_new) {
      pending.delete(session_id);
      patch({ sessions: SESSION.get().sessions.filter((x) => x.sessionId !== session_id) });
      if (requested === session_id) {
        requested = null;
        patch({ selectedSessionId: null });
      }
    } else update_session(session_id, (x) => ({ ...x, events: x.events.filter((e) => e.id !== prov.id) }));
    report(error);
    // What the user typed must survive a failed send.
    restore_draft(is_new ? null : session_id, prompt, attachments);
  }
};

export const handleCancelQueued = async (): Promise<QueuedMessage | null> => {
  const id = SESSION.get().selectedSessionId;
  if (!id) return null;
  const report = reporter();
  try {
    const message = await invoke<QueuedMessage | null>("cancel_queued", { sessionId: id });
    const s = SESSION.get();
    if (!message) {
      patch({ queued: put(s.queued, id, []) });
      return null;
    }
    const list = s.queued[id] ?? [];
    const entry = list.find((q) => q.message.id === message.id);
    patch({ queued: put(s.queued, id, list.filter((q) => q.message.id !== message.id)) });
    if (entry) restore_attachments(id, entry.attachments);
    return message;
  } catch (error) {
    report(error);
    return null;
  }
};

let restore_attachments: (session_key: string, attachments: readonly Attachment[]) => void = () => {};
export const set_attachment_restorer = (fn: typeof restore_attachments) => {
  restore_attachments = fn;
};

const call_reporting = (cmd: string, args: Record<string, unknown>) => {
  const report = reporter();
  return invoke(cmd, args).catch(report);
};

export const handleInterrupt = () => {
  const id = SESSION.get().selectedSessionId;
  if (id) void call_reporting("interrupt_session", { sessionId: id });
};
export const handleStopTask = (taskId: string) => {
  const id = SESSION.get().selectedSessionId;
  if (id) void call_reporting("stop_task", { sessionId: id, taskId });
};
export const handleRespondPermission = (sessionId: string, requestId: string, optionId: string) =>
  call_reporting("respond_permission", { sessionId, requestId, optionId });
export const handleAnswerQuestions = (sessionId: string, requestId: string, answers: Record<string, string>) =>
  call_reporting("answer_questions", { sessionId, requestId, answers });

// Streaming: appends are published once per animation frame.
let frame: number | null = null;
let staged: Record<string, StreamingBlock | null> | null = null;
const raf = (fn: () => void) => (typeof requestAnimationFrame === "function" ? requestAnimationFrame(fn) : (setTimeout(fn, 16) as unknown as number));
const caf = (h: number) => (typeof cancelAnimationFrame === "function" ? cancelAnimationFrame(h) : clearTimeout(h));
const streaming_now = () => staged ?? STREAMING.get();
const publish_now = (next: Record<string, StreamingBlock | null>) => {
  if (frame !== null) caf(frame);
  frame = null;
  staged = null;
  STREAMING.set(next);
};
const publish_later = (next: Record<string, StreamingBlock | null>) => {
  staged = next;
  if (frame === null)
    frame = raf(() => {
      frame = null;
      if (staged) STREAMING.set(staged);
      staged = null;
    });
};

let announce: (sessionId: string, kind: "asking" | "completed", label: string) => boolean = (id) => visible_in_focus(id);
export const set_announcer = (fn: typeof announce) => {
  announce = fn;
};

export const on_agent_event = (event: AgentEvent) => {
  const id = event.sessionId;
  const p = event.payload;
  if (p.type === "delta") {
    if (event.subagent) return;
    const current = streaming_now();
    const block = current[id] ?? null;
    switch (p.delta) {
      case "block_start": {
        const s = SESSION.get();
        if (event.harness !== "fx") patch({ working: put(s.working, id, p.blockType.type === "thinking" ? { tokens: 0 } : null) });
        const tool = p.blockType.type === "tool_use" ? p.blockType : null;
        publish_now(put(current, id, { index: p.block.index, text: "", type: p.blockType.type, name: tool?.name ?? null, callId: tool?.id ?? null }));
        return;
      }
      case "text_delta":
        if (block && block.index === p.block.index) publish_later(put(current, id, { ...block, text: block.text + p.text }));
        return;
      case "input_delta":
        if (block && block.index === p.block.index) publish_later(put(current, id, { ...block, text: block.text + p.partialJson }));
        return;
      case "block_stop":
        publish_now(put(current, id, null));
        return;
    }
  }
  const block = streaming_now()[id] ?? null;
  const ends_block =
    block !== null &&
    (((p.type === "assistant_text" || p.type === "reasoning") && p.block !== null && p.block.index === block.index) ||
      (p.type === "tool_call_started" && p.callId === block.callId));
  let s = SESSION.get();
  if (!s.sessions.some((x) => x.sessionId === id)) {
    let cache = pending.get(id);
    if (!cache) {
      if (pending.size >= PENDING_SESSIONS) pending.delete(pending.keys().next().value as string);
      cache = new Map();
      pending.set(id, cache);
    }
    cache.set(event.id, event);
    if (cache.size > PENDING_PER_SESSION) cache.delete(cache.keys().next().value as string);
  } else {
    update_session(id, (x) => {
      let events = x.events;
      if (events.some((e) => e.id === event.id)) return x;
      if (p.type === "user_message") {
        const at = events.findIndex((e) => e.id.startsWith("provisional:"));
        if (at !== -1) events = [...events.slice(0, at), ...events.slice(at + 1)];
      }
      return { ...x, events: [...events, event] };
    });
    // the final item replaces the streamed preview in the same frame
    if (ends_block) publish_now(put(streaming_now(), id, null));
  }
  s = SESSION.get();
  switch (p.type) {
    case "user_message":
      if (p.queued) patch({ queued: put(s.queued, id, (s.queued[id] ?? []).slice(1)) });
      patch({ working: put(SESSION.get().working, id, { tokens: 0 }) });
      break;
    case "model_request_started":
      patch({ working: put(s.working, id, { tokens: 0 }) });
      break;
    case "usage_update":
      if (p.reasoningTokens !== null && s.working[id]) patch({ working: put(s.working, id, { tokens: p.reasoningTokens }) });
      break;
    case "turn_completed":
      patch({ working: put(s.working, id, null) });
      break;
    case "background_tasks_changed":
      patch({ tasksBySession: put(s.tasksBySession, id, p.tasks) });
      if (p.tasks.length === 0 && live_status(s, id) !== "in_progress") patch({ asking: put(SESSION.get().asking, id, []) });
      break;
    case "permission_requested":
    case "questions_asked": {
      const list = s.asking[id] ?? [];
      if (!list.includes(p.requestId)) patch({ asking: put(s.asking, id, [...list, p.requestId]) });
      announce(id, "asking", p.type === "questions_asked" ? "Needs an answer" : "Needs permission");
      break;
    }
    case "permission_decided":
      patch({ asking: put(s.asking, id, (s.asking[id] ?? []).filter((r) => r !== p.requestId)) });
      break;
    default:
      break;
  }
};

export const on_session_status = (payload: { sessionId: string; status: SessionStatus; modified: string | null }) => {
  const { sessionId: id, status, modified } = payload;
  if (modified) update_item(id, (x) => ({ ...x, modified }));
  const s = SESSION.get();
  if (status !== "in_progress") {
    patch({ working: put(s.working, id, null) });
    if ((s.tasksBySession[id]?.length ?? 0) === 0) patch({ asking: put(SESSION.get().asking, id, []) });
  }
  if (status === "completed" && announce(id, "completed", "Task finished")) {
    mark_read(id);
    return;
  }
  patch({ statusBySession: put(SESSION.get().statusBySession, id, status) });
};

const load_index = () => {
  const report = reporter();
  invoke<SessionIndexItem[]>("list_session_index_items", { archived: false })
    .then((items) => patch({ sessionIndexItems: items }))
    .catch(report);
};

let started = false;
/** Loads the list and registers the event listeners, once per page. */
export const start_session_state = () => {
  if (started) return;
  started = true;
  load_index();
  void listen<AgentEvent>("agent_event", (m) => on_agent_event(m.payload));
  void listen<{ sessionId: string; status: SessionStatus; modified: string | null }>("session_status", (m) => on_session_status(m.payload));
  void listen<SessionIndexItem>("session_created", (m) => {
    const s = SESSION.get();
    const rest = s.sessionIndexItems.filter((i) => i.sessionId !== m.payload.sessionId);
    patch({ sessionIndexItems: [...rest, m.payload] });
  });
  void listen<{ sessionId: string; title: string }>("session_title", (m) => {
    update_item(m.payload.sessionId, (x) => ({ ...x, title: m.payload.title }));
    update_session(m.payload.sessionId, (x) => ({ ...x, title: m.payload.title }));
  });
  void listen<{ sessionId: string; issues: SessionIndexItem["issues"] }>("issues_changed", (m) => {
    update_item(m.payload.sessionId, (x) => ({ ...x, issues: m.payload.issues }));
    update_session(m.payload.sessionId, (x) => ({ ...x, issues: m.payload.issues }));
  });
  setInterval(() => evict(), 60_000);
};

// Flags, forks, worktree removal and deletion.
const list_archived = () => false;

export const setSessionFlags = async (sessionId: string, flags: { archived?: boolean; pinned?: boolean; hidden?: boolean }): Promise<boolean> => {
  let item: SessionIndexItem | null;
  try {
    item = await invoke<SessionIndexItem | null>("set_session_flags", {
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
  const report = reporter();
  try {
    const snap = await invoke<LoadedSession>("fork_session", { sessionId, forkId: uuid4(), worktree });
    apply_snapshot(snap);
    const s = SESSION.get();
    const { events: _e, olderBefore: _o, ...item } = snap;
    if (!list_archived() && !s.sessionIndexItems.some((i) => i.sessionId === snap.sessionId)) patch({ sessionIndexItems: [...s.sessionIndexItems, item] });
    requested = snap.sessionId;
    patch({ selectedSessionId: snap.sessionId, navGen: SESSION.get().navGen + 1, error: null });
    adopt_choices(item);
    return true;
  } catch (error) {
    report(error);
    return false;
  }
};

const removing = new Set<string>();
let notify_worktree_failed: (sessionId: string, title: string, detail: string) => void = () => {};
export const set_worktree_failure_notifier = (fn: typeof notify_worktree_failed) => {
  notify_worktree_failed = fn;
};

export const removeWorktree = async (sessionId: string, mode: "asked" | "tidy" = "asked"): Promise<void> => {
  if (removing.has(sessionId)) return;
  removing.add(sessionId);
  try {
    const item = await invoke<SessionIndexItem>("remove_session_worktree", { sessionId });
    update_item(sessionId, () => item);
    update_session(sessionId, (x) => ({ ...x, cwd: item.cwd, worktreeName: item.worktreeName, worktreeRemoved: item.worktreeRemoved, branch: item.branch }));
    patch({ statusBySession: put(SESSION.get().statusBySession, sessionId, "idle") });
    evict({ sessionId, status: "idle" });
  } catch (error) {
    removing.delete(sessionId);
    if (mode === "asked") {
      const title = SESSION.get().sessionIndexItems.find((i) => i.sessionId === sessionId)?.title ?? "";
      notify_worktree_failed(sessionId, title, error_text(error));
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

export const deleteSession = async (sessionId: string): Promise<boolean> => {
  const children = SESSION.get().sessionIndexItems.filter((i) => i.hidden && i.parentSessionId === sessionId);
  try {
    await invoke("delete_session", { sessionId });
  } catch (error) {
    reporter()(error);
    return false;
  }
  drop_session(sessionId);
  await Promise.all(children.map((c) => deleteSession(c.sessionId)));
  return true;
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
SESSION.subscribe(() => {
  const n = badge_count(SESSION.get());
  if (n === last_badge) return;
  last_badge = n;
  void set_badge(n > 0 ? n : null);
});
