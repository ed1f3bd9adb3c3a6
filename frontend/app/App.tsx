import { useEffect, useMemo, useState } from "react";
import { CHOICES, chosen_model, cycle_effort, cycle_harness, cycle_model, cycle_project, setFast, setUseWorktree, start_choices, worktree_offered } from "../core/choices-state";
import { fast_offered, is_locked } from "../core/choices";
import { context_usage_of, is_busy, removeWorktree, SESSION, setSessionFlags, handleNewSession, handleSelectSessionIndexItem, selected_session, set_focused, start_session_state } from "../core/session";
import { useStore } from "../core/store";
import { cycle_theme, useGlass } from "../core/theme";
import { listen, window_state } from "../core/bridge";
import { attach_from_dialog, Composer } from "../chat/Composer";
import { Conversation } from "../chat/Conversation";
import { Toolbar } from "../chat/Toolbar";
import { LinkDialog } from "../chat/links";
import { register_shortcut } from "./shortcuts";
import { QuitPrompt, UpdatePrompt } from "./WindowPrompts";

const NO_TASKS: ReadonlySet<string> = new Set();

const use_shortcuts = () => {
  useEffect(() => {
    const busy = () => is_busy(SESSION.get(), SESSION.get().selectedSessionId);
    const off = [
      register_shortcut("model.next", cycle_model),
      register_shortcut("effort.next", cycle_effort),
      register_shortcut("harness.next", cycle_harness),
      register_shortcut("project.next", cycle_project),
      register_shortcut("theme.next", cycle_theme),
      register_shortcut("session.new", handleNewSession),
      register_shortcut("attach", () => void attach_from_dialog(SESSION.get().selectedSessionId)),
      register_shortcut("composer.fast", () => {
        const c = CHOICES.get();
        const is_new = SESSION.get().selectedSessionId === null;
        if (fast_offered(c.harness, c.modelId, c.models[c.harness] ?? [], is_new) && !is_locked(c.harness, "fast", busy())) setFast(!c.fastSwitch);
      }),
      register_shortcut("worktree.toggle", () => {
        const c = CHOICES.get();
        if (SESSION.get().selectedSessionId === null && worktree_offered(c)) setUseWorktree(!c.useWorktree);
      }),
    ];
    return () => off.forEach((f) => f());
  }, []);
};

// The engine's own page menu offers Back, Forward and Reload, and a reload
// throws the user out of the task; the page's menus open from their own controls.
const use_no_default_menu = () => {
  useEffect(() => {
    const block = (e: MouseEvent) => e.preventDefault();
    document.addEventListener("contextmenu", block);
    return () => document.removeEventListener("contextmenu", block);
  }, []);
};

// Full screen comes from the shell: its state at start, then its resize events.
const use_fullscreen = () => {
  const [fullscreen, set_fullscreen] = useState(false);
  useEffect(() => {
    let off: (() => void) | null = null;
    let live = true;
    void window_state().then((w) => live && w && set_fullscreen(w.fullscreen));
    void listen<{ fullscreen: boolean }>("shell:resized", (m) => set_fullscreen(m.payload?.fullscreen === true)).then((u) => (live ? (off = u) : u()));
    return () => {
      live = false;
      off?.();
    };
  }, []);
  return fullscreen;
};

export const App = () => {
  const state = useStore(SESSION);
  const choices = useStore(CHOICES);
  useEffect(() => {
    start_session_state();
    start_choices();
    const focus = () => set_focused(true);
    const blur = () => set_focused(false);
    window.addEventListener("focus", focus);
    window.addEventListener("blur", blur);
    return () => {
      window.removeEventListener("focus", focus);
      window.removeEventListener("blur", blur);
    };
  }, []);
  use_shortcuts();
  use_no_default_menu();
  useGlass(use_fullscreen());
  const session = selected_session(state);
  const busy = is_busy(state, state.selectedSessionId);
  const tasks = state.selectedSessionId ? state.tasksBySession[state.selectedSessionId] : undefined;
  const live = useMemo(() => (tasks ? new Set(tasks.map((t) => t.taskId)) : NO_TASKS), [tasks]);
  const queued = state.selectedSessionId ? (state.queued[state.selectedSessionId] ?? []) : [];
  const cwd = session?.cwd ?? choices.projectPath;
  const context = useMemo(() => (session ? context_usage_of(session.events) : null), [session]);
  const project = session?.projectPath ?? choices.projectPath;
  const siblings = useMemo(() => state.sessionIndexItems.filter((i) => i.projectPath === project), [state.sessionIndexItems, project]);
  return (
    <div className="app">
      <nav className="sidebar" aria-label="Sessions">
        <button type="button" className="new-task" onClick={handleNewSession}>
          New task
        </button>
        {state.sessionIndexItems.map((item) => (
          <button
            type="button"
            key={item.sessionId}
            className={`session-row${item.sessionId === state.selectedSessionId ? " selected" : ""}`}
            data-status={state.statusBySession[item.sessionId] ?? item.status}
            onClick={() => void handleSelectSessionIndexItem(item.sessionId)}
          >
            {item.title}
          </button>
        ))}
      </nav>
      <main className="main">
        {session ? (
          <Conversation session={session} busy={busy} working={busy ? (state.working[session.sessionId] ?? null) : null} queued={queued} liveTaskIds={live} backgroundTasks={tasks?.length ?? 0} />
        ) : (
          <div className="empty" />
        )}
        <Composer
          sessionId={state.selectedSessionId}
          busy={busy}
          queuedCount={queued.length}
          error={state.error}
          harness={choices.harness}
          cwd={cwd}
          sessions={siblings}
          modelTakesImages={chosen_model(choices)?.acceptsImages !== false}
          archived={session?.archived ?? false}
          hasWorktree={!!session?.worktreeName && !session.worktreeRemoved}
          onUnarchive={() => session && void setSessionFlags(session.sessionId, { archived: false })}
          onRemoveWorktree={() => session && void removeWorktree(session.sessionId)}
          toolbar={<Toolbar sessionId={state.selectedSessionId} busy={busy} context={context} />}
        />
      </main>
      <LinkDialog />
      <QuitPrompt />
      <UpdatePrompt />
    </div>
  );
};
