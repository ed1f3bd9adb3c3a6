// What the window shows for each session: its centre view and its right
// panel. Panels and views elsewhere in the page switch them through these
// functions instead of importing the layout that draws them.
import { create_store } from "../core/store";

export type SessionView = "chat" | "browser" | "changes" | "files";
export type PanelTab = "pr" | "changes" | "browser" | "more" | "issue" | "docs" | "plan";

export type LayoutState = Readonly<{
  /** per session id; a session never shown is in "chat" */
  views: Readonly<Record<string, SessionView>>;
  /** per panel key (a session id, "group:<id>" or the crew root's key) */
  panelOpen: Readonly<Record<string, boolean>>;
  /** per session id, the tab last chosen */
  panelTab: Readonly<Record<string, PanelTab>>;
  issuesOpen: boolean;
  pickedIssue: string | null;
  settingsOpen: boolean;
}>;

export const LAYOUT = create_store<LayoutState>({ views: {}, panelOpen: {}, panelTab: {}, issuesOpen: false, pickedIssue: null, settingsOpen: false });

export const view_of = (state: LayoutState, session_id: string | null): SessionView =>
  (session_id !== null && state.views[session_id]) || "chat";

export const setSessionView = (session_id: string, view: SessionView) =>
  LAYOUT.set((s) => (view_of(s, session_id) === view ? s : { ...s, views: { ...s.views, [session_id]: view } }));

export const setPanelTab = (session_id: string, tab: PanelTab) =>
  LAYOUT.set((s) => (s.panelTab[session_id] === tab ? s : { ...s, panelTab: { ...s.panelTab, [session_id]: tab } }));

export const setPanelOpen = (key: string, open: boolean) =>
  LAYOUT.set((s) => ((s.panelOpen[key] ?? false) === open ? s : { ...s, panelOpen: { ...s.panelOpen, [key]: open } }));

/** Opens the panel of `key` on `tab` for `session_id` (a document opened, a notice's pull request, ...). */
export const openPanelOn = (key: string, session_id: string, tab: PanelTab) => {
  setPanelTab(session_id, tab);
  setPanelOpen(key, true);
};

export const setIssuesOpen = (open: boolean) => LAYOUT.set((s) => (s.issuesOpen === open ? s : { ...s, issuesOpen: open }));
export const pickIssue = (id: string | null) => LAYOUT.set((s) => (s.pickedIssue === id ? s : { ...s, pickedIssue: id }));
export const setSettingsOpen = (open: boolean) => LAYOUT.set((s) => (s.settingsOpen === open ? s : { ...s, settingsOpen: open }));

/** Per session, the subagent run the "More" tab was last asked to show open; `ask` counts the asks. */
export const RUN_SHOWN = create_store<Readonly<Record<string, { runId: string; ask: number }>>>({});
export const showRun = (session_id: string, run_id: string) =>
  RUN_SHOWN.set((r) => ({ ...r, [session_id]: { runId: run_id, ask: (r[session_id]?.ask ?? 0) + 1 } }));
