import { lazy, Suspense, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { CHOICES, chosen_model, cycle_effort, cycle_harness, cycle_model, cycle_project, setFast, setUseWorktree, first_projects, start_choices, worktree_offered } from "../core/choices-state";
import { fast_offered, is_locked } from "../core/choices";
import { context_usage_of, handleInterrupt, is_busy, SESSION, handleNewSession, handleSelectSessionIndexItem, selected_session, set_focused, shown_error, start_session_state, setOnScreen, setCrewSeen, ensureLoaded, on_index_loaded } from "../core/session";
import { useStore } from "../core/store";
import { cycle_theme, useGlass } from "../core/theme";
import { listen, set_zoom, window_state } from "../core/bridge";
import { read_pref, usePersistedState, write_pref } from "../core/store";
import { attach_from_dialog, Composer } from "../chat/Composer";
import { Conversation } from "../chat/Conversation";
import { Toolbar } from "../chat/Toolbar";
import { LinkDialog } from "../chat/links";
import { register_shortcut } from "./shortcuts";
import { QuitPrompt, UpdatePrompt } from "./WindowPrompts";
import "../shell/layout.css";
import { CollapsedRows, open_sidebar_search, select_row, Sidebar, unsettleSession } from "../shell/Sidebar";
import { register_sidebar_steps } from "../shell/sidebar-steps";
import { NoticeStack } from "../shell/Notices";
import { AgentNotice, AgentUpdateLine, useAgentNoticeShown, useHeld } from "../shell/AgentNotice";
import { start_agent_updates } from "../shell/agent-updates";
import { CrewStrip } from "../shell/Crew";
import { DropOverlay, GroupPanes } from "../shell/Panes";
import { CREW, crew_beside, crew_of, crew_root, set_crew_collapsed, set_crew_root } from "../shell/crew";
import { GROUPS, prune_groups, visible_groups } from "../shell/groups";
import { announce_gate, start_notices } from "../shell/notices";
import { select_from_outside, start_new_task } from "../shell/navigation";
import { start_updates } from "../shell/updates";
import { start_tooltips } from "../shell/tooltips";
import { FOCUS, start_focus } from "../core/focus";
import { HandoffStrip, handoffs_of, useWorkStatus } from "../shell/Handoff";
import { invoke } from "../core/commands";
import { useCopy } from "../core/copy";
import { Lru } from "../core/lru";
import type { SessionIndexItem } from "../core/events";
import { project_name } from "../shell/sections";
import { session_in_space, SPACE, start_space_guard } from "../shell/spaces";
import { next_zoom, ZOOM_KEY, read_zoom } from "../shell/zoom";
import { LAYOUT, showRun, openPanelOn, pickIssue, setIssuesOpen, setPanelOpen, setPanelTab, setSessionView, setSettingsOpen, view_of, type SessionView } from "../shell/layout-state";
import { RightPanel, usePanelTabs } from "../shell/RightPanel";
import { Resizer } from "../shell/Resizer";
import { useAfterFirstFrame } from "../shell/first-frame";
import { refresh_marks } from "../shell/pr-marks";
import { ask_delete_worktree, WorktreeDialog } from "../shell/WorktreeDialog";
import { hint_text } from "../shell/ShortcutHint";
import { last_todos, last_turn_changed, panel_toggle, step_tab, todos_replaced } from "../shell/panel";
import { read_preference } from "../shell/preferences";
import { raise_notice, remove_notices } from "../shell/notices";
import { clamp, panel_width_key, PANEL_DEFAULT_PX, read_width, SIDEBAR_DEFAULT_PX, width_bounds } from "../shell/widths";
import { CREW_COLUMN_PX, MAIN_RESERVE_PX, PANEL_MIN_PX, SIDEBAR_MIN_PX } from "../shell/crew";
// Views the window's first frame does not show load when first shown, so
// their code is not parsed and run before the sidebar's text shows.
const BrowserPane = lazy(() => import("../browser/BrowserPane").then((m) => ({ default: m.BrowserPane })));
import { browser_state, clearOpenError, closeTab, navigate, openUrl, set_pick_handler, setPendingNewTab, useFirstTabs } from "../browser/browser-state";
import { describe_element } from "../browser/browser-rules";
import { set_issue_link_handler, set_link_opener } from "../chat/links";
import { files_of } from "../files/open-files";
const ChangesView = lazy(() => import("../changes/ChangesView").then((m) => ({ default: m.ChangesView })));
const FilesView = lazy(() => import("../files/FilesView").then((m) => ({ default: m.FilesView })));
import { IssuePanel } from "../issues/IssuePanel";
const IssuesView = lazy(() => import("../issues/IssuesView").then((m) => ({ default: m.IssuesView })));
const SettingsPage = lazy(() => import("../settings/SettingsPage").then((m) => ({ default: m.SettingsPage })));
import { append_issue_tag, append_to_draft, focus_composer, get_draft, issue_title } from "../chat/Composer";
import { replay_forwarded_key, set_shortcuts_suspended, type ForwardedKey } from "./shortcuts";
import { WORK_BRANCH } from "../pr/pr-store";
import { refreshIssuesView } from "../issues/issue-store";
import { FileDiff, FolderTree, GitPullRequest, GitPullRequestDraft, Globe, MessageSquare, PanelRight, RefreshCw } from "lucide-react";

const NO_TASKS: ReadonlySet<string> = new Set();

const use_event = <T,>(name: string, on: (payload: T) => void) => {
  useEffect(() => {
    let off: (() => void) | null = null;
    let live = true;
    void listen<T>(name, (m) => on(m.payload)).then((u) => (live ? (off = u) : u()));
    return () => {
      live = false;
      off?.();
    };
    // registered once per name
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [name]);
};

const use_window_width = () => {
  const [w, set_w] = useState(() => window.innerWidth);
  useEffect(() => {
    const on = () => set_w(window.innerWidth);
    window.addEventListener("resize", on);
    return () => window.removeEventListener("resize", on);
  }, []);
  return w;
};

const step_zoom = (direction: 1 | -1 | 0) => {
  const now = read_zoom(read_pref<unknown>(ZOOM_KEY, 1));
  const next = direction === 0 ? 1 : next_zoom(now, direction);
  if (next === null || next === now) return;
  write_pref(ZOOM_KEY, next);
  void set_zoom(next);
};


// the composer's chords act from inside it; Shift+Tab elsewhere moves focus back
const in_composer = (e: KeyboardEvent) => e.target instanceof Element && e.target.closest(".composer") !== null;

const use_shortcuts = () => {
  useEffect(() => {
    const busy = () => is_busy(SESSION.get(), SESSION.get().selectedSessionId);
    const issues = () => LAYOUT.get().issuesOpen;
    const off = [
      register_shortcut("model.next", (e) => !issues() && in_composer(e) && cycle_model()),
      register_shortcut("effort.next", () => !issues() && cycle_effort()),
      register_shortcut("harness.next", () => !issues() && cycle_harness()),
      register_shortcut("project.next", () => !issues() && cycle_project()),
      register_shortcut("theme.next", cycle_theme),
      register_shortcut("session.new", start_new_task),
      register_shortcut("zoom.in", () => step_zoom(1)),
      register_shortcut("zoom.out", () => step_zoom(-1)),
      register_shortcut("zoom.reset", () => step_zoom(0)),
      register_shortcut("attach", () => void attach_from_dialog(SESSION.get().selectedSessionId)),
      register_shortcut("composer.fast", () => {
        const c = CHOICES.get();
        const is_new = SESSION.get().selectedSessionId === null;
        if (issues() || !fast_offered(c.harness, c.modelId, c.models[c.harness] ?? [], is_new) || is_locked(c.harness, "fast", busy())) return false;
        setFast(!c.fastSwitch);
      }),
      register_shortcut("worktree.toggle", () => {
        const c = CHOICES.get();
        if (issues() || SESSION.get().selectedSessionId !== null || !worktree_offered(c)) return false;
        setUseWorktree(!c.useWorktree);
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
// the icons stand in for the labels in a narrow column, where the title needs the room
const VIEWS: readonly { view: SessionView; label: string; shortcut: string; Icon: typeof MessageSquare }[] = [
  { view: "chat", label: "Chat", shortcut: "view.chat", Icon: MessageSquare },
  { view: "browser", label: "Browser", shortcut: "view.browser", Icon: Globe },
  { view: "changes", label: "Diff", shortcut: "view.changes", Icon: FileDiff },
  { view: "files", label: "Files", shortcut: "view.files", Icon: FolderTree },
];

/** Raised by one each time the session goes from busy to idle while it stays selected. */
const use_revision = (selected: string | null, busy: boolean) => {
  const [revision, set_revision] = useState(0);
  const last = useRef({ selected, busy });
  useEffect(() => {
    const was = last.current;
    last.current = { selected, busy };
    if (was.selected === selected && was.busy && !busy) set_revision((r) => r + 1);
  }, [selected, busy]);
  return revision;
};

/** The views a session has shown since it was selected: each is made once and then kept. */
const use_made_views = (selected: string | null, view: SessionView) => {
  const [made, set_made] = useState<{ id: string | null; views: ReadonlySet<SessionView> }>({ id: selected, views: new Set([view]) });
  const now = made.id === selected ? made : { id: selected, views: new Set<SessionView>([view]) };
  const views = now.views.has(view) ? now.views : new Set([...now.views, view]);
  useEffect(() => {
    if (made.id !== selected || made.views !== views) set_made({ id: selected, views });
  });
  return views;
};

// a parent outside the loaded list is fetched once per id; a failure leaves the header without it
const PARENTS_KEPT = 256;
const PARENTS = new Lru<Promise<SessionIndexItem | null>>(PARENTS_KEPT);
const use_parent_item = (id: string | null) => {
  const [item, set_item] = useState<SessionIndexItem | null>(null);
  useEffect(() => {
    set_item(null);
    if (!id) return;
    let live = true;
    let ask = PARENTS.get(id);
    if (!ask) {
      ask = invoke("session_index_item", { sessionId: id }).catch(() => null);
      PARENTS.set(id, ask);
    }
    void ask.then((p) => live && set_item(p));
    return () => {
      live = false;
    };
  }, [id]);
  return item && item.sessionId === id ? item : null;
};

/** The panel's width for a storage key, re-read when the key changes. */
const use_panel_width = (key: string) => {
  const [state, set_state] = useState(() => ({ key, width: read_width(read_pref<unknown>(key, PANEL_DEFAULT_PX), PANEL_DEFAULT_PX, PANEL_MIN_PX) }));
  const width = state.key === key ? state.width : read_width(read_pref<unknown>(key, PANEL_DEFAULT_PX), PANEL_DEFAULT_PX, PANEL_MIN_PX);
  const set = useCallback(
    (w: number, store: boolean) => {
      set_state({ key, width: w });
      if (store) write_pref(key, w);
    },
    [key],
  );
  return [width, set] as const;
};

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

// The header's title keeps a few words, but never more room than its own text
// takes: a short title's reserve left the branch cut beside an empty gap, and
// the panel toggle pushed under the panel.
const useTitleWidth = (title: string) => {
  const ref = useRef<HTMLSpanElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    let live = true;
    const fit = () => {
      if (!live) return;
      const text = document.createRange();
      text.selectNodeContents(el);
      el.style.setProperty("--title-width", `${Math.ceil(text.getBoundingClientRect().width)}px`);
    };
    fit();
    // the text's font may come after the first frame
    void document.fonts?.ready.then(fit);
    return () => {
      live = false;
    };
  }, [title]);
  return ref;
};

export const App = () => {
  // the sidebar's list is drawn first; the centre and the panel a frame later
  const rest = useAfterFirstFrame();
  const state = useStore(SESSION);
  const choices = useStore(CHOICES);
  const crew = useStore(CREW);
  const groups = useStore(GROUPS);
  const layout = useStore(LAYOUT);
  const space = useSyncExternalStore(SPACE.subscribe, SPACE.get, SPACE.get);
  const [collapsed, set_collapsed] = usePersistedState<boolean>("qel.sidebarCollapsed", false);
  const [sidebar_stored, set_sidebar_stored] = usePersistedState<unknown>("qel.sidebarWidth", SIDEBAR_DEFAULT_PX);
  // live while dragging, stored when the drag ends
  const [sidebar_drag, set_sidebar_drag] = useState<number | null>(null);
  const sidebar_width = sidebar_drag ?? read_width(sidebar_stored, SIDEBAR_DEFAULT_PX, SIDEBAR_MIN_PX);
  const [panel_side] = usePersistedState<"left" | "right">("qel.panelSide", "right");
  const width = use_window_width();
  useEffect(() => {
    start_session_state();
    start_choices();
    start_space_guard(first_projects);
    start_updates();
    start_notices();
    start_agent_updates();
    start_tooltips();
    announce_gate.visible = session_in_space;
    // the entry started it; a page mounted without the entry starts it here
    start_focus();
    set_focused(FOCUS.get());
    const off_focus = FOCUS.subscribe(() => set_focused(FOCUS.get()));
    const zoom = read_zoom(read_pref<unknown>(ZOOM_KEY, 1));
    if (zoom !== 1) void set_zoom(zoom);
    // settled and deleted sessions leave their split groups
    const off = on_index_loaded((items, archived) => {
      if (!archived) GROUPS.set((gs) => prune_groups(gs, new Set(items.map((i) => i.sessionId))));
    });
    return () => {
      off();
      off_focus();
    };
  }, []);
  use_shortcuts();
  use_no_default_menu();
  const notice_shown = useAgentNoticeShown();
  const held = useHeld();
  useGlass(use_fullscreen());
  use_event<string>("notification_activated", (id) => void select_from_outside(id, { parent: true }));
  use_event<ForwardedKey>("cef_key", (k) => k && replay_forwarded_key(k));
  useEffect(() => set_shortcuts_suspended(layout.settingsOpen), [layout.settingsOpen]);

  const selected = state.selectedSessionId;
  const items = state.sessionIndexItems;
  // the crew: remembered while the selection moves inside it
  const root = useMemo(() => crew_root(items, selected, crew.root), [items, selected, crew.root]);
  useEffect(() => {
    if (root !== crew.root) set_crew_root(root);
  }, [root, crew.root]);
  const crew_rows = useMemo(() => (root ? crew_of(items, root) : []), [items, root]);
  const listed = useMemo(() => new Set(items.map((i) => i.sessionId)), [items]);
  const shown_groups = useMemo(() => (state.listArchived ? [] : visible_groups(groups, space, (id) => listed.has(id))), [groups, space, listed, state.listArchived]);
  const group = selected ? (shown_groups.find((g) => g.columns.flat().includes(selected)) ?? null) : null;
  const root_grouped = root !== null && shown_groups.some((g) => g.columns.flat().includes(root));
  const crew_available = root !== null && crew_rows.length > 0 && !root_grouped;
  const sidebar_px = collapsed ? 0 : Math.max(SIDEBAR_MIN_PX, sidebar_width);
  const issues = layout.issuesOpen;
  const group_key = group ? `group:${group.id}` : null;
  // the crew's placement depends on the panel and the panel's key on the crew: the crew decides with the root's flag
  const crew_panel_open = root !== null && (layout.panelOpen[root] ?? false);
  const beside = crew_beside(width, sidebar_px, crew_panel_open);
  const crew_shown = crew_available && !(crew.collapsed[root!] ?? !beside);
  const centre_id = crew_shown ? root : selected;
  const grouped = group !== null && !crew_shown;
  const panel_key = crew_shown ? root : grouped ? group_key : selected;

  // a session first seen inside a group hands its panel flag to the group
  useEffect(() => {
    if (!grouped || !group_key || !selected) return;
    const open = LAYOUT.get().panelOpen;
    if (!(group_key in open)) setPanelOpen(group_key, open[selected] ?? false);
  }, [grouped, group_key, selected]);

  // what is on screen, and which crew questions show in the strip
  useEffect(() => {
    const on: string[] = [];
    if (group && !crew_shown) on.push(...group.columns.flat());
    if (crew_shown && root) {
      on.push(root);
      for (const r of crew_rows) if (crew.open.has(r.sessionId) || (state.asking[r.sessionId]?.length ?? 0) > 0) on.push(r.sessionId);
    }
    for (const id of on) ensureLoaded(id);
    setOnScreen(on);
    setCrewSeen(crew_shown ? crew_rows.map((r) => r.sessionId) : []);
  }, [group, crew_shown, root, crew_rows, crew.open, state.asking]);

  const session = selected_session(state);
  const centre = centre_id ? (state.sessions.find((x) => x.sessionId === centre_id) ?? null) : null;
  const busy = is_busy(state, selected);
  const centre_busy = is_busy(state, centre_id);
  const tasks = centre_id ? state.tasksBySession[centre_id] : undefined;
  const live = useMemo(() => (tasks ? new Set(tasks.map((t) => t.taskId)) : NO_TASKS), [tasks]);
  const queued = selected ? (state.queued[selected] ?? []) : [];
  const centre_queued = centre_id ? (state.queued[centre_id] ?? []) : [];
  const cwd = session?.cwd ?? choices.projectPath;
  const context = useMemo(() => (session ? context_usage_of(session.events) : null), [session]);
  const project = session?.projectPath ?? choices.projectPath;
  const siblings = useMemo(() => state.sessionIndexItems.filter((i) => i.projectPath === project), [state.sessionIndexItems, project]);
  const work = useWorkStatus(session?.cwd ?? null, busy);
  const session_id = session?.sessionId ?? null;
  useEffect(() => {
    if (session_id && work) WORK_BRANCH.set({ sessionId: session_id, branch: work.branch });
  }, [session_id, work]);
  const branch = session
    ? session.worktreeRemoved
      ? session.branch
      : (work?.branch ?? (session.worktreeName ? `worktree-${session.worktreeName}` : session.branch))
    : null;
  const parent_id = session?.hidden ? session.parentSessionId : null;
  const listed_parent = parent_id ? (state.sessionIndexItems.find((i) => i.sessionId === parent_id) ?? null) : null;
  const fetched_parent = use_parent_item(listed_parent ? null : parent_id);
  const parent = listed_parent ?? fetched_parent;
  const [copied, copy] = useCopy();

  const view = view_of(layout, selected);
  const made = use_made_views(selected, view);
  const revision = use_revision(selected, busy);
  const tabs = usePanelTabs(session);
  // the pull-request tab offers the branch's open pull request: no second one is asked for
  const actions = session ? handoffs_of(true, work, !!tabs.facts.pr.offer) : [];
  // a finished turn may have pushed or opened a pull request: the branch's list and the marks are read again
  const project_ref = useRef(session?.projectPath ?? null);
  project_ref.current = session?.projectPath ?? null;
  const pr_refresh = useRef(tabs.facts.pr.refresh);
  pr_refresh.current = tabs.facts.pr.refresh;
  useEffect(() => {
    if (revision === 0) return;
    if (project_ref.current) refresh_marks([project_ref.current], true);
    pr_refresh.current?.();
  }, [revision]);
  const panel_open = issues ? layout.pickedIssue !== null : panel_key !== null && (layout.panelOpen[panel_key] ?? false);
  const changed = useMemo(() => (session ? last_turn_changed(session.events) : false), [session]);
  const toggle = panel_toggle(panel_open, tabs.facts.pr, changed);
  const [panel_width, set_panel_width] = use_panel_width(panel_width_key(issues ? null : selected));
  const reserve = (grouped ? 0 : MAIN_RESERVE_PX) + (crew_shown && beside ? CREW_COLUMN_PX : 0);
  const panel_bounds = width_bounds(width, sidebar_px, PANEL_MIN_PX, reserve);
  // a stored width the window cannot hold gives way, so the conversation keeps its reserve
  const panel_px = clamp(panel_width, panel_bounds);
  const sidebar_bounds = width_bounds(width, 0, SIDEBAR_MIN_PX, reserve);

  // what the browser view's auto-hide closed, so leaving the view reopens only that
  const claim = useRef<{ panel: string | null; sidebar: boolean }>({ panel: null, sidebar: false });
  const last_step = useRef({ view, panel_key });
  useEffect(() => {
    const was = last_step.current;
    last_step.current = { view, panel_key };
    if (was.view === view || issues) return;
    if (view === "browser") {
      if (panel_key && panel_key === was.panel_key && panel_open && read_preference<boolean>("qel.autoHidePanelInBrowser")) {
        setPanelOpen(panel_key, false);
        claim.current.panel = panel_key;
      }
      if (!collapsed && read_preference<boolean>("qel.autoHideSidebarInBrowser")) {
        set_collapsed(true);
        claim.current.sidebar = true;
        if (!read_preference<boolean>("qel.autoHideSidebarNoticed")) {
          write_pref("qel.autoHideSidebarNoticed", true);
          raise_notice({ sessionId: "", kind: "sidebar-auto", label: "Sidebar hidden", detail: "The browser gets the full width. Turn this off in Settings → Appearance." });
        }
      }
    } else if (was.view === "browser") {
      // the notice speaks of the browser view's sidebar: it goes with the view
      remove_notices("", ["sidebar-auto"]);
      if (panel_key && claim.current.panel === panel_key) setPanelOpen(panel_key, true);
      claim.current.panel = null;
      if (claim.current.sidebar) set_collapsed(false);
      claim.current.sidebar = false;
    }
  }, [view, panel_key, panel_open, collapsed, issues, set_collapsed]);

  // a new todo list opens the panel on it: the first one seen, or one sharing nothing with the last
  const todos = useMemo(() => (session ? last_todos(session.events) : null), [session]);
  const todo_seen = useRef<{ id: string | null; older: number | null; todos: ReturnType<typeof last_todos> } | null>(null);
  useEffect(() => {
    const seen = todo_seen.current;
    todo_seen.current = session ? { id: session.sessionId, older: session.olderBefore, todos } : null;
    // a session just opened, or older history paged in, shows a list that is not new
    if (!session || !panel_key || !seen || seen.id !== session.sessionId || seen.older !== session.olderBefore) return;
    if (todos !== seen.todos && todos_replaced(seen.todos, todos)) openPanelOn(panel_key, session.sessionId, "more");
  }, [todos, session, panel_key]);

  const toggle_sidebar = (next: boolean) => {
    claim.current.sidebar = false;
    set_collapsed(next);
  };

  const toggle_panel = () => {
    if (issues) return pickIssue(null);
    if (!panel_key || !session) return;
    claim.current.panel = null;
    if (!panel_open && toggle.tab) setPanelTab(session.sessionId, toggle.tab);
    setPanelOpen(panel_key, !panel_open);
  };
  // the browser showing: its full view, or the panel on its Browser tab
  const browser_showing = !issues && session !== null && (view === "browser" || (panel_open && tabs.shown === "browser"));
  const browser_tabs_of = (id: string) => {
    const b = browser_state();
    return { tabs: b.tabs[id] ?? [], pending: b.pending_new_tab.has(id), recording: b.recording.has(id) };
  };
  // the close shortcut is the browser's while it shows tabs or its new-tab page
  const browser_claims = () => {
    const { browser_showing, session } = now.current;
    if (!browser_showing || !session) return false;
    const b = browser_tabs_of(session.sessionId);
    return b.tabs.length > 0 || b.pending;
  };
  // the shortcuts read the layout as drawn now
  const now = useRef({ toggle_panel, tabs, panel_open, session, issues, browser_showing, panel_key, view, centre_id, crew_available });
  now.current = { toggle_panel, tabs, panel_open, session, issues, browser_showing, panel_key, view, centre_id, crew_available };
  // the conversation's requests for the panel; stable, so its turns are not drawn again for them
  const open_run = useCallback((run: string) => {
    const { panel_key, centre_id } = now.current;
    if (!panel_key || !centre_id) return;
    showRun(centre_id, run);
    openPanelOn(panel_key, centre_id, "more");
  }, []);
  const open_plan = useCallback(() => {
    const { panel_key, centre_id } = now.current;
    if (panel_key && centre_id) openPanelOn(panel_key, centre_id, "plan");
  }, []);

  // the browser's first tabs for the selected session open the panel on them
  useFirstTabs(issues ? null : selected, (id) => {
    const { panel_key, view } = now.current;
    if (id === SESSION.get().selectedSessionId && view !== "browser" && panel_key) openPanelOn(panel_key, id, "browser");
  });

  useEffect(() => {
    // a picked element goes into that session's draft; from the full browser the view returns to the chat
    set_pick_handler((id, element) => {
      if (!element) return;
      append_to_draft(id, describe_element(element));
      if (SESSION.get().selectedSessionId !== id) return;
      if (view_of(LAYOUT.get(), id) === "browser") setSessionView(id, "chat");
      requestAnimationFrame(() => focus_composer(get_draft(id).length));
    });
    // an issue clicked in the chat: picked in the issues view, by the selection step
    set_issue_link_handler((issue) => {
      setSettingsOpen(false);
      pickIssue(issue.identifier);
      setIssuesOpen(true);
    });
    // "Open in Tolk": a new tab of the selected session's browser, shown in the panel unless its full view is
    set_link_opener(async (href) => {
      const id = SESSION.get().selectedSessionId;
      if (!id) return false;
      try {
        await openUrl(id, href, true);
      } catch {
        clearOpenError(id);
        return false;
      }
      const { panel_key, view } = now.current;
      if (view !== "browser" && panel_key && SESSION.get().selectedSessionId === id) openPanelOn(panel_key, id, "browser");
      return true;
    });
  }, []);
  useEffect(
    () =>
      register_sidebar_steps(select_row, () => {
        claim.current.sidebar = false;
        set_collapsed(false);
        open_sidebar_search();
      }),
    [set_collapsed],
  );
  useEffect(() => {
    const off = [
      register_shortcut("sidebar.toggle", () => {
        claim.current.sidebar = false;
        set_collapsed((c) => !c);
      }),
      // only where the crew can show: the chat view, the issues view closed
      register_shortcut("crew.toggle", () => {
        const { crew_available, view, issues } = now.current;
        const root = CREW.get().root;
        if (!root || !crew_available || view !== "chat" || issues) return false;
        set_crew_collapsed(root, !(CREW.get().collapsed[root] ?? false));
      }),
      register_shortcut("panel.toggle", () => now.current.toggle_panel()),
      ...([1, -1] as const).map((direction) =>
        register_shortcut(direction === 1 ? "panel.tab.next" : "panel.tab.prev", () => {
          const { tabs, panel_open, session, issues } = now.current;
          if (!panel_open || !session || issues) return;
          setPanelTab(session.sessionId, step_tab(tabs.tabs, tabs.shown, direction));
        }),
      ),
      register_shortcut("panel.refresh", () => {
        if (now.current.issues) return refreshIssuesView(LAYOUT.get().pickedIssue);
        const { tabs, panel_open, issues, browser_showing, session } = now.current;
        if (browser_showing && session) {
          const b = browser_tabs_of(session.sessionId);
          if (!b.pending && b.tabs.some((t) => t.active)) navigate(session.sessionId, "reload");
          return;
        }
        if (!panel_open || issues) return;
        const f = tabs.facts;
        const info = tabs.shown === "pr" ? f.pr : tabs.shown === "docs" ? f.docs : tabs.shown === "issue" ? f.issue : null;
        info?.refresh?.();
      }),
      ...VIEWS.map((v) =>
        register_shortcut(v.shortcut, () => {
          const id = SESSION.get().selectedSessionId;
          if (id && !LAYOUT.get().issuesOpen) setSessionView(id, v.view);
        }),
      ),
      register_shortcut("issues.open", () => setIssuesOpen(true)),
      // interrupting the running turn delivers the queue at once
      register_shortcut("queue.send", () => {
        const s = SESSION.get();
        if (s.selectedSessionId && (s.queued[s.selectedSessionId]?.length ?? 0) > 0) handleInterrupt();
      }),
      register_shortcut("settings", () => setSettingsOpen(true)),
      register_shortcut("browser.newTab", () => {
        const { browser_showing, session } = now.current;
        if (!browser_showing || !session || browser_tabs_of(session.sessionId).recording) return;
        setPendingNewTab(session.sessionId, true);
      }),
      // the files view and a split group close their own; this is the browser's
      register_shortcut("tab.close", () => {
        const { session, view } = now.current;
        if (!session || !browser_claims()) return;
        const id = session.sessionId;
        if (view === "files" && files_of(id).active) return;
        const b = browser_tabs_of(id);
        if (b.recording) return;
        if (b.pending) return setPendingNewTab(id, false);
        const active = b.tabs.find((t) => t.active);
        if (active) closeTab(id, active.id);
      }),
    ];
    return () => off.forEach((f) => f());
  }, [set_collapsed]);

  const work_on_issue = () => {
    const tag = layout.pickedIssue;
    if (tag === null) return;
    setIssuesOpen(false);
    setSettingsOpen(false);
    handleNewSession();
    const title = issue_title(tag);
    append_issue_tag(null, `#${tag}${title ? ` ${title}` : ""}`);
    requestAnimationFrame(() => focus_composer(get_draft(null).length));
  };

  // which session the composer sends to while the centre shows several
  const target = useMemo(() => {
    if (!session) return null;
    if (grouped) {
      const members = group!.columns.flat().map((id) => items.find((i) => i.sessionId === id));
      const mixed = new Set(members.map((m) => m?.projectPath)).size > 1;
      return mixed ? `${project_name(session.projectPath, choices.projects)} / ${session.title}` : session.title;
    }
    return crew_shown && session.sessionId !== root ? session.title : null;
  }, [session, grouped, group, items, choices.projects, crew_shown, root]);

  const title = issues ? "Issues" : grouped ? `Group ${group!.id}` : session ? session.title : selected ? "" : "New session";
  const title_ref = useTitleWidth(title);
  const slot = (id: string, active: boolean) => ({ sessionId: id, cwd: session?.cwd ?? "", revision, active, placement: "centre" as const });
  const panel = !rest ? null :
    issues ? (
      layout.pickedIssue !== null && (
        <aside className="right-panel" aria-label="Panel" style={{ width: panel_px }}>
          <div className="panel-header" data-drag-region>
            <h2 className="panel-heading">Details</h2>
            <button type="button" className="icon-button" aria-label="Refresh" title={`Refresh (${hint_text(["panel.refresh"])})`} onClick={() => refreshIssuesView(layout.pickedIssue)}>
              <RefreshCw size={14} aria-hidden />
            </button>
            <button type="button" className="work-on-it" onClick={work_on_issue}>
              Work on it
            </button>
          </div>
          <div className="panel-body">
            <IssuePanel sessionId="" cwd={choices.projectPath ?? ""} revision={revision} active placement="panel" issueId={layout.pickedIssue} />
          </div>
        </aside>
      )
    ) : (
      panel_open && session && <RightPanel session={session} revision={revision} tabs={tabs} width={panel_px} />
    );
  const panel_edge = panel && (
    <Resizer label="Resize panel" width={panel_px} def={PANEL_DEFAULT_PX} bounds={panel_bounds} grows={panel_side === "left" ? "right" : "left"} onWidth={set_panel_width} />
  );
  const chat_view = grouped ? (
    <GroupPanes group={group!} active={view === "chat" && !issues} claimed={browser_claims} />
  ) : centre ? (
    <div className="centre" data-drop-session={centre.sessionId} onPointerDownCapture={() => crew_shown && selected !== centre.sessionId && void handleSelectSessionIndexItem(centre.sessionId)}>
      <Conversation session={centre} busy={centre_busy} working={centre_busy ? (state.working[centre.sessionId] ?? null) : null} queued={centre_queued} liveTaskIds={live} backgroundTasks={tasks?.length ?? 0} crowded={!collapsed && (panel_open || crew_shown)} active={view === "chat"} onOpenSubagents={() => panel_key && openPanelOn(panel_key, centre.sessionId, "more")}
        onOpenSubagent={open_run}
        onOpenPlan={open_plan}
      />
    </div>
  ) : (
    <div className="empty" data-drop-session="" />
  );
  return (
    <div className="app-root">
    <div className="app" inert={layout.settingsOpen || undefined} aria-hidden={layout.settingsOpen || undefined}>
      {collapsed ? <CollapsedRows /> : <Sidebar onToggle={() => toggle_sidebar(true)} width={sidebar_px} />}
      {!collapsed && (
        <Resizer
          label="Resize the sidebar"
          width={sidebar_px}
          def={SIDEBAR_DEFAULT_PX}
          bounds={sidebar_bounds}
          grows="right"
          onWidth={(w, store) => {
            if (!store) return set_sidebar_drag(w);
            set_sidebar_drag(null);
            set_sidebar_stored(w);
          }}
        />
      )}
      {panel_side === "left" && panel}
      {panel_side === "left" && panel_edge}
      <main className="main">
        <header className="header" data-drag-region>
          {collapsed && (
            <button type="button" className="icon-button" title="Toggle Sidebar" aria-label="Toggle Sidebar" onClick={() => toggle_sidebar(false)}>
              ☰
            </button>
          )}
          {!issues && session && !grouped && (
            <span className="header-path">
              <span className="header-project">{project_name(session.projectPath, choices.projects)}</span>
              <span className="sep">/</span>
              {parent && (
                <>
                  <button type="button" className="header-parent" onClick={() => void handleSelectSessionIndexItem(parent.sessionId)}>
                    {parent.title}
                  </button>
                  <span className="sep">/</span>
                </>
              )}
            </span>
          )}
          <span className="header-title" ref={title_ref}>{title}</span>
          {!issues && session && branch && !grouped && (
            <button
              type="button"
              className="header-branch"
              title={copied ? "Copied" : "Click to copy the working directory"}
              aria-label={`Copy the working directory, ${session.cwd}`}
              onClick={() => void copy(session.cwd)}
            >
              {branch}
            </button>
          )}
          <span className="header-fill" />
          {!issues && session && (
            <div className="view-switcher" role="group" aria-label="View">
              {VIEWS.map((v) => (
                <button key={v.view} type="button" aria-pressed={view === v.view} aria-label={v.label} className={view === v.view ? "selected" : undefined} title={`${v.label} (${hint_text([v.shortcut])})`} onClick={() => setSessionView(session.sessionId, v.view)}>
                  <v.Icon size={12} aria-hidden className="view-icon" />
                  <span className="view-label">{v.label}</span>
                </button>
              ))}
            </div>
          )}
          {((!issues && session) || (issues && layout.pickedIssue !== null)) && (
            <button type="button" className="panel-toggle" aria-pressed={panel_open} aria-label={toggle.label} title={`${toggle.tooltip} (${hint_text(["panel.toggle"])})`} onClick={toggle_panel}>
              {toggle.tab === "pr" && (toggle.tooltip === "Draft pull request" ? <GitPullRequestDraft size={12} aria-hidden className="muted" /> : <GitPullRequest size={12} aria-hidden className="tone-addition" />)}
              {toggle.tab !== "pr" && <PanelRight size={12} aria-hidden className="panel-toggle-icon" />}
              <span className="panel-toggle-label">{toggle.label}</span>
            </button>
          )}
        </header>
        {issues ? (
          <div className="work-area">
            <NoticeStack />
            <div className="centre-column">
              <Suspense fallback={null}>
                <IssuesView />
              </Suspense>
            </div>
          </div>
        ) : (
        <div className={`work-area${crew_shown && beside ? " with-crew" : ""}`}>
          {/* over the content's top left, under the header: nothing beneath moves when one comes or goes */}
          <NoticeStack below={view === "browser" ? '.view[data-view="browser"] .browser-content' : null} />
          <div className={`centre-column${selected === null ? " new-task-layout" : ""}`} data-drop-session={selected === null ? "" : undefined}>
            <div className="views">
              <div className={`view${view === "chat" ? "" : " hidden"}`} data-view="chat">
                {rest && chat_view}
              </div>
              {session && made.has("browser") && (
                <div className={`view${view === "browser" ? "" : " hidden"}`} data-view="browser">
                  <Suspense fallback={null}>
                    <BrowserPane
                      {...slot(session.sessionId, view === "browser")}
                      mode="full"
                      onCollapse={() => {
                        setSessionView(session.sessionId, "chat");
                        if (panel_key) openPanelOn(panel_key, session.sessionId, "browser");
                      }}
                    />
                  </Suspense>
                </div>
              )}
              {session && made.has("changes") && (
                <div className={`view${view === "changes" ? "" : " hidden"}`} data-view="changes">
                  <Suspense fallback={null}>
                    <ChangesView key={session.sessionId} {...slot(session.sessionId, view === "changes")} />
                  </Suspense>
                </div>
              )}
              {session && made.has("files") && (
                <div className={`view${view === "files" ? "" : " hidden"}`} data-view="files">
                  <Suspense fallback={null}>
                    <FilesView key={session.sessionId} {...slot(session.sessionId, view === "files")} />
                  </Suspense>
                </div>
              )}
            </div>
            {view === "chat" && crew_shown && !beside && root && <CrewStrip root={root} rows={crew_rows} beside={false} />}
            <div className={view === "chat" ? "composer-slot" : "composer-slot hidden"}>
            {rest && <Composer
              sessionId={selected}
              busy={busy}
              queuedCount={queued.length}
              error={shown_error(state)}
              harness={choices.harness}
              cwd={cwd}
              sessions={siblings}
              modelTakesImages={chosen_model(choices)?.acceptsImages !== false}
              archived={session?.archived ?? false}
              hasWorktree={!!session?.worktreeName && !session.worktreeRemoved}
              onUnarchive={() => session && void unsettleSession(session)}
              onRemoveWorktree={() => session && void ask_delete_worktree(session)}
              toolbar={<Toolbar sessionId={selected} busy={busy} context={context} />}
              target={target}
              noticeShown={notice_shown}
              held={held}
              notice={
                <>
                  <AgentNotice />
                  <AgentUpdateLine />
                  <HandoffStrip actions={actions} disabled={!session || held !== null} />
                </>
              }
            />}
            </div>
          </div>
          {view === "chat" && crew_shown && beside && root && <CrewStrip root={root} rows={crew_rows} beside />}
          {view === "chat" && crew_available && !crew_shown && root && (
            <button type="button" className="crew-toggle collapsed" onClick={() => set_crew_collapsed(root, false)}>
              Toggle crew
            </button>
          )}
        </div>
        )}
      </main>
      {panel_side !== "left" && panel_edge}
      {panel_side !== "left" && panel}
    </div>
    {layout.settingsOpen && (
      <div className="settings-cover">
        <Suspense fallback={null}>
          <SettingsPage onClose={() => setSettingsOpen(false)} />
        </Suspense>
      </div>
    )}
    <DropOverlay />
    <LinkDialog />
    <QuitPrompt />
    <UpdatePrompt />
    <WorktreeDialog />
    </div>
  );
};
