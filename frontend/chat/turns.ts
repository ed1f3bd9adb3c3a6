// From a session's event list to the turns the conversation view draws.
// Pure: the same events give the same view model.
import type { AgentEvent, AgentEventPayload, PermissionRequested, QuestionsAsked, ToolCallStarted, ToolResult, UserMessage } from "../core/events";
import { denial_of, tool_target } from "./tools";

export const NO_RESULT_TEXT = "No result — the session ended before this call finished.";

export type ToolGroup = Readonly<{
  kind: "group";
  key: string;
  name: string;
  calls: readonly AgentEvent[];
  /** distinct targets; a call without a target counts on its own */
  targets: number;
  target: string | null;
}>;
export type EventItem = Readonly<{ kind: "event"; key: string; event: AgentEvent }>;
export type Item = ToolGroup | EventItem;

export type SubagentRun = {
  id: string;
  taskId: string | null;
  label: string | null;
  description: string | null;
  status: string | null;
  lastTool: string | null;
  done: boolean;
  background: boolean;
  inline: boolean;
  events: AgentEvent[];
  spawn: AgentEvent | null;
};

export type Turn = Readonly<{
  key: string;
  prompt: AgentEvent | null;
  work: readonly Item[];
  completed: AgentEvent | null;
  finalText: string | null;
  /** the last shown row is the assistant text that is the final text */
  finalIsLastRow: boolean;
  failed: boolean;
  toolCalls: number;
  messages: number;
  rows: number;
}>;

export type Checkpoint = Readonly<{ key: string; preview: string }>;

/** What rows read about calls besides their own events. */
export type ViewMaps = Readonly<{
  results: ReadonlyMap<string, ToolResult>;
  edits: ReadonlyMap<string, AgentEvent>;
  runs: ReadonlyMap<string, SubagentRun>;
}>;

export type ViewModel = ViewMaps &
  Readonly<{
    turns: readonly Turn[];
    pendingAsks: readonly AgentEvent[];
    checkpoints: readonly Checkpoint[];
  }>;

type Kind = AgentEventPayload["type"];
const SHOWN: ReadonlySet<Kind> = new Set<Kind>([
  "user_message",
  "assistant_text",
  "reasoning",
  "tool_call_started",
  "error",
  "context_compacted",
  "rate_limited",
  "permission_denied",
]);

export const is_shown = (item: Item) => item.kind === "group" || SHOWN.has(item.event.payload.type);

/**
 * Ended by Stop: Claude Code says "aborted_…" (status error), Codex
 * "interrupted" (status success), pi "aborted", fx and Grok answer the
 * cancelled prompt "cancelled" (status success).
 */
export const is_stopped = (p: Readonly<{ stopReason: string | null }>) => {
  const reason = p.stopReason ?? "";
  return reason.startsWith("aborted") || reason === "interrupted" || reason === "cancelled";
};

const is_failed = (completed: AgentEvent | null) => {
  if (!completed || completed.payload.type !== "turn_completed") return false;
  const p = completed.payload;
  return p.status === "error" && !is_stopped(p);
};

const event_item = (event: AgentEvent): EventItem => ({ kind: "event", key: event.id, event });

const is_queued_prompt = (item: Item) =>
  item.kind === "event" && item.event.payload.type === "user_message" && item.event.payload.queued;

// Pi and Grok take a prompt sent mid-turn into the running turn: the back end
// records it as an ordinary prompt, but it is one queued onto that turn.
const STEERS: ReadonlySet<string> = new Set(["pi", "grok"]);
const JOINED = new WeakMap<AgentEvent, AgentEvent>();
const as_joined = (event: AgentEvent): AgentEvent => {
  let copy = JOINED.get(event);
  if (!copy) {
    copy = { ...event, payload: { ...(event.payload as UserMessage), queued: true } };
    JOINED.set(event, copy);
  }
  return copy;
};

/** The queued prompts at the end of a live turn that the agent has not answered yet: drawn with the queue. */
export const waiting_prompts = (turn: Turn): readonly AgentEvent[] => {
  if (turn.completed) return [];
  const out: AgentEvent[] = [];
  for (let k = turn.work.length - 1; k >= 0; k--) {
    const item = turn.work[k];
    if (is_queued_prompt(item)) out.unshift((item as EventItem).event);
    else if (is_shown(item)) break;
  }
  return out;
};

/** Adds a subagent's event to its run. */
const add_to_run = (runs: Map<string, SubagentRun>, event: AgentEvent & { subagent: NonNullable<AgentEvent["subagent"]> }, inline: boolean) => {
  const id = event.subagent.id;
  let run = runs.get(id);
  if (!run) {
    run = { id, taskId: null, label: event.subagent.label, description: null, status: null, lastTool: null, done: false, background: false, inline, events: [], spawn: null };
    runs.set(id, run);
  }
  const p = event.payload;
  switch (p.type) {
    case "subagent_started":
      run.taskId = p.agentId || null;
      run.label = run.label ?? p.label;
      run.description = p.description;
      break;
    case "subagent_progress":
      run.taskId = run.taskId ?? (p.agentId || null);
      run.status = p.description;
      run.lastTool = p.lastTool;
      break;
    case "subagent_completed":
      run.taskId = run.taskId ?? (p.agentId || null);
      run.done = true;
      break;
    default:
      run.events.push(event);
  }
};

/** Groups consecutive calls of one tool; rows that draw nothing move after the group. */
export const group_work = (
  work: readonly Item[],
  results: ReadonlyMap<string, ToolResult>,
  runs: ReadonlyMap<string, SubagentRun>,
): Item[] => {
  const groupable = (item: Item): item is EventItem => {
    if (item.kind !== "event" || item.event.payload.type !== "tool_call_started") return false;
    const call = item.event.payload;
    if (call.toolType === "subagent_spawn" || runs.has(call.callId)) return false;
    // a refused call stands alone, so its reason shows and the group's counts stay true
    if (denial_of(results.get(call.callId))) return false;
    return (results.get(call.callId)?.images.length ?? 0) === 0;
  };
  const out: Item[] = [];
  let k = 0;
  while (k < work.length) {
    const first = work[k];
    if (!groupable(first)) {
      out.push(first);
      k++;
      continue;
    }
    const name = (first.event.payload as ToolCallStarted).name;
    const calls: EventItem[] = [first];
    const silent: Item[] = [];
    let pending_silent: Item[] = [];
    let j = k + 1;
    for (; j < work.length; j++) {
      const item = work[j];
      if (groupable(item) && (item.event.payload as ToolCallStarted).name === name) {
        calls.push(item);
        silent.push(...pending_silent);
        pending_silent = [];
        continue;
      }
      if (is_shown(item)) break;
      pending_silent.push(item);
    }
    if (calls.length >= 2) {
      const keys = calls.map((c, n) => tool_target(c.event.payload as ToolCallStarted) ?? `\u0000${n}`);
      const distinct = new Set(keys);
      const target = distinct.size === 1 ? tool_target(calls[0].event.payload as ToolCallStarted) : null;
      out.push({ kind: "group", key: `group-${first.event.id}`, name, calls: calls.map((c) => c.event), targets: distinct.size, target });
      out.push(...silent);
    } else {
      out.push(first, ...silent);
    }
    out.push(...pending_silent);
    k = j;
  }
  return out;
};

/** The events of one turn, before its rows are built. */
export type TurnSlot = Readonly<{
  key: string;
  prompt: AgentEvent | null;
  work: readonly AgentEvent[];
  completed: AgentEvent | null;
  first: AgentEvent;
}>;

type ViewOptions = Readonly<{ busy: boolean; liveTaskIds: ReadonlySet<string>; inlineSubagents?: boolean }>;

/**
 * The view model with each turn's rows built only when asked for: a long
 * transcript opens with one pass over its events, and only the turns drawn
 * are grouped and folded. Turns whose inputs did not change since the
 * previous view are handed back as the same objects.
 */
export type LazyView = ViewMaps &
  Readonly<{
  slots: readonly TurnSlot[];
  turn: (index: number) => Turn;
  pendingAsks: readonly AgentEvent[];
  checkpoints: readonly Checkpoint[];
  /** built turns by key, with what they were built from */
  built: Map<string, BuiltTurn>;
}>;

type BuiltTurn = Readonly<{ slot: TurnSlot; calls: readonly CallInput[]; turn: Turn }>;
// what grouping reads of a call besides its event
type CallInput = Readonly<{ id: string; result: ToolResult | undefined; run: boolean }>;

// One object for every interrupted call, so a rebuilt view hands the same
// result to a turn that did not change.
const NO_RESULT: ToolResult = Object.freeze({ text: NO_RESULT_TEXT, isError: false, structured: null, exitCode: null, durationMs: null, images: [] });

// Claude Code answers a call cut short by Stop with an instruction to itself
// ("The user doesn't want to proceed with this tool use… STOP what you are
// doing…"); a refusal from the permission card reads "The user denied…".
const INTERRUPT_NOTE = /^The user doesn't want to proceed with this tool use/;
const is_interrupt_note = (r: ToolResult) => r.isError && INTERRUPT_NOTE.test(r.text.trim());

const same_slot = (a: TurnSlot, b: TurnSlot) =>
  a.prompt === b.prompt && a.completed === b.completed && a.first === b.first && a.work.length === b.work.length && a.work.every((e, k) => e === b.work[k]);

export const open_view = (all: readonly AgentEvent[], options: ViewOptions, previous: LazyView | null = null): LazyView => {
  const events = is_sorted(all) ? all : [...all].sort((a, b) => a.seq - b.seq);
  // Two passes over the events, whatever the transcript's length: this runs
  // in the task that opens a session.
  const results = new Map<string, ToolResult>();
  const edits = new Map<string, AgentEvent>();
  const decided = new Set<string>();
  const runs = new Map<string, SubagentRun>();
  const inline = options.inlineSubagents ?? false;
  const main: AgentEvent[] = [];
  for (const event of events) {
    const p = event.payload;
    if (p.type === "tool_call_completed") results.set(p.callId, is_interrupt_note(p.result) ? NO_RESULT : p.result);
    else if (p.type === "file_edits" && p.callId) edits.set(p.callId, event);
    else if (p.type === "permission_decided") decided.add(p.requestId);
    if (event.subagent) add_to_run(runs, event as AgentEvent & { subagent: NonNullable<AgentEvent["subagent"]> }, inline);
    else main.push(event);
  }

  // Open calls: interrupted by a later prompt, or by the session no longer
  // running. Turns are cut in the same pass.
  const interrupted = new Set<string>();
  let open: string[] = [];
  const pendingAsks: AgentEvent[] = [];
  const slots: TurnSlot[] = [];
  let current: { prompt: AgentEvent | null; work: AgentEvent[]; first: AgentEvent } | null = null;
  const close = (completed: AgentEvent | null) => {
    if (!current) return;
    const { prompt, work, first } = current;
    slots.push({ key: prompt ? prompt.id : `head-${first.id}`, prompt, work, completed, first });
    current = null;
  };
  for (let event of main) {
    if (event.payload.type === "user_message" && !event.payload.queued && current !== null && STEERS.has(event.harness)) event = as_joined(event);
    const p = event.payload;
    if (p.type === "tool_call_started") {
      if (!results.has(p.callId)) open.push(p.callId);
      const run = runs.get(p.callId);
      if (run) run.spawn = event;
    } else if (p.type === "user_message" && !p.queued) {
      for (const id of open) interrupted.add(id);
      open = [];
    } else if ((p.type === "permission_requested" || p.type === "questions_asked") && !decided.has(p.requestId)) pendingAsks.push(event);
    if (p.type === "user_message" && (!p.queued || !current)) {
      close(null);
      current = { prompt: event, work: [], first: event };
      continue;
    }
    if (!current) current = { prompt: null, work: [], first: event };
    if (p.type === "turn_completed") {
      // prompts queued onto a turn that was stopped before the agent took
      // them are what the agent answers next: they open the next turn
      let cut: number = current.work.length;
      if (p.status === "error" && (p.stopReason ?? "").startsWith("aborted"))
        for (let k = current.work.length - 1; k >= 0; k--) {
          const w = current.work[k].payload;
          if (w.type === "user_message" && w.queued) cut = k;
          else if (SHOWN.has(w.type)) break;
        }
      const carried: AgentEvent[] = current.work.slice(cut).filter((e: AgentEvent) => e.payload.type === "user_message");
      if (carried.length > 0) current.work = current.work.filter((e: AgentEvent) => !carried.includes(e));
      close(event);
      if (carried.length > 0) current = { prompt: carried[0], work: carried.slice(1), first: carried[0] };
      continue;
    }
    current.work.push(event);
  }
  close(null);
  if (!options.busy) for (const id of open) interrupted.add(id);
  for (const id of interrupted) {
    if (results.has(id)) continue;
    const task = runs.get(id)?.taskId;
    if (task && options.liveTaskIds.has(task)) continue;
    results.set(id, NO_RESULT);
  }
  for (const run of runs.values()) {
    const spawned = run.spawn ? results.has((run.spawn.payload as ToolCallStarted).callId) : false;
    if (!run.done && run.taskId && !options.liveTaskIds.has(run.taskId) && spawned) run.done = true;
    run.background = !run.done && spawned;
  }

  const checkpoints = slots.flatMap((slot): Checkpoint[] => {
    if (!slot.prompt || slot.prompt.payload.type !== "user_message") return [];
    const p = slot.prompt.payload;
    const text = p.text.trim();
    const preview = text || (p.images.length > 1 ? `${p.images.length} images` : p.images.length === 1 ? "Image" : "");
    return [{ key: slot.key, preview }];
  });

  const calls_of = (slot: TurnSlot): CallInput[] =>
    slot.work.flatMap((e) => (e.payload.type === "tool_call_started" ? [{ id: e.payload.callId, result: results.get(e.payload.callId), run: runs.has(e.payload.callId) }] : []));
  const same_calls = (a: readonly CallInput[], b: readonly CallInput[]) =>
    a.length === b.length && a.every((c, k) => c.id === b[k].id && c.result === b[k].result && c.run === b[k].run);
  // entries of turns no longer in the transcript go with the old view
  const built = new Map<string, BuiltTurn>();
  const kept = previous?.built;
  const turn = (index: number): Turn => {
    const slot = slots[index];
    const have = built.get(slot.key);
    if (have) return have.turn;
    const calls = calls_of(slot);
    const old = kept?.get(slot.key);
    const entry: BuiltTurn =
      old && same_slot(old.slot, slot) && same_calls(old.calls, calls)
        ? old
        : { slot, calls, turn: close_turn(slot.prompt, slot.work.map(event_item), slot.completed, slot.first, results, runs) };
    built.set(slot.key, entry);
    return entry.turn;
  };
  return { slots, turn, results, edits, runs, pendingAsks, checkpoints, built };
};

/** Every turn built at once. */
export const build_view = (all: readonly AgentEvent[], options: ViewOptions): ViewModel => {
  const view = open_view(all, options);
  return { ...view, turns: view.slots.map((_, k) => view.turn(k)) };
};

const is_sorted = (events: readonly AgentEvent[]) => events.every((e, k) => k === 0 || events[k - 1].seq <= e.seq);

// Claude Code's own diagnostics ("[ede_diagnostic] result_type=…") end a
// stopped turn's text in logs written before the back end left them out:
// never drawn.
const DIAGNOSTIC = /^\[ede_diagnostic\]/;
export const drawable_final = (text: string | null): string | null => {
  if (text === null || !text.includes("[ede_diagnostic]")) return text;
  const kept = text.split("\n").filter((line) => !DIAGNOSTIC.test(line.trim())).join("\n");
  return kept.trim() === "" ? null : kept;
};

const close_turn = (
  prompt: AgentEvent | null,
  raw: Item[],
  completed: AgentEvent | null,
  first: AgentEvent,
  results: ReadonlyMap<string, ToolResult>,
  runs: ReadonlyMap<string, SubagentRun>,
): Turn => {
  let work = raw;
  const failed = is_failed(completed);
  const shown = work.filter(is_shown);
  const last_shown = shown[shown.length - 1];
  const last_text = [...work].reverse().find((i) => i.kind === "event" && i.event.payload.type === "assistant_text") as EventItem | undefined;
  const last_is_text = last_shown !== undefined && last_shown === last_text;
  const turn_final = completed?.payload.type === "turn_completed" ? drawable_final(completed.payload.finalText) : null;
  let final_text: string | null = null;
  let final_is_last_row = false;
  const text_of = (item: EventItem | undefined) => (item?.event.payload.type === "assistant_text" ? item.event.payload.text : "");
  if (failed && last_is_text && (turn_final ?? "").trim() === text_of(last_text).trim()) {
    work = work.filter((item) => item !== last_text);
  } else {
    final_text = turn_final ?? (completed ? text_of(last_text) || null : null);
    final_is_last_row = last_is_text && final_text !== null && text_of(last_text).trim() === final_text.trim();
  }
  const grouped = group_work(work, results, runs);
  let tool_calls = 0;
  let messages = 0;
  for (const item of work) {
    if (item.kind !== "event") continue;
    if (item.event.payload.type === "tool_call_started") tool_calls++;
    if (item.event.payload.type === "assistant_text") messages++;
  }
  if (final_is_last_row) messages--;
  const rows = grouped.filter(is_shown).length - (final_is_last_row ? 1 : 0) - grouped.filter(is_queued_prompt).length;
  return {
    key: prompt ? prompt.id : `head-${first.id}`,
    prompt,
    work: grouped,
    completed,
    finalText: final_text,
    finalIsLastRow: final_is_last_row,
    failed,
    toolCalls: tool_calls,
    messages,
    rows,
  };
};

export type Segment = Readonly<{ items: readonly Item[]; queued: Item | null; summary: string | null }>;

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

/** A finished turn of 3 or more rows folds; queued prompts split it into segments. */
export const fold_turn = (turn: Turn): readonly Segment[] | null => {
  if (!turn.completed || turn.rows < 3) return null;
  const segments: Segment[] = [];
  let items: Item[] = [];
  const summarize = (list: readonly Item[], last: boolean) => {
    let calls = 0;
    let messages = 0;
    let rows = 0;
    const body = last && turn.finalIsLastRow ? drop_last_text(list) : list;
    for (const item of body) {
      if (item.kind === "group") calls += item.calls.length;
      else if (item.event.payload.type === "tool_call_started") calls++;
      else if (item.event.payload.type === "assistant_text") messages++;
      if (is_shown(item)) rows++;
    }
    if (rows === 0) return null;
    const parts = [calls ? plural(calls, "tool call") : "", messages ? plural(messages, "message") : ""].filter(Boolean);
    return parts.length ? parts.join(" · ") : plural(rows, "step");
  };
  for (const item of turn.work) {
    if (is_queued_prompt(item)) {
      segments.push({ items, queued: item, summary: summarize(items, false) });
      items = [];
    } else items.push(item);
  }
  segments.push({ items, queued: null, summary: summarize(items, true) });
  return segments;
};

const drop_last_text = (list: readonly Item[]) => {
  for (let k = list.length - 1; k >= 0; k--) {
    const item = list[k];
    if (item.kind === "event" && item.event.payload.type === "assistant_text") return [...list.slice(0, k), ...list.slice(k + 1)];
  }
  return list;
};

export const is_permission = (e: AgentEvent): e is AgentEvent & { payload: PermissionRequested } => e.payload.type === "permission_requested";
export const is_questions = (e: AgentEvent): e is AgentEvent & { payload: QuestionsAsked } => e.payload.type === "questions_asked";

/** " Resets <when>." for a usage limit: the time today, "<time> tomorrow", else "<time> on <date>". */
export const reset_clause = (at: string | null, now: Date = new Date()) => {
  if (!at) return "";
  const d = new Date(at);
  if (Number.isNaN(d.getTime())) return "";
  const time = d.toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" });
  const day = (x: Date) => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime();
  const tomorrow = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1).getTime();
  if (day(d) === day(now)) return ` Resets ${time}.`;
  if (day(d) === tomorrow) return ` Resets ${time} tomorrow.`;
  return ` Resets ${time} on ${d.toLocaleDateString(undefined, { month: "short", day: "numeric" })}.`;
};
