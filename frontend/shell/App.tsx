import { useEffect, useMemo } from "react";
import { invoke } from "../core/bridge";
import { allowed_modes, DEFAULT_MODEL, effective_fast, effective_permission, restore_prefs, type ComposerPrefs } from "../core/choices";
import type { SessionIndexItem } from "../core/events";
import {
  handleNewSession,
  handleSelectSessionIndexItem,
  is_busy,
  SESSION,
  selected_session,
  set_choice_adopter,
  set_choices_source,
  set_focused,
  start_session_state,
} from "../core/session";
import { create_store, read_pref, useStore } from "../core/store";
import { Composer } from "../chat/Composer";
import { Conversation } from "../chat/Conversation";

type Project = { path: string; name: string; lastSelected: number | null };
const PROJECTS = create_store<{ list: readonly Project[]; selected: string | null; branch: string | null }>({ list: [], selected: null, branch: null });
const CHOICES = create_store<ComposerPrefs>(restore_prefs(read_pref("qel.composerPrefs", {})));

set_choices_source(() => {
  const c = CHOICES.get();
  const model = c.modelByHarness[c.harness] ?? DEFAULT_MODEL[c.harness] ?? "";
  return {
    harness: c.harness,
    model,
    effort: c.effortByModel[model] ?? null,
    permissionMode: c.permissionMode,
    sentPermissionMode: effective_permission(c.harness, c.permissionMode),
    fast: effective_fast(c.harness, model, [], c.fast),
    projectPath: PROJECTS.get().selected,
    branch: PROJECTS.get().branch,
    useWorktree: c.useWorktree,
  };
});
set_choice_adopter((item: SessionIndexItem) =>
  CHOICES.set((c) => ({
    ...c,
    harness: item.harness,
    modelByHarness: { ...c.modelByHarness, [item.harness]: item.model || DEFAULT_MODEL[item.harness] || "" },
    permissionMode: item.permissionMode,
    fast: item.fast,
  })),
);

const load_projects = () =>
  invoke<Project[]>("list_projects", {})
    .then(async (list) => {
      const latest = [...list].sort((a, b) => (b.lastSelected ?? 0) - (a.lastSelected ?? 0))[0]?.path ?? null;
      let branch: string | null = null;
      if (latest) {
        const branches = await invoke<{ current?: string | null } | null>("list_branches", { cwd: latest }).catch(() => null);
        branch = branches && typeof branches === "object" && "current" in branches ? (branches.current ?? null) : null;
      }
      PROJECTS.set({ list, selected: latest, branch });
    })
    .catch((error) => SESSION.set((s) => ({ ...s, error: String(error) })));

const NO_TASKS: ReadonlySet<string> = new Set();

export const App = () => {
  const state = useStore(SESSION);
  const choices = useStore(CHOICES);
  useEffect(() => {
    start_session_state();
    void load_projects();
    const focus = () => set_focused(true);
    const blur = () => set_focused(false);
    window.addEventListener("focus", focus);
    window.addEventListener("blur", blur);
    return () => {
      window.removeEventListener("focus", focus);
      window.removeEventListener("blur", blur);
    };
  }, []);
  const session = selected_session(state);
  const busy = is_busy(state, state.selectedSessionId);
  const tasks = state.selectedSessionId ? state.tasksBySession[state.selectedSessionId] : undefined;
  const live = useMemo(() => (tasks ? new Set(tasks.map((t) => t.taskId)) : NO_TASKS), [tasks]);
  const queued = state.selectedSessionId ? (state.queued[state.selectedSessionId] ?? []) : [];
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
          <Conversation session={session} busy={busy} working={busy ? (state.working[session.sessionId] ?? null) : null} queued={queued} liveTaskIds={live} />
        ) : (
          <div className="empty" />
        )}
        <Composer sessionId={state.selectedSessionId} busy={busy} queuedCount={queued.length} error={state.error} />
        <div className="toolbar" data-harness={choices.harness}>
          {allowed_modes(choices.harness).length > 1 && <span className="mode">{effective_permission(choices.harness, choices.permissionMode)}</span>}
        </div>
      </main>
    </div>
  );
};
