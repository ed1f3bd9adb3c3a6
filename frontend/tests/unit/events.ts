// Small builders for event lists in unit tables.
import type { AgentEvent, AgentEventPayload } from "../../core/events";

let seq = 0;
export const ev = (payload: AgentEventPayload, extra: Partial<AgentEvent> = {}): AgentEvent => ({
  id: `e${seq}`,
  sessionId: "s",
  harness: "claude_code",
  seq: seq++,
  ts: "2025-01-01T00:00:00.000Z",
  turnId: null,
  subagent: null,
  payload,
  ...extra,
});
export const user = (text: string, queued = false): AgentEventPayload => ({
  type: "user_message", text, images: [], issues: [], baseline: null, queued, from: null, cwd: null,
});
export const text = (t: string): AgentEventPayload => ({ type: "assistant_text", block: null, text: t });
export const call = (callId: string, name: string, input: unknown, toolType: "file_read" | "shell" | "file_edit" | "search" | "other" = "other"): AgentEventPayload => ({
  type: "tool_call_started", callId, name, toolType, input, rawInput: null, title: null,
});
export const done = (callId: string, t = "ok", extra: Record<string, unknown> = {}): AgentEventPayload => ({
  type: "tool_call_completed", callId, result: { text: t, isError: false, structured: null, exitCode: null, durationMs: null, images: [], ...extra },
});
export const completed = (status: "success" | "error" = "success", finalText: string | null = null, stopReason: string | null = null): AgentEventPayload => ({
  type: "turn_completed", status, stopReason, finalText, usage: null, durationMs: null, head: null, authFailed: false,
});
