// In-app notices, one per session and kind, and the announce rule the
// session state calls when a session finishes or asks: a notice and a sound
// in a focused window, a desktop notification in an unfocused one.
import { play_sound, preload_sounds } from "../core/sounds";
import { listen, notify_session } from "../core/bridge";
import { invoke } from "../core/commands";
import { book, SESSION } from "../core/session";
import { create_store } from "../core/store";

export type NoticeKind = "completed" | "asking" | "worktree" | "pr" | "worktree-failed" | "issue-failed" | "sidebar-auto" | "cli-unreachable" | "list-rebuilt";
export type AppNotice = Readonly<{ sessionId: string; kind: NoticeKind; label: string; subject?: string; detail?: string }>;

export const NOTICE_MS: Readonly<Record<NoticeKind, number>> = {
  completed: 10_000,
  asking: 15_000,
  worktree: 15_000,
  pr: 10_000,
  "worktree-failed": 15_000,
  "issue-failed": 15_000,
  "sidebar-auto": 15_000,
  // what to add where: long enough to read and copy
  "cli-unreachable": 60_000,
  // names the file the old list went to: long enough to read and copy
  "list-rebuilt": 60_000,
};
// a notice whose worktree was deleted shows "Deleted" this long before it goes
export const DONE_MS = 800;

export const NOTICES = create_store<readonly AppNotice[]>([]);
/** The window event the notice column sends when it moves without a card coming or going. */
export const NOTICES_MOVED = "tolk:notices-moved";
export const DONE = create_store<ReadonlySet<AppNotice>>(new Set());

const same = (a: AppNotice, sessionId: string, kind: NoticeKind) => a.sessionId === sessionId && a.kind === kind;

/** Replaces the notice of the same session and kind, and goes to the end. */
export const raise_notice = (notice: AppNotice) =>
  NOTICES.set((list) => [...list.filter((n) => !same(n, notice.sessionId, notice.kind)), notice]);

export const remove_notices = (sessionId: string, kinds?: readonly NoticeKind[]) =>
  NOTICES.set((list) => {
    const next = list.filter((n) => n.sessionId !== sessionId || (kinds !== undefined && !kinds.includes(n.kind)));
    return next.length === list.length ? list : next;
  });

export const remove_notice = (notice: AppNotice) => NOTICES.set((list) => list.filter((n) => n !== notice));

export const mark_done = (notice: AppNotice) => DONE.set((s) => new Set([...s, notice]));

export { play_sound, preload_sounds };

/** Whether a session may be announced in the current space (set by the sidebar's spaces). */
export const announce_gate: { visible: (sessionId: string) => boolean } = { visible: () => true };

/** The announce rule: true when the user sees the session, so it counts as read. */
export const announce = (sessionId: string, kind: "asking" | "completed", label: string): boolean => {
  if (!announce_gate.visible(sessionId)) return false;
  const s = SESSION.get();
  if (book.focused) {
    if (s.selectedSessionId === sessionId || book.on_screen.has(sessionId)) return true;
    play_sound("notification");
    if (kind === "asking" && s.crewSeen.has(sessionId)) return true;
    raise_notice({ sessionId, kind, label });
    return false;
  }
  const title = s.sessionIndexItems.find((i) => i.sessionId === sessionId)?.title ?? s.sessions.find((x) => x.sessionId === sessionId)?.title ?? "";
  void notify_session({ sessionId, kind, title: label, body: title });
  return false;
};

const cli_notice = (detail: string) =>
  raise_notice({ sessionId: "", kind: "cli-unreachable", label: "Agents can't run tolk", detail });

const rebuilt_notice = (texts: readonly string[]) =>
  texts.length > 0 && raise_notice({ sessionId: "", kind: "list-rebuilt", label: "Session list made again", detail: texts.join(" ") });

// What the back end kept for a window: taken, so it is told once.
const take_rebuilt = () =>
  invoke("take_list_rebuilt", {})
    .then(rebuilt_notice)
    .catch((error) => console.error("[list rebuilt]", error));

// An answered request ends the session's "asking" notice. The start-up
// check of the agents' `tolk` may end before or after the page asks: the
// event is heard first, then the answer read.
let listening = false;
export const start_notices = () => {
  if (listening) return;
  listening = true;
  void listen<{ sessionId: string; payload: { type: string } }>("agent_event", (m) => {
    if (m.payload.payload.type === "permission_decided") remove_notices(m.payload.sessionId, ["asking"]);
  });
  void listen<string>("cli_unreachable", (m) => cli_notice(m.payload))
    .then(() => invoke("cli_unreachable", {}))
    .then((why) => why && cli_notice(why))
    .catch((error) => console.error("[cli check]", error));
  // A list made again before the page was up, or while it is open.
  void listen<string>("session_list_rebuilt", () => void take_rebuilt()).then(take_rebuilt);
};

// A session the user selects or reads loses its attention notices.
let last_selected: string | null = null;
SESSION.subscribe(() => {
  const s = SESSION.get();
  if (s.selectedSessionId === last_selected) return;
  last_selected = s.selectedSessionId;
  if (last_selected) remove_notices(last_selected, ["completed", "asking", "worktree", "worktree-failed"]);
});
