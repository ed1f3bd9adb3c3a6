// Page-wide issue caches (lists by query, details by identifier, one
// generation number), the hooks the issue views and the composer read them
// through, optimistic updates, and the tracker connections.
import { useEffect, useRef, useState } from "react";
import { invoke } from "../core/commands";
import { create_store, read_pref, useStore, write_pref } from "../core/store";
import { raise_notice } from "../shell/notices";
import {
  apply_change,
  change_in_list,
  issue_error,
  query_key,
  start_query,
  tracker_message,
  tracker_of,
  type IntegrationsView,
  type Issue,
  type IssueChange,
  type IssueDetail,
  type IssueError,
  type IssueFilters,
  type IssueQuery,
  type IssueRef,
  type Tracker,
} from "./issue-rules";

// lists and details are reused this long before they are asked again
export const FRESH_MS = 60_000;
// held to bound memory: each list holds up to LIST_LIMIT issues
export const MAX_LISTS = 12;
export const MAX_DETAILS = 24;
export const LIST_LIMIT = 100;
// a text search waits for typing to pause
export const SEARCH_DELAY_MS = 300;

type Entry<T> = { value: T; at: number };
const LISTS = new Map<string, Entry<readonly Issue[]> & { settled: boolean }>();
const DETAILS = new Map<string, Entry<IssueDetail>>();
/** Raised on every cache clear and optimistic change: views re-read the caches. */
export const GENERATION = create_store(0);
const bump = () => GENERATION.set((g) => g + 1);

const fresh = (e: { at: number } | undefined) => e !== undefined && Date.now() - e.at < FRESH_MS;
const put_bounded = <T>(map: Map<string, T>, key: string, value: T, max: number) => {
  map.delete(key);
  map.set(key, value);
  while (map.size > max) map.delete(map.keys().next().value as string);
};

export const clearIssueCaches = () => {
  LISTS.clear();
  DETAILS.clear();
  bump();
};

/** An issue some cached list holds, by identifier. */
export const find_cached_issue = (identifier: string): Issue | null => {
  for (const e of LISTS.values()) {
    const hit = e.value.find((i) => i.identifier === identifier);
    if (hit) return hit;
  }
  return null;
};

export const cached_list = (q: IssueQuery) => LISTS.get(query_key(q));
export const store_list = (q: IssueQuery, issues: readonly Issue[]) =>
  put_bounded(LISTS, query_key(q), { value: issues, at: Date.now(), settled: q.settled }, MAX_LISTS);

// ---- preferences

const TRACKER_KEY = "qel.issueTracker";
const REPO_KEY = "qel.issueRepo";
const read_tracker = (): Tracker => (read_pref<unknown>(TRACKER_KEY, "linear") === "github" ? "github" : "linear");
export const TRACKER = create_store<Tracker>(read_tracker());
export const setTracker = (t: Tracker) => {
  write_pref(TRACKER_KEY, t);
  TRACKER.set(t);
};
export const read_repo = (): string | null => read_pref<string | null>(REPO_KEY, null) || null;
export const write_repo = (repo: string | null) => write_pref(REPO_KEY, repo);

// ---- lists

export type ListState = Readonly<{ issues: readonly Issue[]; loading: boolean; unavailable: IssueError | null; loaded: boolean }>;

export const useIssueList = (query: IssueQuery, enabled: boolean, refreshCount: number): ListState => {
  const generation = useStore(GENERATION);
  const key = query_key(query);
  const [state, set_state] = useState<ListState>(() => {
    const c = LISTS.get(key);
    return { issues: c?.value ?? [], loading: false, unavailable: null, loaded: c !== undefined };
  });
  // the tracker changed: show that query's cached list (or nothing) at once
  const tracker = useRef(query.tracker);
  if (tracker.current !== query.tracker) {
    tracker.current = query.tracker;
    const c = LISTS.get(key);
    set_state({ issues: c?.value ?? [], loading: false, unavailable: null, loaded: c !== undefined });
  }
  useEffect(() => {
    if (!enabled) return;
    const c = LISTS.get(key);
    if (c) set_state((s) => ({ ...s, issues: c.value, unavailable: null, loaded: true }));
    if (fresh(c)) return;
    let live = true;
    const started = GENERATION.get();
    const run = () => {
      set_state((s) => ({ ...s, loading: true }));
      invoke("list_issues", { query, limit: LIST_LIMIT })
        .then((issues) => {
          if (!live) return;
          if (GENERATION.get() === started) store_list(query, issues);
          set_state({ issues, loading: false, unavailable: null, loaded: true });
        })
        .catch((error: unknown) => {
          if (live) set_state((s) => ({ ...s, loading: false, unavailable: issue_error(error), loaded: true }));
        });
    };
    if (!query.text) {
      run();
      return () => {
        live = false;
      };
    }
    const timer = setTimeout(run, SEARCH_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
    // the key stands for the query
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, enabled, refreshCount, generation]);
  return state;
};

export const useIssues = (enabled: boolean, tracker: Tracker) => {
  const [query, set_query_state] = useState<IssueQuery>(() => start_query(tracker, read_repo()));
  const [filters, set_filters] = useState<{ for: string; value: IssueFilters } | null>(null);
  const [refreshCount, set_refresh] = useState(0);
  const [settled_wanted, set_settled_wanted] = useState(false);
  if (query.tracker !== tracker) {
    set_query_state(start_query(tracker, read_repo()));
    set_filters(null);
    set_settled_wanted(false);
  }
  // GitHub lists one repository's issues: until one is chosen there is
  // nothing to ask, and the back end would refuse with "Pick a repository"
  const list = useIssueList(query, enabled && !(tracker === "github" && !query.teamId), refreshCount);
  const settled_query = { ...query, settled: true };
  const settled = useIssueList(settled_query, enabled && tracker === "linear" && settled_wanted, refreshCount);
  const repo = tracker === "github" ? query.teamId : null;
  const filters_for = `${tracker}\u0000${repo ?? ""}`;
  useEffect(() => {
    if (!enabled || filters?.for === filters_for) return;
    let live = true;
    invoke("list_issue_filters", { tracker, repo })
      .then((value) => live && set_filters({ for: filters_for, value }))
      // the filters are a convenience: without them the list still works
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [enabled, filters_for, filters?.for, tracker, repo]);
  const setQuery = (q: IssueQuery) => {
    if (q.tracker === "github") write_repo(q.teamId);
    set_query_state(q);
  };
  return {
    ...list,
    filters: filters?.for === filters_for ? filters.value : null,
    query,
    setQuery,
    settled: { issues: settled.issues, loading: settled.loading, loaded: settled.loaded && settled_wanted, request: () => set_settled_wanted(true) },
    refresh: () => {
      clearIssueCaches();
      set_filters(null);
      set_refresh((n) => n + 1);
    },
  };
};

// ---- details

const kept_details = (was: Readonly<Record<string, IssueDetail>>, now: Readonly<Record<string, IssueDetail>>) => {
  const keys = Object.keys(now);
  return keys.length === Object.keys(was).length && keys.every((k) => was[k] === now[k]) ? was : now;
};

type DetailRequest = Pick<IssueRef, "identifier" | "id">;

export const useIssueDetails = (issues: readonly DetailRequest[], enabled: boolean) => {
  const generation = useStore(GENERATION);
  const key = issues.map((i) => i.identifier).join(",");
  const read = () => Object.fromEntries(issues.flatMap((i) => (DETAILS.has(i.identifier) ? [[i.identifier, DETAILS.get(i.identifier)!.value]] : [])));
  const [details, set_details] = useState<Readonly<Record<string, IssueDetail>>>(read);
  // the same details keep their object: a new empty one on every mount drew
  // the whole window again before its first frame (the panel's hook is the App's)
  const reread = () => set_details((was) => kept_details(was, read()));
  const [loading, set_loading] = useState(false);
  const [unavailable, set_unavailable] = useState<IssueError | null>(null);
  useEffect(() => {
    reread();
    if (!enabled) return;
    const wanted = issues.filter((i) => !fresh(DETAILS.get(i.identifier)));
    if (wanted.length === 0) return;
    let live = true;
    const started = GENERATION.get();
    const had_any = issues.some((i) => DETAILS.has(i.identifier));
    set_loading(true);
    void Promise.all(
      wanted.map((i) =>
        invoke("get_issue", { identifier: i.identifier, id: i.id !== i.identifier ? i.id : null })
          .then((detail) => {
            if (GENERATION.get() === started) put_bounded(DETAILS, i.identifier, { value: detail, at: Date.now() }, MAX_DETAILS);
            return true;
          })
          .catch((error: unknown) => {
            if (live) set_unavailable(issue_error(error));
            return false;
          }),
      ),
    ).then((ok) => {
      if (!live) return;
      set_loading(false);
      reread();
      if (ok.some(Boolean) || had_any) set_unavailable(null);
    });
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, enabled, generation]);
  return { details, loading, unavailable, refresh: () => refreshIssueDetails(issues.map((i) => i.identifier)) };
};

/** Drops the cached details of these issues; every view showing them asks again. */
export const refreshIssueDetails = (identifiers: readonly string[]) => {
  for (const id of identifiers) DETAILS.delete(id);
  bump();
};

// The issues page's list refresh, held here so the panel-refresh shortcut can reach it.
let list_refresh: (() => void) | null = null;
export const set_issue_list_refresh = (fn: () => void) => {
  list_refresh = fn;
  return () => {
    if (list_refresh === fn) list_refresh = null;
  };
};

/** The issues page's refresh: the picked issue's details, or the list when none is picked. */
export const refreshIssuesView = (picked: string | null) => (picked !== null ? refreshIssueDetails([picked]) : list_refresh?.());

// ---- optimistic updates

const in_flight = new Map<string, number>();
const chains = new Map<string, Promise<void>>();

export const updateIssue = (issue: Issue, change: IssueChange): Promise<void> => {
  in_flight.set(issue.id, (in_flight.get(issue.id) ?? 0) + 1);
  const lists_before = new Map([...LISTS].map(([k, v]) => [k, v]));
  const details_before = new Map([...DETAILS].map(([k, v]) => [k, v]));
  for (const [k, e] of DETAILS) if (e.value.id === issue.id) DETAILS.set(k, { value: apply_change(e.value, change), at: Date.now() });
  for (const [k, e] of LISTS) {
    const next = change_in_list(e.value, e.settled, issue.id, change);
    if (next) LISTS.set(k, { ...e, value: next });
  }
  bump();
  const run = async () => {
    try {
      const detail = await invoke("update_issue", {
        identifier: issue.identifier,
        id: issue.id,
        stateId: "state" in change ? change.state.id : null,
        priority: "priority" in change ? change.priority : null,
      });
      // a later update of this issue is waiting: its answer is the one that counts
      if ((in_flight.get(issue.id) ?? 0) > 1) return;
      LISTS.clear();
      DETAILS.clear();
      put_bounded(DETAILS, detail.identifier, { value: detail, at: Date.now() }, MAX_DETAILS);
      bump();
    } catch (error) {
      if ((in_flight.get(issue.id) ?? 0) > 1) return;
      LISTS.clear();
      DETAILS.clear();
      for (const [k, v] of lists_before) LISTS.set(k, { ...v, at: 0 });
      for (const [k, v] of details_before) DETAILS.set(k, { ...v, at: 0 });
      bump();
      raise_notice({
        sessionId: issue.identifier,
        kind: "issue-failed",
        label: "Could not update",
        subject: issue.identifier,
        detail: tracker_message(tracker_of(issue.identifier), issue_error(error)),
      });
    } finally {
      in_flight.set(issue.id, (in_flight.get(issue.id) ?? 1) - 1);
    }
  };
  const next = (chains.get(issue.id) ?? Promise.resolve()).then(run);
  chains.set(issue.id, next);
  return next;
};

// ---- integrations

export const INTEGRATIONS = create_store<IntegrationsView | null>(null);
const INTEGRATION_STATE = create_store<{ busy: boolean; error: string | null }>({ busy: false, error: null });
// why the connections could not be read (a linked or odd credentials file): shown where the connection would be
const INTEGRATIONS_ERROR = create_store<string | null>(null);
let integrations_asked = false;

const load_integrations = () =>
  invoke("get_integrations", {})
    .then((v) => {
      INTEGRATIONS.set(v);
      INTEGRATIONS_ERROR.set(null);
    })
    .catch((error) => {
      console.error("[integrations]", error);
      const text = issue_error(error);
      INTEGRATIONS_ERROR.set(tracker_message("linear", text));
      // the next view that needs the connections asks again
      integrations_asked = false;
    });

export const connected_of = (v: IntegrationsView | null) => ({ linear: !!v?.linear, github: !!v?.github });

export const useIntegrations = () => {
  const integrations = useStore(INTEGRATIONS);
  const { busy, error } = useStore(INTEGRATION_STATE);
  const loadError = useStore(INTEGRATIONS_ERROR);
  useEffect(() => {
    if (integrations_asked) return;
    integrations_asked = true;
    void load_integrations();
  }, []);
  const act = async (work: () => Promise<IntegrationsView | null>): Promise<boolean> => {
    INTEGRATION_STATE.set({ busy: true, error: null });
    try {
      const v = await work();
      if (v) {
        INTEGRATIONS.set(v);
        INTEGRATIONS_ERROR.set(null);
      }
      clearIssueCaches();
      INTEGRATION_STATE.set({ busy: false, error: null });
      return true;
    } catch (e) {
      const text = issue_error(e);
      INTEGRATION_STATE.set({ busy: false, error: text.kind === "other" ? text.detail : tracker_message("linear", text) });
      return false;
    }
  };
  return {
    integrations,
    connected: connected_of(integrations),
    busy,
    error,
    loadError,
    connect: (key: string) => act(() => invoke("connect_linear", { key })),
    disconnect: () => act(() => invoke("disconnect_linear", {})),
    recheckGithub: () =>
      act(async () => {
        await invoke("recheck_gh", {}).catch(() => false);
        return invoke("get_integrations", {});
      }),
  };
};

// ---- the repository of a directory, for GitHub issue search

const REPOS = create_store<Readonly<Record<string, string | null>>>({});
const repo_asked = new Set<string>();
export const useGithubRepo = (cwd: string | null, enabled: boolean): string | null | undefined => {
  const repos = useStore(REPOS);
  useEffect(() => {
    if (!enabled || !cwd || repo_asked.has(cwd)) return;
    repo_asked.add(cwd);
    invoke("github_repo", { cwd })
      .then((r) => REPOS.set((m) => ({ ...m, [cwd]: r })))
      .catch((error) => {
        console.error("[issue search]", error);
        REPOS.set((m) => ({ ...m, [cwd]: null }));
      });
  }, [cwd, enabled]);
  return cwd ? repos[cwd] : null;
};

// ---- the composer's issue search

// the composer's menu shows at most this many issues
export const MENU_ROWS = 25;
// after a first answer, a changed query waits for typing to pause
export const MENU_DELAY_MS = 200;

export const menu_tracker = (stored: Tracker, c: { linear: boolean; github: boolean }): Tracker =>
  c[stored] ? stored : c.linear ? "linear" : c.github ? "github" : stored;

export const menu_query = (tracker: Tracker, text: string, repo: string | null): IssueQuery => ({
  tracker,
  text: text === "" ? null : text,
  scope: tracker === "github" ? "all" : "assigned",
  teamId: tracker === "github" ? repo : null,
  projectId: null,
  label: null,
  settled: false,
});

/** What the cache can show for a query at once: its own list, else the empty query's list filtered. */
export const menu_cached = (q: IssueQuery): readonly Issue[] | null => {
  const own = cached_list(q);
  if (own) return own.value;
  const all = cached_list({ ...q, text: null });
  if (!all || !q.text) return null;
  const t = q.text.toLowerCase();
  return all.value.filter((i) => i.identifier.toLowerCase().includes(t) || i.title.toLowerCase().includes(t));
};

export const useIssueSearch = (cwd: string | null, text: string | null) => {
  const stored = useStore(TRACKER);
  const integrations = useStore(INTEGRATIONS);
  const connected = connected_of(integrations);
  const any = connected.linear || connected.github;
  const tracker = menu_tracker(stored, connected);
  const active = text !== null && any;
  const repo = useGithubRepo(cwd, active && tracker === "github");
  const generation = useStore(GENERATION);
  const answered = useRef(false);
  const [, set_tick] = useState(0);
  const waiting_repo = tracker === "github" && repo === undefined;
  const q = menu_query(tracker, text ?? "", repo ?? null);
  const key = query_key(q);
  useEffect(() => {
    if (!active || waiting_repo || (tracker === "github" && !repo)) return;
    const c = cached_list(q);
    if (fresh(c)) return;
    let live = true;
    const started = GENERATION.get();
    const run = () =>
      invoke("list_issues", { query: q, limit: LIST_LIMIT })
        .then((issues) => {
          answered.current = true;
          if (GENERATION.get() === started) store_list(q, issues);
          if (live) set_tick((n) => n + 1);
        })
        .catch((error) => console.error("[issue search]", error));
    if (!answered.current) {
      void run();
      return () => {
        live = false;
      };
    }
    const timer = setTimeout(run, MENU_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, active, waiting_repo, generation]);
  if (!active) return null;
  const rows = (menu_cached(q) ?? []).slice(0, MENU_ROWS);
  const loading = waiting_repo || (menu_cached(q) === null && !(tracker === "github" && !repo));
  const note =
    tracker === "github" && !waiting_repo && !repo
      ? "No GitHub repository here."
      : q.text
        ? "No issue matches that."
        : tracker === "github"
          ? "No open issues in this repository."
          : "Nothing assigned to you.";
  return { tracker, both: connected.linear && connected.github, rows, loading, note };
};

/** Loads the connections once for views that only read them (the composer). */
export const ensure_integrations = () => {
  if (integrations_asked) return;
  integrations_asked = true;
  void load_integrations();
};
