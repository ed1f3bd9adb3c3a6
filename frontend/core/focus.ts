// Whether the main window has focus. The shell reports its window's focus;
// the page's own focus and blur stand in when there is no shell (or it
// cannot be reached), as the web view's focus is not the window's.
import { has_shell, listen, window_state } from "./bridge";
import { create_store } from "./store";

export const FOCUS = create_store<boolean>(typeof document !== "undefined" && document.hasFocus());

const page_events = () => {
  window.addEventListener("focus", () => FOCUS.set(true));
  window.addEventListener("blur", () => FOCUS.set(false));
};

let started = false;
export const start_focus = () => {
  if (started || typeof window === "undefined") return;
  started = true;
  if (!has_shell()) return page_events();
  // an event that comes before the answer is newer than it
  let heard = false;
  listen<boolean>("shell:focus", (m) => {
    heard = true;
    FOCUS.set(m.payload === true);
  }).catch(page_events);
  void window_state().then((w) => {
    if (w && !heard) FOCUS.set(w.focused);
  });
};
