// The page's entry: wires the parts, warms the highlighters and renders the app.
import "./core/styles.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/App";
import { adopt_session_choices, choices_for_send, reset_choices } from "./core/choices-state";
import { wire_app } from "./core/session";
import { code_pair, theme_state } from "./core/theme";
import { warm_up } from "./chat/highlight";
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
const theme = theme_state();
const idle = (fn: () => void) => ("requestIdleCallback" in window ? requestIdleCallback(fn) : setTimeout(fn, 200));
idle(() => void warm_up(code_pair(theme.codeTheme, theme.name)).catch(() => {}));
idle(warm_up_markdown);

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
