// What the session operations need from the composer and the views, handed
// over once at start-up by wire_app. The composer's modules import the
// session state; the session reaching back into them directly would make
// the two import each other.
import type { SessionIndexItem } from "../events";
import { visible_in_focus, type Attachment, type Choices } from "./state";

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
