// Spaces (a name carried by projects) and the project filter, kept as
// preferences, with the session remembered per filter.
import type { Project } from "../core/choices-state";
import { CHOICES, handleSelectProject } from "../core/choices-state";
import type { SessionIndexItem } from "../core/events";
import { handleNewSession, handleSelectSessionIndexItem, SESSION } from "../core/session";
import { create_store, read_pref, write_pref } from "../core/store";
import { NOTICES } from "./notices";
import { setIssuesOpen, setSettingsOpen } from "./layout-state";
import { GROUPS } from "./groups";
import { without_listed_children } from "./sections";
import { invoke } from "../core/commands";

const persisted = <T>(key: string, fallback: T) => {
  const store = create_store<T>(read_pref<T>(key, fallback));
  store.subscribe(() => write_pref(key, store.get()));
  return store;
};

export const SPACES = persisted<readonly string[]>("qel.spaces", []);
const STORED_SPACE = persisted<string | null>("qel.space", null);
export const PROJECT_FILTER = persisted<string | null>("qel.projectFilter", null);

/** The user's order, then every other space a project names, by locale. */
export const space_list = (order: readonly string[], projects: readonly Project[]): string[] => {
  const own = [...new Set(Array.isArray(order) ? order.filter((s) => typeof s === "string") : [])];
  const others = [...new Set(projects.map((p) => p.space).filter((s): s is string => typeof s === "string" && !own.includes(s)))].sort((a, b) =>
    a.localeCompare(b),
  );
  return [...own, ...others];
};

/** The current space; one no longer in the list reads as All Spaces (null). */
export const current_space = (stored: string | null, order: readonly string[], projects: readonly Project[]) =>
  stored !== null && space_list(order, projects).includes(stored) ? stored : null;

/** A store-like view of the current space, read afresh each time. */
export const SPACE = {
  get: () => current_space(STORED_SPACE.get(), SPACES.get(), CHOICES.get().projects),
  subscribe: (fn: () => void) => {
    const a = STORED_SPACE.subscribe(fn);
    const b = SPACES.subscribe(fn);
    const c = CHOICES.subscribe(fn);
    return () => {
      a();
      b();
      c();
    };
  },
};

export const space_projects = (projects: readonly Project[], space: string | null) => (space === null ? [...projects] : projects.filter((p) => p.space === space));

/** Whether a session's project is in the space; an unknown project is not, except in All Spaces. */
export const visible_in_space = (projectPath: string | undefined, projects: readonly Project[], space: string | null) =>
  space === null || (projectPath !== undefined && projects.some((p) => p.space === space && p.path === projectPath));

export const session_in_space = (sessionId: string) => {
  const s = SESSION.get();
  const item = s.sessionIndexItems.find((i) => i.sessionId === sessionId) ?? s.sessions.find((x) => x.sessionId === sessionId);
  return visible_in_space(item?.projectPath, CHOICES.get().projects, SPACE.get());
};

// the session selected when a filter was left, per filter ("" for All Projects)
const remembered = new Map<string, string>();
export const forget_remembered = (sessionId: string) => {
  for (const [k, v] of remembered) if (v === sessionId) remembered.delete(k);
};

export const setProjectFilter = (next: string | null, options: { select: boolean } = { select: true }) => {
  const old = PROJECT_FILTER.get();
  if (old === next) return;
  const selected = SESSION.get().selectedSessionId;
  if (selected) remembered.set(old ?? "", selected);
  PROJECT_FILTER.set(next);
  if (!options.select) return;
  setIssuesOpen(false);
  setSettingsOpen(false);
  if (next !== null) handleSelectProject(next);
  const back = remembered.get(next ?? "");
  const item = back ? SESSION.get().sessionIndexItems.find((i) => i.sessionId === back) : undefined;
  if (item && (next === null || item.projectPath === next)) void handleSelectSessionIndexItem(item.sessionId);
  else handleNewSession();
};

export const setSpace = (next: string | null) => {
  const selected = SESSION.get().selectedSessionId;
  if (selected) remembered.set(PROJECT_FILTER.get() ?? "", selected);
  STORED_SPACE.set(next);
  PROJECT_FILTER.set(null);
  const projects = CHOICES.get().projects;
  const items = SESSION.get().sessionIndexItems;
  NOTICES.set((list) =>
    list.filter((n) => {
      const project = items.find((i) => i.sessionId === n.sessionId)?.projectPath;
      return visible_in_space(project, projects, next);
    }),
  );
};

/**
 * The composer and the selection follow the space: a composer project outside
 * it gives way to the space's first project (or none), and a selected session
 * whose project the space does not show gives way to a new task. Run whenever
 * the space, the project list or the selection changes.
 */
export const keep_to_space = () => {
  const space = SPACE.get();
  if (space === null) return;
  const { projects, projectPath } = CHOICES.get();
  const mine = space_projects(projects, space);
  const s = SESSION.get();
  const selected = s.selectedSessionId;
  const item = selected ? (s.sessionIndexItems.find((i) => i.sessionId === selected) ?? s.sessions.find((x) => x.sessionId === selected)) : undefined;
  // a session still loading has no project to judge by yet
  if (item && !visible_in_space(item.projectPath, projects, space)) handleNewSession();
  if (projectPath !== null && !mine.some((p) => p.path === projectPath)) handleSelectProject(mine[0]?.path ?? null);
};

let guarding = false;
/** Starts keep_to_space once the first project list is in: before it, every session would read as outside. */
export const start_space_guard = (first_projects: Promise<void>) => {
  if (guarding) return;
  guarding = true;
  void first_projects.then(() => {
    let last: unknown[] = [];
    const check = () => {
      const s = SESSION.get();
      const now = [SPACE.get(), CHOICES.get().projects, CHOICES.get().projectPath, s.selectedSessionId, s.sessionIndexItems];
      if (now.every((v, k) => v === last[k])) return;
      last = now;
      keep_to_space();
    };
    SESSION.subscribe(check);
    SPACE.subscribe(check);
    check();
  });
};

/** Items of the space and filter, without hidden children whose parent is listed. */
export const listed_items = (items: readonly SessionIndexItem[], projects: readonly Project[], space: string | null, filter: string | null): readonly SessionIndexItem[] => {
  const shown = space === null && filter === null ? items : items.filter((i) => visible_in_space(i.projectPath, projects, space) && (filter === null || i.projectPath === filter));
  return without_listed_children(shown);
};

/** Items of the space and filter, without hidden children whose parent is listed, then searched. */
export const visible_items = (
  items: readonly SessionIndexItem[],
  projects: readonly Project[],
  space: string | null,
  filter: string | null,
  search: string,
): readonly SessionIndexItem[] => {
  const listed = listed_items(items, projects, space, filter);
  const q = search.trim().toLowerCase();
  return q === "" ? listed : listed.filter((i) => i.title.toLowerCase().includes(q));
};

/**
 * The title search as the sidebar types it, one key at a time. With 20,000
 * sessions a fresh filter plus the sections built from it took over 100 ms
 * per key; so each list's lower-case titles are made once, a longer query
 * filters the last result instead of the whole list, and a result holding
 * the same items as the last one is the last one (nothing downstream redraws).
 */
export const create_title_search = () => {
  let list: readonly SessionIndexItem[] | null = null;
  // made by prepare() when the page is idle, else with the first key typed:
  // with 50,000 sessions making them took the first key past 100 ms
  let keys: string[] | null = null;
  // the last query and the positions in the list it kept (null: all of them)
  let last: { q: string; kept: number[] | null; result: readonly SessionIndexItem[] } = { q: "", kept: null, result: [] };
  const take = (listed: readonly SessionIndexItem[]) => {
    if (listed === list) return;
    list = listed;
    keys = null;
    last = { q: "", kept: null, result: listed };
  };
  const search = (listed: readonly SessionIndexItem[], search: string): readonly SessionIndexItem[] => {
    take(listed);
    const q = search.trim().toLowerCase();
    if (q === "") {
      if (last.kept !== null) last = { q: "", kept: null, result: listed };
      return last.result;
    }
    const titles = (keys ??= listed.map((i) => i.title.toLowerCase()));
    let kept: number[] = [];
    if (q.includes(last.q) && last.kept !== null) kept = last.kept.filter((k) => titles[k].includes(q));
    else for (let k = 0; k < titles.length; k++) if (titles[k].includes(q)) kept.push(k);
    // kept in list order: as long as all of them is all of them
    const same = last.kept === null ? kept.length === listed.length : kept.length === last.kept.length && kept.every((k, n) => k === last.kept![n]);
    if (!same) last = { q, kept, result: kept.map((k) => listed[k]) };
    else last = { ...last, q };
    return last.result;
  };
  /** Makes the list's lower-case titles ahead of the first key. */
  const prepare = (listed: readonly SessionIndexItem[]) => {
    take(listed);
    keys ??= listed.map((i) => i.title.toLowerCase());
  };
  return Object.assign(search, { prepare });
};

// Creating, renaming, removing and moving spaces, and a project's space and
// place in the list; the settings page drives them.
const take_projects = (projects: readonly Project[]) => CHOICES.set((c) => ({ ...c, projects }));

/** Adds a name at the end of the user's order; a name no project carried before counts as a new space. */
export const createSpace = (name: string) => {
  const trimmed = name.trim();
  if (trimmed === "") return;
  const known = space_list(SPACES.get(), CHOICES.get().projects).includes(trimmed);
  if (!SPACES.get().includes(trimmed)) SPACES.set([...SPACES.get(), trimmed]);
  if (!known) invoke("track_feature", { feature: "space_created" }).catch(() => {});
};

export const renameSpace = async (from: string, to: string): Promise<boolean> => {
  const name = to.trim();
  if (name === "" || name === from) return false;
  const projects = await invoke("retag_space", { from, to: name }).catch(() => null);
  if (!projects) return false;
  take_projects(projects);
  SPACES.set([...new Set(SPACES.get().map((s) => (s === from ? name : s)))]);
  GROUPS.set((gs) => gs.map((g) => (g.space === from ? { ...g, space: name } : g)));
  if (STORED_SPACE.get() === from) STORED_SPACE.set(name);
  return true;
};

export const removeSpace = async (name: string): Promise<boolean> => {
  const projects = await invoke("retag_space", { from: name, to: null }).catch(() => null);
  if (!projects) return false;
  const was_current = STORED_SPACE.get() === name;
  take_projects(projects);
  SPACES.set(SPACES.get().filter((s) => s !== name));
  GROUPS.set((gs) => gs.map((g) => (g.space === name ? { ...g, space: null } : g)));
  if (was_current) setSpace(null);
  return true;
};

/** Moves a space by `delta` places in the user's order; nothing when it would leave the list. */
export const moveSpace = (name: string, delta: number) => {
  const order = [...SPACES.get()];
  const at = order.indexOf(name);
  const to = at + delta;
  if (at === -1 || to < 0 || to >= order.length) return;
  order.splice(to, 0, ...order.splice(at, 1));
  SPACES.set(order);
};

export const setProjectSpace = async (path: string, space: string | null) => {
  const projects = await invoke("set_project_space", { path, space }).catch(() => null);
  if (projects) take_projects(projects);
};

export const moveProject = async (path: string, delta: number) => {
  const projects = await invoke("move_project", { path, delta }).catch(() => null);
  if (projects) take_projects(projects);
};
