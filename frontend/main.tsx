// The page's entry: wires the parts, warms the markdown renderer and renders the app.
import "./core/styles.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/App";
import { adopt_session_choices, choices_for_send, reset_choices } from "./core/choices-state";
import { wire_app } from "./core/session";
import { theme_state } from "./core/theme";
import { warm_up_markdown } from "./chat/Markdown";
import { restore_attachments, restore_draft } from "./chat/Composer";
import { announce, raise_notice, remove_notices } from "./shell/notices";

wire_app({
  choices_for_send,
  adopt_choices: adopt_session_choices,
  reset_choices,
  restore_draft,
  restore_attachments,
  announce,
  notify_worktree_failed: (sessionId, title, detail) => raise_notice({ sessionId, kind: "worktree-failed", label: "Worktree cleanup failed", subject: title, detail }),
  worktree_removed: (sessionId) => remove_notices(sessionId, ["worktree-failed"]),
});

// validates the pre-paint choice and rewrites it
theme_state();
// The highlighter loads on the first code block, not here: at start its
// engine and grammars competed with the first frame and stayed in memory
// for windows that never showed code.
const idle = (fn: () => void) => ("requestIdleCallback" in window ? requestIdleCallback(fn) : setTimeout(fn, 200));
idle(warm_up_markdown);

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
