// The sidebar: spaces, the project filter, search, the active or settled
// list in sections, and the operations on a session. Only the rows near the
// viewport are in the page: an index of tens of thousands of sessions stays
// as quick to open and scroll as a short one.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState, useSyncExternalStore } from "react";
import type { KeyboardEvent as ReactKeyboardEvent } from "react";
import { ContextMenu, DropdownMenu } from "radix-ui";
import { Pin, PinOff, Search, Archive, ArchiveRestore, PanelLeft, Settings } from "lucide-react";
import type { SessionIndexItem, SessionStatus } from "../core/events";
import { CHOICES, handleSelectProject } from "../core/choices-state";
import { can_fork } from "../core/choices";
import {
  deleteSession,
  detachSession,
  ensureLoaded,
  forkSession,
  handleNewSession,
  handleSelectSessionIndexItem,
  is_busy,
  markSessionUnread,
  removeWorktree,
  SESSION,
  setSessionFlags,
  showSettled,
  worktree_offered,
} from "../core/session";
import { invoke, type WorktreeDisposition } from "../core/commands";
import { read_pref, useStore } from "../core/store";
import { DRAWN } from "./sidebar-steps";
import { asking_set, deleted_worktree_text, plan_sections, project_name, relative_age, type Row, type Section, dots_window, unsaved_text } from "./sections";
import { entries_in_view, FIRST_SCREEN_FROM, FIRST_SCREEN_ROWS, layout } from "./list-layout";
import { PROJECT_FILTER, setProjectFilter, setSpace, space_list, space_projects, SPACE, SPACES, listed_items, create_title_search, forget_remembered, session_in_space } from "./spaces";
import { GROUPS, visible_groups } from "./groups";
import { watch_press } from "./drag";
import { forget_crew_root } from "./crew";
import { play_sound, raise_notice } from "./notices";
import { SIDEBAR_MIN_PX } from "./crew";
import { LAYOUT, setIssuesOpen, setSettingsOpen } from "./layout-state";
import { openSettingsOn } from "../settings/settings-state";
import { hint_text, ShortcutHint } from "./ShortcutHint";
import { close_overlays, outside_selection_superseded, start_new_task } from "./navigation";
import { UpdateWidget } from "./UpdateWidget";
import { first_frame_drawn } from "../core/frames";
import { announce_ready, mark_of, mark_title, marks_on_focus, poll_open_marks, PR_MARKS, refresh_marks, POLL_MS, watch_repos, type PrMark } from "./pr-marks";
import { FOCUS } from "../core/focus";
import { confetti_from } from "./confetti";
import { GitPullRequest, GitMerge, Loader } from "lucide-react";

const SETTLED_PAGE = 40;
// the settled list draws more rows this close to its end
const SETTLED_MORE_PX = 240;
const PREFETCH_MS = 100;

const empty_text = (search: string, filter: string | null, space: string | null, settled: boolean) => {
  const q = search.trim();
  if (q) return `No tasks matching "${q}".`;
  if (filter !== null) return settled ? "Nothing settled in this project." : "No tasks in this project.";
  if (space !== null) return settled ? `Nothing settled in ${space}.` : `No tasks in ${space}.`;
  return settled ? "Nothing settled yet." : "No tasks yet.";
};

const today = (ts: string) => new Date(ts).toDateString() === new Date().toDateString();

const settle = async (item: SessionIndexItem, settled: boolean) => {
  if (!settled) {
    if (await setSessionFlags(item.sessionId, { archived: false })) {
      SEARCH_RESET.current?.();
      if (SESSION.get().listArchived) showSettled(false);
      void handleSelectSessionIndexItem(item.sessionId);
    }
    return;
  }
  const was_selected = SESSION.get().selectedSessionId === item.sessionId;
  if (!(await setSessionFlags(item.sessionId, { archived: true }))) return;
  forget_remembered(item.sessionId);
  play_sound("celebration");
  if (item.worktreeName && !item.worktreeRemoved) void offer_worktree(item);
  if (was_selected) handleNewSession();
};

/** Unsettling from outside the list (a settled session's composer), as the row's button does it. */
export const unsettleSession = (item: SessionIndexItem) => settle(item, false);

/** After settling: offer to delete the worktree, or tidy one already gone. */
const offer_worktree = async (item: SessionIndexItem) => {
  const d = await invoke("worktree_disposition", { sessionId: item.sessionId }).catch(() => null);
  if (!d) return;
  if (!d.exists) {
    void removeWorktree(item.sessionId, "tidy");
    return;
  }
  // never offered while another task works in it: its files would go too
  if (d.sharedWith?.length) return;
  if (!session_in_space(item.sessionId)) return;
  worktree_offered(item.sessionId, d);
  const unsaved = unsaved_text(d.changedFiles, d.unpushedCommits, d.damaged);
  raise_notice({
    sessionId: item.sessionId,
    kind: "worktree",
    label: "Delete worktree?",
    subject: item.title,
    detail: unsaved ? `${unsaved} would go with it. The chat stays either way.` : "Nothing unsaved is in it, and the chat stays either way.",
  });
};

const SEARCH_RESET: { current: (() => void) | null } = { current: null };
const SEARCH_OPEN: { current: (() => void) | null } = { current: null };
const SEARCH_WANTED = { current: false };

/** Opens the sidebar's search and selects its text; a collapsed sidebar opens it once it is expanded. */
export const open_sidebar_search = () => {
  if (SEARCH_OPEN.current) SEARCH_OPEN.current();
  else SEARCH_WANTED.current = true;
};

/** While the sidebar is collapsed, the rows it would draw stay known to the keyboard's steps. */
export const CollapsedRows = () => {
  DRAWN.current = use_sections("").sections;
  return null;
};

export const select_row = (id: string) => {
  outside_selection_superseded();
  close_overlays();
  forget_crew_root();
  void handleSelectSessionIndexItem(id);
};

const MarkIcon = ({ mark }: { mark: PrMark }) => {
  const failing = mark.checksState === "FAILING" && mark.state !== "MERGED" && mark.state !== "CLOSED";
  const Icon = mark.state === "MERGED" ? GitMerge : GitPullRequest;
  return (
    <span className={`pr-mark${failing ? " failing" : ""}`} title={mark_title(mark)} aria-label={mark_title(mark)} role="img">
      <Icon size={12} aria-hidden />
    </span>
  );
};

const RowView = memo(function RowView({ row, selected, settled, busy, status, mark }: { row: Row; selected: boolean; settled: boolean; busy: boolean; status: string; mark: PrMark | null }) {
  const { item } = row;
  const hover = useRef<ReturnType<typeof setTimeout> | null>(null);
  // the hover buttons exist only on the row under the pointer or with the focus:
  // two icons per row were a third of what a long scroll put into the page
  const [active, set_active] = useState(false);
  return (
    <div
      className={`session-row${selected ? " selected" : ""}${settled && !today(item.modified) ? " old" : ""}`}
      data-status={status}
      data-state={row.state}
      data-session={item.sessionId}
      style={{ paddingLeft: 8 + row.depth * 12 }}
      onPointerDown={(e) => !settled && watch_press(e, item.sessionId, item.title)}
      onPointerEnter={() => {
        set_active(true);
        hover.current = setTimeout(() => ensureLoaded(item.sessionId), PREFETCH_MS);
      }}
      onPointerLeave={() => {
        set_active(false);
        if (hover.current) clearTimeout(hover.current);
      }}
      onFocus={() => set_active(true)}
      onBlur={(e) => !e.currentTarget.contains(e.relatedTarget as Node | null) && set_active(false)}
    >
      {row.state === "asking" && <span className="marker asking" title="Waiting for you" />}
      {row.state === "completed" && <span className="marker unread" title="Unread" />}
      <button type="button" className="row-main" aria-label={item.title} aria-current={selected || undefined} onClick={() => select_row(item.sessionId)}>
        {mark && <MarkIcon mark={mark} />}
        <span className="row-title">{item.title}</span>
        <span className="row-age">
          {!settled && mark?.checksState === "RUNNING" ? (
            <Loader size={12} className="spin slow" aria-label="Checks running" />
          ) : busy ? (
            <span className="working-dot" title="Working" />
          ) : (
            relative_age(item.modified)
          )}
        </span>
      </button>
      {active && (
      <span className="row-actions">
        {!settled && !row.pinnedByAncestor && (
          <button type="button" title={item.pinned ? "Unpin" : "Pin"} aria-label={item.pinned ? "Unpin" : "Pin"} onClick={() => void setSessionFlags(item.sessionId, { pinned: !item.pinned })}>
            {item.pinned ? <PinOff size={12} aria-hidden /> : <Pin size={12} aria-hidden />}
          </button>
        )}
        {(settled || !busy) && (
          <button type="button" title={settled ? "Unsettle" : "Settle"} aria-label={settled ? "Unsettle" : "Settle"} onClick={(e) => {
            if (!settled) confetti_from(e.currentTarget);
            void settle(item, !settled);
          }}>
            {settled ? <ArchiveRestore size={12} aria-hidden /> : <Archive size={12} aria-hidden />}
          </button>
        )}
      </span>
      )}
    </div>
  );
});

// One menu for the whole list, for the row it opened on: a menu per row made
// every row mount cost several times a plain row, which scrolling through a
// long index felt.
const RowMenu = ({ item, busy, status }: { item: SessionIndexItem; busy: boolean; status: string }) => {
  const [confirm, set_confirm] = useState(false);
  useEffect(() => set_confirm(false), [item.sessionId]);
  // what goes with the session's worktree, asked when the confirmation opens
  const [worktree, set_worktree] = useState<WorktreeDisposition | null>(null);
  const has_worktree = !!item.worktreeName && !item.worktreeRemoved;
  useEffect(() => {
    set_worktree(null);
    if (!confirm || !has_worktree) return;
    let live = true;
    void invoke("worktree_disposition", { sessionId: item.sessionId }).then(
      (d) => live && set_worktree(d),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [confirm, has_worktree, item.sessionId]);
  const worktree_text = worktree && item.worktreeName ? deleted_worktree_text(item.worktreeName, worktree) : null;
  const fork = item.forkFrom !== null;
  const parent_listed = item.parentSessionId !== null && SESSION.get().sessionIndexItems.some((i) => i.sessionId === item.parentSessionId);
  const in_worktree = useRef<HTMLDivElement>(null);
  const here = useRef<HTMLDivElement>(null);
  const [fork_open, set_fork_open] = useState(false);
  useEffect(() => set_fork_open(false), [item.sessionId]);
  // the fork becomes the selected session, shown as a selection from the list is
  const fork_it = (worktree: boolean) => void forkSession(item.sessionId, worktree).then((ok) => ok && close_overlays());
  // the digit acts as a click on its item: one fork, and the menu closes
  const fork_key = (e: ReactKeyboardEvent) => {
    if (e.key !== "1" && e.key !== "2") return false;
    e.preventDefault();
    e.stopPropagation();
    if (!e.repeat) (e.key === "1" ? in_worktree : here).current?.click();
    return true;
  };
  return (
    <ContextMenu.Content
      className="menu"
      // a submenu opened by the pointer leaves the focus on "Fork": its digits arrive here
      onKeyDown={(e) => {
        if (fork_open) fork_key(e);
      }}
    >
      {confirm ? (
        <>
          <ContextMenu.Label className="menu-heading">Are you sure?</ContextMenu.Label>
          {worktree_text && <ContextMenu.Label className="menu-note">{worktree_text}</ContextMenu.Label>}
          <ContextMenu.Item className="menu-item" onSelect={() => set_confirm(false)}>
            Cancel
          </ContextMenu.Item>
          <ContextMenu.Item className="menu-item destructive" onSelect={() => void deleteSession(item.sessionId, worktree)}>
            Delete
          </ContextMenu.Item>
        </>
      ) : (
        <>
          {can_fork(item.harness) && (
          <ContextMenu.Sub open={fork_open} onOpenChange={set_fork_open}>
            <ContextMenu.SubTrigger className="menu-item" disabled={busy}>
              Fork
            </ContextMenu.SubTrigger>
            <ContextMenu.Portal>
              <ContextMenu.SubContent
                className="menu"
                onKeyDown={(e) => void fork_key(e)}
              >
                <ContextMenu.Item ref={in_worktree} className="menu-item" onSelect={() => fork_it(true)}>
                  Fork in new worktree <span className="dim">1</span>
                </ContextMenu.Item>
                <ContextMenu.Item ref={here} className="menu-item" onSelect={() => fork_it(false)}>
                  Fork here <span className="dim">2</span>
                </ContextMenu.Item>
              </ContextMenu.SubContent>
            </ContextMenu.Portal>
          </ContextMenu.Sub>
          )}
          {status === "idle" && !item.archived && !fork && (
            <ContextMenu.Item className="menu-item" onSelect={() => markSessionUnread(item.sessionId)}>
              Mark unread
            </ContextMenu.Item>
          )}
          {parent_listed && (
            <ContextMenu.Item className="menu-item" onSelect={() => void detachSession(item.sessionId)}>
              Detach from parent
            </ContextMenu.Item>
          )}
          <ContextMenu.Item
            className="menu-item destructive"
            onSelect={(e) => {
              e.preventDefault();
              set_confirm(true);
            }}
          >
            Delete
          </ContextMenu.Item>
        </>
      )}
    </ContextMenu.Content>
  );
};

const use_space = () => useSyncExternalStore(SPACE.subscribe, SPACE.get, SPACE.get);

/**
 * The query a long list is searched for: the typed one once the frame with
 * the typed key is painted, so the field answers each key at once and the
 * list follows; a key typed before then takes the place of the one waiting.
 * A cleared query and a short list's follow at once.
 */
const use_list_query = (search: string, long: boolean) => {
  const [query, set_query] = useState(search);
  const now = !long || search.trim() === "";
  // a query taken at once is where the next deferred one starts from
  if (now && query !== search) set_query(search);
  useEffect(() => {
    if (now || query === search) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => set_query(search), 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [search, now, query]);
  return now ? search : query;
};

/** The sections of what the sidebar shows now; also read by the keyboard steps. */
export const use_sections = (search: string) => {
  const state = useStore(SESSION);
  const choices = useStore(CHOICES);
  const space = use_space();
  const filter = useStore(PROJECT_FILTER);
  const groups = useStore(GROUPS);
  const settled = state.listArchived;
  // each step memoised on its own inputs: a key typed in the search redoes only the search
  const listed = useMemo(() => listed_items(state.sessionIndexItems, choices.projects, space, filter), [state.sessionIndexItems, choices.projects, space, filter]);
  const query = use_list_query(search, listed.length >= FIRST_SCREEN_FROM);
  const [title_search] = useState(create_title_search);
  const items = useMemo(() => title_search(listed, query), [title_search, listed, query]);
  useEffect(() => {
    if (listed.length < FIRST_SCREEN_FROM) return;
    const idle = (fn: () => void) => ("requestIdleCallback" in window ? requestIdleCallback(fn) : setTimeout(fn, 200));
    const cancel = (h: number) => ("cancelIdleCallback" in window ? cancelIdleCallback(h) : clearTimeout(h));
    const handle = idle(() => title_search.prepare(listed)) as number;
    return () => cancel(handle);
  }, [title_search, listed]);
  const asking = useMemo(
    () => asking_set(state.sessionIndexItems, new Set(Object.entries(state.asking).filter(([, l]) => l.length > 0).map(([id]) => id))),
    [state.sessionIndexItems, state.asking],
  );
  // The rows' states tell only whether a session is completed: a session
  // starting or ending work otherwise leaves the sections as they are (with
  // tens of thousands of sessions a rebuild is felt).
  const live = state.statusBySession;
  const live_kept = useRef({ key: "", by: live });
  if (live_kept.current.by !== live) {
    const key = Object.entries(live)
      .map(([id, st]) => (st === "completed" ? id : `-${id}`))
      .sort()
      .join("\n");
    if (key !== live_kept.current.key) live_kept.current = { key, by: live };
  }
  const status_by = live_kept.current.by;
  // a cleared search goes back to the whole list's sections, kept from before the search
  // its status function stays the same while the deps do, so a search reads the states worked out before
  const built = useRef<{ deps: readonly unknown[]; kept: Map<readonly SessionIndexItem[], Section[]>; status: (i: SessionIndexItem) => SessionStatus }>({
    deps: [],
    kept: new Map(),
    status: (i) => i.status,
  });
  // a long list's whole build, waiting for the frame that shows its first screen
  const pending = useRef<{ items: readonly SessionIndexItem[]; deps: readonly unknown[]; make: () => Section[] } | null>(null);
  const [whole, whole_built] = useReducer((n: number) => n + 1, 0);
  const keep = (items: readonly SessionIndexItem[], made: Section[]) => {
    // the whole list's and the latest search's
    for (const k of built.current.kept.keys()) if (k !== listed) built.current.kept.delete(k);
    built.current.kept.set(items, made);
  };
  const sections = useMemo(() => {
    const deps = [asking, status_by, settled, choices.projects, space, groups, listed];
    if (deps.some((d, k) => d !== built.current.deps[k])) built.current = { deps, kept: new Map(), status: (i) => status_by[i.sessionId] ?? i.status };
    const kept = built.current.kept.get(items);
    if (kept) {
      pending.current = null;
      return kept;
    }
    const ids = groups.length > 0 && !settled ? new Set(items.map((i) => i.sessionId)) : null;
    const vis = ids ? visible_groups(groups, space, (id) => ids.has(id)) : [];
    // the first screen and the whole list that follows share one plan
    const make = plan_sections({
      items,
      base: listed,
      projects: choices.projects,
      groups: vis.map((g) => ({ id: g.id, sessions: g.columns.flat() })),
      asking,
      status: built.current.status,
      settled,
    });
    if (items.length < FIRST_SCREEN_FROM) {
      const made = make();
      keep(items, made);
      pending.current = null;
      return made;
    }
    pending.current = { items, deps: built.current.deps, make };
    return make(FIRST_SCREEN_ROWS);
    // `whole`: the deferred build has been kept
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [items, asking, status_by, settled, choices.projects, space, groups, listed, whole]);
  // the rest after the first screen is painted; a newer list or keystroke cancels it
  useEffect(() => {
    const job = pending.current;
    if (!job) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => {
        if (pending.current !== job || built.current.deps !== job.deps) return;
        pending.current = null;
        keep(job.items, job.make());
        whole_built();
      }, 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [sections]);
  return useMemo(
    () => ({ sections, settled, filter, space, projects: choices.projects, count: items.length, items, query }),
    [sections, settled, filter, space, choices.projects, items, query],
  );
};

// the project filter's dots stay this long after its entry changes, so a keyboard step shows where it landed
const DOTS_AFTER_CHANGE_MS = 1200;
// from this many projects the filter is a menu: stepping through them one by one gets slow
const FILTER_MENU_FROM = 5;

const Dots = ({ count, active, shown }: { count: number; active: number; shown?: boolean }) => {
  const { from, to } = dots_window(count, active);
  if (count < 2) return null;
  return (
    <span className={`dots${shown ? " shown" : ""}`} aria-hidden>
      {Array.from({ length: to - from }, (_, k) => (
        <span key={from + k} className={from + k === active ? "dot active" : "dot"} />
      ))}
    </span>
  );
};

const SpaceSwitcher = () => {
  const space = use_space();
  const order = useStore(SPACES);
  const projects = useStore(CHOICES).projects;
  const list = space_list(order, projects);
  const entries: (string | null)[] = [null, ...list];
  return (
    <button
      type="button"
      className="space-switcher with-dots"
      title="Switch space"
      onClick={() => (list.length > 0 ? setSpace(entries[(entries.indexOf(space) + 1) % entries.length]) : openSettingsOn("spaces", true))}
    >
      {space ?? "All Spaces"}
      <Dots count={entries.length} active={entries.indexOf(space)} />
    </button>
  );
};

const ProjectFilter = () => {
  const space = use_space();
  const projects = space_projects(useStore(CHOICES).projects, space);
  const filter = useStore(PROJECT_FILTER);
  const entries: (string | null)[] = [null, ...projects.map((p) => p.path)];
  const label = filter === null ? "All Projects" : project_name(filter, projects);
  const [recent, set_recent] = useState(false);
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    set_recent(true);
    const t = setTimeout(() => set_recent(false), DOTS_AFTER_CHANGE_MS);
    return () => clearTimeout(t);
  }, [filter]);
  const title = entries.length >= 2 ? hint_text(["filter.prev", "filter.next"]) : undefined;
  const dots = <Dots count={entries.length} active={entries.indexOf(filter)} shown={recent} />;
  if (projects.length >= FILTER_MENU_FROM)
    return (
      <DropdownMenu.Root>
        <DropdownMenu.Trigger asChild>
          <button type="button" className="project-filter with-dots" aria-label={`Project filter: ${label}`} title={title}>
            {label}
            {dots}
          </button>
        </DropdownMenu.Trigger>
        <DropdownMenu.Portal>
          <DropdownMenu.Content className="menu" align="start">
            <DropdownMenu.RadioGroup value={filter ?? ""} onValueChange={(v) => setProjectFilter(v === "" ? null : v)}>
              <DropdownMenu.RadioItem className="menu-item" value="">
                All Projects
              </DropdownMenu.RadioItem>
              {projects.map((p) => (
                <DropdownMenu.RadioItem key={p.path} className="menu-item" value={p.path} title={p.path}>
                  {p.name}
                </DropdownMenu.RadioItem>
              ))}
            </DropdownMenu.RadioGroup>
          </DropdownMenu.Content>
        </DropdownMenu.Portal>
      </DropdownMenu.Root>
    );
  return (
    <button
      type="button"
      className="project-filter with-dots"
      aria-label={`Project filter: ${label}`}
      title={title}
      onClick={() => setProjectFilter(entries[(entries.indexOf(filter) + 1) % entries.length])}
    >
      {label}
      {dots}
    </button>
  );
};

/** What the keyboard can do here, under the list. */
const HintsFooter = ({ rows, paging, selected, groups, settled }: { rows: number; paging: boolean; selected: boolean; groups: boolean; settled: boolean }) => {
  // written by the split groups when one is made: read afresh each time
  const learned = read_pref<boolean>("qel.splitLearned", false);
  if (rows <= 1 || paging) return null;
  return (
    <div className="sidebar-hints">
      {selected ? (
        <span>
          Switch tasks <ShortcutHint ids={["session.prev", "session.next"]} />
        </span>
      ) : (
        <span>
          Jump to task <ShortcutHint ids={["session.next"]} />
        </span>
      )}
      {groups && (
        <span>
          Switch groups <ShortcutHint ids={["group.prev", "group.next"]} />
        </span>
      )}
      {selected && !settled && !learned && <span>Drag a task onto the chat to open in split view</span>}
    </div>
  );
};

export const Sidebar = ({ onToggle, width = SIDEBAR_MIN_PX }: { onToggle: () => void; width?: number }) => {
  const [search, set_search] = useState("");
  const [searching, set_searching] = useState(false);
  const [search_focus, set_search_focus] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  // `query`: what the list shows the search of, a frame behind the field in a long list
  const { sections, settled, filter, space, projects, count, items, query } = use_sections(search);
  const marks = useStore(PR_MARKS);
  // the repositories of the active list's rows are watched for pull requests
  const repos = useMemo(() => (settled ? [] : [...new Set(items.map((i) => i.projectPath))].sort()), [items, settled]);
  const repo_key = repos.join("\u0000");
  useEffect(() => {
    watch_repos(repos);
    let live = true;
    void first_frame_drawn.then(() => {
      if (live) refresh_marks(repos, false);
    });
    const timer = setInterval(() => poll_open_marks(repos), POLL_MS);
    let focused = FOCUS.get();
    const off = FOCUS.subscribe(() => {
      const now = FOCUS.get();
      if (now && !focused) marks_on_focus(repos);
      focused = now;
    });
    return () => {
      live = false;
      clearInterval(timer);
      off();
    };
    // the set of repositories, not the array's identity
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [repo_key]);
  useEffect(() => {
    if (!settled) announce_ready(items);
  }, [marks, items, settled]);
  const selected = useStore(SESSION).selectedSessionId;
  const state = useStore(SESSION);
  const issues_open = useStore(LAYOUT).issuesOpen;
  const list = useRef<HTMLDivElement>(null);
  const [view, set_view] = useState({ top: 0, height: 800 });
  const [page, set_page] = useState(SETTLED_PAGE);
  const [menu_for, set_menu_for] = useState<string | null>(null);
  const menu_item = menu_for ? (state.sessionIndexItems.find((i) => i.sessionId === menu_for) ?? null) : null;

  SEARCH_RESET.current = () => {
    set_search("");
    set_searching(false);
  };

  const limited = useMemo(() => {
    if (!settled) return sections;
    let left = page;
    return sections.map((s) => {
      const rows = s.rows.slice(0, Math.max(0, left));
      left -= rows.length;
      return { ...s, rows };
    }).filter((s) => s.rows.length > 0);
  }, [sections, settled, page]);
  // laid out once per list of sections: a cleared search finds the whole list's again
  const laid = useRef(new WeakMap<readonly Section[], { filter: string | null; projects: unknown; out: ReturnType<typeof layout> }>());
  const { entries, height } = useMemo(() => {
    const had = laid.current.get(limited);
    if (had && had.filter === filter && had.projects === projects) return had.out;
    const out = layout(limited, filter, projects);
    laid.current.set(limited, { filter, projects, out });
    return out;
  }, [limited, filter, projects]);

  const row_count = useMemo(() => sections.reduce((n, s) => n + s.rows.length, 0), [sections]);
  const has_groups = sections.some((s) => s.kind === "group");

  // paging and scroll reset when what is listed changes
  useEffect(() => {
    set_page(SETTLED_PAGE);
    list.current?.scrollTo({ top: 0 });
  }, [settled, query, filter, space]);

  // a selected settled row beyond the drawn ones: draw up to it
  useEffect(() => {
    if (!settled || !selected) return;
    const at = sections.flatMap((s) => s.rows).findIndex((r) => r.item.sessionId === selected);
    if (at >= page) set_page(Math.ceil((at + 1) / SETTLED_PAGE) * SETTLED_PAGE);
  }, [settled, selected, sections, page]);

  const paging = useRef({ settled, count });
  paging.current = { settled, count };
  const measure = useCallback(() => {
    const el = list.current;
    if (!el) return;
    set_view((v) => (v.top === el.scrollTop && v.height === el.clientHeight ? v : { top: el.scrollTop, height: el.clientHeight }));
    const { settled: on, count: total } = paging.current;
    if (on && el.scrollHeight - el.scrollTop - el.clientHeight < SETTLED_MORE_PX) set_page((p) => (p < total ? p + SETTLED_PAGE : p));
  }, []);
  useLayoutEffect(() => {
    measure();
    const el = list.current;
    if (!el) return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [measure, entries.length === 0]);
  // more settled rows drawn: the end may still be in view
  useLayoutEffect(measure, [measure, height]);

  // the selected row is scrolled into view
  useEffect(() => {
    const el = list.current;
    const entry = entries.find((e) => e.kind === "row" && e.row.item.sessionId === selected);
    if (!el || !entry) return;
    if (entry.top < el.scrollTop) el.scrollTop = entry.top;
    else if (entry.top + entry.height > el.scrollTop + el.clientHeight) el.scrollTop = entry.top + entry.height - el.clientHeight;
  }, [selected, entries]);

  // the keyboard steps read the sections as drawn now
  DRAWN.current = sections;
  // the search shortcut: at once when shown, else as soon as the sidebar is back
  useEffect(() => {
    const open = () => {
      SEARCH_WANTED.current = false;
      set_searching(true);
      requestAnimationFrame(() => field.current?.select());
    };
    SEARCH_OPEN.current = open;
    if (SEARCH_WANTED.current) open();
    return () => {
      if (SEARCH_OPEN.current === open) SEARCH_OPEN.current = null;
    };
  }, []);

  const shown = entries_in_view(entries, view.top, view.height);

  return (
    <nav className="sidebar" aria-label="Sessions" style={{ width }}>
      <div className="sidebar-title" data-drag-region>
        <SpaceSwitcher />
        <span className="header-fill" />
        <button type="button" className="icon-button" title={`Settings (${hint_text(["settings"])})`} aria-label="Settings" onClick={() => setSettingsOpen(true)}>
          <Settings size={14} aria-hidden />
        </button>
        <button type="button" className="icon-button" title={`Toggle Sidebar (${hint_text(["sidebar.toggle"])})`} aria-label="Toggle Sidebar" onClick={onToggle}>
          <PanelLeft size={14} aria-hidden />
        </button>
      </div>
      <button type="button" className="new-task" onClick={start_new_task} title={hint_text(["session.new"])}>
        New Task
        <ShortcutHint ids={["session.new"]} />
      </button>
      <button type="button" className={`issues-button${issues_open ? " active" : ""}`} aria-pressed={issues_open} onClick={() => setIssuesOpen(true)} title={hint_text(["issues.open"])}>
        Issues
        <ShortcutHint ids={["issues.open"]} />
      </button>
      {searching ? (
        <span className="search-field">
          <input
            ref={field}
            className="search"
            placeholder="Search"
            aria-label="Search tasks"
            value={search}
            onChange={(e) => set_search(e.target.value)}
            onFocus={() => set_search_focus(true)}
            onKeyDown={(e) => {
              if (e.key === "Escape") {
                set_search("");
                set_searching(false);
              }
            }}
            onBlur={() => {
              set_search_focus(false);
              if (search === "") set_searching(false);
            }}
          />
          {search_focus && search !== "" && (
            <kbd className="search-esc" aria-hidden>
              Esc
            </kbd>
          )}
        </span>
      ) : (
        <button type="button" className="search-button" title={hint_text(["search"])} onClick={() => {
          set_searching(true);
          requestAnimationFrame(() => field.current?.focus());
        }}>
          <Search size={12} aria-hidden /> Search
          <ShortcutHint ids={["search"]} />
        </button>
      )}
      <div className="filter-line">
        <ProjectFilter />
        <button
          type="button"
          className="settled-toggle"
          title={settled ? "Show active" : "Show settled"}
          aria-label={settled ? "Show active" : "Show settled"}
          onClick={() => showSettled(!settled)}
        >
          {settled ? "Show active" : "Show settled"}
        </button>
      </div>
      <ContextMenu.Root onOpenChange={(o) => !o && set_menu_for(null)}>
      <ContextMenu.Trigger asChild>
      <div
        className="session-list"
        ref={list}
        onScroll={measure}
        role="list"
        onContextMenu={(e) => {
          const id = (e.target as HTMLElement).closest<HTMLElement>("[data-session]")?.dataset.session ?? null;
          // the menu opens only on a row
          if (id === null) e.preventDefault();
          set_menu_for(id);
        }}
      >
        {entries.length === 0 ? (
          // before the first list (50,000 sessions take a second) nothing says there are none
          <div className="empty-list">{state.listLoaded ? empty_text(query, filter, space, settled) : "Loading tasks…"}</div>
        ) : (
          <div style={{ height, position: "relative" }}>
            {shown.map((e) =>
              e.kind === "heading" ? (
                <div key={e.key} className="section-heading" style={{ top: e.top, height: e.height }}>
                  {e.projectPath ? (
                    <button
                      type="button"
                      aria-label={`New task in ${e.text}`}
                      onClick={() => {
                        handleSelectProject(e.projectPath);
                        start_new_task();
                      }}
                    >
                      {e.text}
                    </button>
                  ) : (
                    <span>{e.text}</span>
                  )}
                </div>
              ) : (
                <div key={e.key} className="entry" role="listitem" style={{ top: e.top, height: e.height }}>
                  <RowView
                    row={e.row}
                    selected={e.row.item.sessionId === selected}
                    settled={settled}
                    busy={(state.statusBySession[e.row.item.sessionId] ?? e.row.item.status) === "in_progress"}
                    status={state.statusBySession[e.row.item.sessionId] ?? e.row.item.status}
                    mark={mark_of(marks, e.row.item)}
                  />
                </div>
              ),
            )}
          </div>
        )}
      </div>
      </ContextMenu.Trigger>
      <ContextMenu.Portal>{menu_item && <RowMenu item={menu_item} busy={is_busy(state, menu_item.sessionId)} status={state.statusBySession[menu_item.sessionId] ?? menu_item.status} />}</ContextMenu.Portal>
      </ContextMenu.Root>
      <HintsFooter rows={row_count} paging={settled && row_count > page} selected={selected !== null} groups={!settled && has_groups} settled={settled} />
      <UpdateWidget />
    </nav>
  );
};
