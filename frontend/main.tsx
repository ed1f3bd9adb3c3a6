// The page's entry: wires the parts, renders the app and then loads and warms the markdown renderer.
import "./core/styles.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/App";
import { adopt_session_choices, choices_for_send, first_projects, reset_choices, start_choices } from "./core/choices-state";
import { first_index, first_screen, on_index_loaded, start_session_state, wire_app } from "./core/session";
import { theme_state } from "./core/theme";
import { load_markdown } from "./chat/LazyMarkdown";
import { restore_attachments, restore_draft } from "./chat/Composer";
import { announce, raise_notice, remove_notices } from "./shell/notices";
import { preload_sounds } from "./core/sounds";
import { start_confetti } from "./shell/confetti";
import { FOCUS, start_focus } from "./core/focus";
import { invoke } from "./core/commands";
import { startAnalytics } from "./shell/analytics";

wire_app({
  choices_for_send,
  adopt_choices: adopt_session_choices,
  reset_choices,
  restore_draft,
  restore_attachments,
  announce,
  // the back end's refusals that keep a worktree on purpose (another task works
  // in it, or it holds more than was shown) end so; nothing failed there
  notify_worktree_failed: (sessionId, title, detail) =>
    raise_notice({ sessionId, kind: "worktree-failed", label: detail.endsWith(", so it stays") ? "Worktree kept" : "Worktree cleanup failed", subject: title, detail }),
  worktree_removed: (sessionId) => remove_notices(sessionId, ["worktree-failed"]),
  read: (sessionId) => remove_notices(sessionId, ["completed", "asking", "worktree", "worktree-failed"]),
});

// Before anything is drawn: the window's focus is known from the first
// event on, and the identity request is on its way. What the first frame
// does not need (the notice sounds' bytes; the
// analytics library's parse and start) waits for the frame after the
// sidebar's first list and then for an idle moment; so does the confetti
// canvas.
start_focus();
FOCUS.subscribe(() => {
  // the back end sends at most one a day
  if (FOCUS.get()) invoke("track_active_day", {}).catch(() => {});
});
const idle = (fn: () => void) => ("requestIdleCallback" in window ? requestIdleCallback(fn) : setTimeout(fn, 200));
let rendered!: () => void;
const first_render = new Promise<void>((done) => (rendered = done));
// settles after the list's first frame, also when the list could not be read
const after_text = Promise.all([first_index, first_render]).then(() => new Promise<void>((done) => requestAnimationFrame(() => setTimeout(() => idle(done), 0))));
void after_text.then(preload_sounds);
// a full-window canvas and its context: made before the first frame, they
// were most of what the first commit's effects did
void after_text.then(start_confetti);
void startAnalytics(after_text);

// validates the pre-paint choice and rewrites it
theme_state();
// The text face asked for now, while the answers are awaited: asked by the
// first layout, its fetch and the swap to it came after the list's frame.
void document.fonts.load('1em "Geist Variable"').catch(() => {});
// The highlighter loads on the first code block, not here: at start its
// engine and grammars competed with the first frame and stayed in memory
// for windows that never showed code.
// The renderer follows the first frame: loaded with it, it was a fifth of
// the scripts parsed and run before the sidebar's text showed.
const warm_up = () => idle(() => void load_markdown().then((m) => idle(m.warm_up_markdown), (error: unknown) => console.error("failed to load the markdown renderer", error)));

// The list and the projects are asked before the first render, which waits
// for both (a few ms): drawn before them, the window rendered everything
// twice and showed "No tasks yet." for a frame; with one render Chromium's
// main thread did 120 ms less before the list's text showed.
start_session_state();
start_choices();
// a back end slower than this gets the window drawn without the list first
const FIRST_LIST_WAIT_MS = 200;
const root = document.getElementById("root");
const render = () => {
  rendered();
  if (!root) return;
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
};
// (the first screen's rows will do: a long list's rest follows)
void Promise.race([Promise.all([first_screen, first_projects]), new Promise((wait) => setTimeout(wait, FIRST_LIST_WAIT_MS))]).then(render);
// after the frame that shows the first list of sessions; an answer drawn
// before that loads the renderer itself
const off = on_index_loaded(() => {
  off();
  requestAnimationFrame(() => setTimeout(warm_up, 0));
});
