// Sending: a prompt to a new or running session (shown at once as a
// provisional bubble), queued messages taken back, interrupts and the
// answers to an agent's asks.
import { invoke, type CommandArgs } from "../commands";
import type { AgentEvent, SessionIndexItem } from "../events";
import {
  book,
  creating,
  hooks,
  live_status,
  merge_snapshot,
  patch,
  pending,
  put,
  reporter,
  selected_session,
  SESSION,
  set_sessions,
  update_item,
  update_session,
  type Attachment,
  type LoadedSession,
  type QueuedMessage,
} from "./state";

export const uuid4 = () => crypto.randomUUID();

const max_seq = (events: readonly AgentEvent[]) => events.reduce((m, e) => (e.subagent ? m : Math.max(m, e.seq)), -1);

export const handleSendMsg = async (prompt: string, attachments: readonly Attachment[]): Promise<void> => {
  const state = SESSION.get();
  const choices = hooks.current.choices_for_send();
  const is_new = state.selectedSessionId === null;
  const loaded = is_new ? null : selected_session(state);
  const cwd = is_new ? choices.projectPath : (loaded?.cwd ?? choices.projectPath);
  if (!cwd) {
    patch({ error: "Attach a project first." });
    hooks.current.restore_draft(state.selectedSessionId, prompt, attachments);
    return;
  }
  let id = state.selectedSessionId;
  if (is_new) {
    id = uuid4();
    book.requested = id;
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
      // a follow-up to a running turn waits with the queue until the agent takes it
      queued: was_busy,
      from: null,
      cwd: null,
    },
  });
  const prov = provisional(loaded?.events ?? []);
  let row: SessionIndexItem | null = null;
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
    // its row shows with the conversation, not once the agent has started
    row = (({ events: _e, olderBefore: _o, ...rest }) => rest)(item);
    if (!SESSION.get().listArchived) patch({ sessionIndexItems: [...SESSION.get().sessionIndexItems, row] });
  } else {
    update_session(session_id, (x) => ({ ...x, events: [...x.events, prov] }));
  }
  if (is_new) creating.add(session_id);
  try {
    const outcome = await invoke("send_msg", {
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
      const list = s.queued[session_id] ?? [];
      const message = outcome.queued;
      // "message_queued" may have shown it already: this entry adds what the composer held
      const entry = { message, attachments };
      const shown = list.some((q) => q.message.id === message.id);
      patch({ queued: put(s.queued, session_id, shown ? list.map((q) => (q.message.id === message.id ? entry : q)) : [...list, entry]) });
      set_issues();
    } else if (outcome.snapshot) {
      // a title named before this answer (the title run can win the race) stays
      const loaded_now = SESSION.get().sessions.find((x) => x.sessionId === session_id);
      const named = row && loaded_now && loaded_now.title !== row.title ? loaded_now.title : null;
      set_sessions(merge_snapshot(SESSION.get().sessions, named === null ? outcome.snapshot : { ...outcome.snapshot, title: named }));
      const s = SESSION.get();
      const { events: _e, olderBefore: _o, ...item } = outcome.snapshot;
      const listed = s.sessionIndexItems.find((i) => i.sessionId === session_id);
      // the back end's item replaces the provisional row; a title named meanwhile stays
      const keep_title = (i: typeof item) => (row && i.title !== row.title ? { ...item, title: i.title } : item);
      if (listed) patch({ sessionIndexItems: s.sessionIndexItems.map((i) => (i.sessionId === session_id ? keep_title(i) : i)) });
      else if (!s.listArchived) patch({ sessionIndexItems: [...s.sessionIndexItems, item] });
    } else set_issues();
  } catch (error) {
    const s = SESSION.get();
    if (!was_busy) patch({ statusBySession: put(s.statusBySession, session_id, "idle"), working: put(s.working, session_id, null) });
    if (is_new) {
      pending.delete(session_id);
      patch({
        sessions: SESSION.get().sessions.filter((x) => x.sessionId !== session_id),
        sessionIndexItems: SESSION.get().sessionIndexItems.filter((x) => x.sessionId !== session_id),
      });
      if (book.requested === session_id) {
        book.requested = null;
        patch({ selectedSessionId: null });
      }
    } else update_session(session_id, (x) => ({ ...x, events: x.events.filter((e) => e.id !== prov.id) }));
    report(error);
    // What the user typed must survive a failed send.
    hooks.current.restore_draft(is_new ? null : session_id, prompt, attachments);
  } finally {
    if (is_new) creating.delete(session_id);
  }
};

export const handleCancelQueued = async (): Promise<QueuedMessage | null> => {
  const id = SESSION.get().selectedSessionId;
  if (!id) return null;
  const report = reporter();
  try {
    const message = await invoke("cancel_queued", { sessionId: id });
    const s = SESSION.get();
    if (!message) {
      patch({ queued: put(s.queued, id, []) });
      return null;
    }
    const list = s.queued[id] ?? [];
    const entry = list.find((q) => q.message.id === message.id);
    patch({ queued: put(s.queued, id, list.filter((q) => q.message.id !== message.id)) });
    if (entry) hooks.current.restore_attachments(id, entry.attachments);
    return message;
  } catch (error) {
    report(error);
    return null;
  }
};

type Reported = "interrupt_session" | "stop_task" | "respond_permission" | "answer_questions";
const call_reporting = <K extends Reported>(name: K, args: CommandArgs[K]) => {
  const report = reporter();
  return invoke(name, args).catch(report);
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
