// Streaming: the back end's agent events and status changes applied to the
// session state; the block being streamed is published once per frame.
import type { AgentEvent, SessionStatus } from "../events";
import { hooks, mark_read, patch, pending, put, SESSION, STREAMING, update_item, update_session, live_status, type StreamingBlock } from "./state";

// Events kept for a session not loaded yet, until it loads.
const PENDING_PER_SESSION = 200;
const PENDING_SESSIONS = 32;

let frame: number | null = null;
let staged: Record<string, StreamingBlock | null> | null = null;
const raf = (fn: () => void) => (typeof requestAnimationFrame === "function" ? requestAnimationFrame(fn) : (setTimeout(fn, 16) as unknown as number));
const caf = (h: number) => (typeof cancelAnimationFrame === "function" ? cancelAnimationFrame(h) : clearTimeout(h));
export const streaming_now = () => staged ?? STREAMING.get();
export const publish_now = (next: Record<string, StreamingBlock | null>) => {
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
      hooks.current.announce(id, "asking", p.type === "questions_asked" ? "Needs an answer" : "Needs permission");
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
  if (status === "completed" && hooks.current.announce(id, "completed", "Task finished")) {
    mark_read(id);
    return;
  }
  patch({ statusBySession: put(SESSION.get().statusBySession, id, status) });
};
