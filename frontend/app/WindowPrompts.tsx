// The prompts the window's menu and close button open: the quit question and
// the answer to "Check for Updates…".
import { useEffect, useRef, useState } from "react";
import { Dialog } from "radix-ui";
import { confirm_quit, dismiss_quit, listen } from "../core/bridge";
import { check_failed_text, dismiss_check_failure, UPDATES } from "../shell/updates";
import { useStore } from "../core/store";

// While the back end does not serve self-update, the menu item says so
// rather than doing nothing; once it does, the sidebar shows the check.
export const NO_UPDATES_TEXT = "This build of Tolk can't update itself yet. To update, install a newer build.";

const use_event = (name: string, on: (payload: unknown) => void) => {
  const latest = useRef(on);
  latest.current = on;
  useEffect(() => {
    let off: (() => void) | null = null;
    let live = true;
    void listen(name, (message) => latest.current(message.payload)).then((u) => (live ? (off = u) : u()));
    return () => {
      live = false;
      off?.();
    };
  }, [name]);
};

/** The quit prompt's warning when a full disk kept lines from `n` sessions' logs. */
export const unsaved_lines_text = (n: number) =>
  `${n} ${n === 1 ? "task has" : "tasks have"} lines not yet saved (the disk was full); quitting now loses them.`;

const unsaved_sessions = (payload: unknown): number => {
  if (typeof payload !== "object" || payload === null) return 0;
  const n = (payload as { unsavedSessions?: unknown }).unsavedSessions;
  return typeof n === "number" && n > 0 ? n : 0;
};

export const QuitPrompt = () => {
  const [open, set_open] = useState(false);
  const [unsaved, set_unsaved] = useState(0);
  // a second request while it is open keeps it open; the back end then quits by itself
  use_event("quit_requested", (payload) => {
    set_unsaved(unsaved_sessions(payload));
    set_open(true);
  });
  const close = (quit: boolean) => {
    set_open(false);
    void (quit ? confirm_quit() : dismiss_quit());
  };
  return (
    <Dialog.Root open={open} onOpenChange={(o) => !o && close(false)}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog" aria-describedby="quit-text">
          <Dialog.Title>Quit Tolk?</Dialog.Title>
          <Dialog.Description id="quit-text">Running tasks will stop. They pick up where they left off next time.</Dialog.Description>
          {unsaved > 0 && <p className="destructive-text">{unsaved_lines_text(unsaved)}</p>}
          <div className="buttons">
            {/* the focus starts on Cancel: Enter on a dialog that came from a shortcut must not stop running tasks */}
            <button type="button" className="outline" autoFocus onClick={() => close(false)}>
              Cancel
            </button>
            <button type="button" className="destructive" onClick={() => close(true)}>
              Quit
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
};

export const UpdatePrompt = () => {
  const [open, set_open] = useState(false);
  use_event("check_update_requested", () => !UPDATES.get().served && set_open(true));
  // a check asked from the menu that failed says so where it was asked
  const failure = useStore(UPDATES).failure;
  const failed = failure?.from === "menu" ? failure.reason : null;
  const packaged = failure?.packaged === true;
  const close = (o: boolean) => {
    if (o) return;
    set_open(false);
    if (failed !== null) dismiss_check_failure();
  };
  return (
    <Dialog.Root open={open || failed !== null} onOpenChange={close}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog">
          <Dialog.Title>Check for Updates</Dialog.Title>
          <Dialog.Description className={failed !== null && !packaged ? "error" : undefined}>
            {failed === null ? NO_UPDATES_TEXT : packaged ? failed : check_failed_text(failed)}
          </Dialog.Description>
          <div className="buttons">
            <button type="button" className="outline" autoFocus onClick={() => close(false)}>
              OK
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
};
