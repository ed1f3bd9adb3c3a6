// The loading hooks of the changes views: each guards against late answers
// (a sequence number, or a cancelled flag) so only the newest request shows.
import { useCallback, useEffect, useRef, useState } from "react";
import { error_text } from "../core/bridge";
import { invoke, type ChangedFile, type ChangeSet, type Commit, type FileVersions } from "../core/commands";
import { CHANGE_SETS, change_set_key, fetch_delay, LIVE_DEBOUNCE_MS, VERSIONS, versions_key } from "./diff-data";

export type ChangeSetState = Readonly<{ changes: ChangeSet | null; error: string | null; loading: boolean; refresh: () => void }>;

export const useChangeSet = (cwd: string, baseline: string | null, head: string | null, revision: string, enabled: boolean, busy: boolean): ChangeSetState => {
  const key = cwd ? change_set_key(cwd, baseline, head) : null;
  const [changes, set_changes] = useState<ChangeSet | null>(() => (key ? (CHANGE_SETS.get(key) ?? null) : null));
  const [error, set_error] = useState<string | null>(null);
  const [loading, set_loading] = useState(false);
  const seq = useRef(0);
  const in_flight = useRef(false);
  const last_start = useRef<number | null>(null);
  const fetched = useRef<string | null>(null);
  const shown_key = useRef(key);

  if (shown_key.current !== key) {
    shown_key.current = key;
    const cached = key ? CHANGE_SETS.get(key) : undefined;
    const next = cached ?? (changes && changes.base === baseline ? changes : null);
    if (next !== changes) set_changes(next);
    if (error !== null) set_error(null);
    if (loading) set_loading(false);
  }

  const fetch_now = useCallback(() => {
    if (!key || baseline === null) return;
    const mine = ++seq.current;
    last_start.current = Date.now();
    in_flight.current = true;
    set_loading(true);
    invoke("changes_since", { cwd, baseline, head }).then(
      (answer) => {
        if (mine !== seq.current) return;
        in_flight.current = false;
        set_loading(false);
        CHANGE_SETS.set(key, answer);
        set_changes((shown) => (shown && shown.base === answer.base && shown.head === answer.head ? shown : answer));
        set_error(null);
      },
      (e: unknown) => {
        if (mine !== seq.current) return;
        in_flight.current = false;
        set_loading(false);
        set_error(error_text(e));
      },
    );
  }, [cwd, key, baseline, head]);

  useEffect(() => {
    if (!enabled || !key) {
      fetched.current = null;
      return;
    }
    const pair = `${key}\u0001${revision}`;
    if (!CHANGE_SETS.get(key) && !in_flight.current) {
      fetched.current = pair;
      fetch_now();
      return;
    }
    // a snapshot never changes; a pair already fetched needs nothing new
    if (head !== null || fetched.current === pair) return;
    const timer = setTimeout(() => {
      fetched.current = pair;
      fetch_now();
    }, fetch_delay(busy, last_start.current, Date.now()));
    return () => clearTimeout(timer);
  }, [key, revision, enabled, head, busy, fetch_now]);

  return { changes, error, loading, refresh: fetch_now };
};

export const useFileVersions = (cwd: string, base: string | null, head: string | null, file: ChangedFile | null, enabled: boolean) => {
  const key = base && head && file ? versions_key(base, head, file.path) : null;
  const [state, set_state] = useState<{ key: string | null; versions: FileVersions | null; error: string | null }>({ key: null, versions: null, error: null });
  useEffect(() => {
    if (!enabled || !key || !file || !base || !head) return;
    const cached = VERSIONS.get(key);
    if (cached) {
      set_state({ key, versions: cached, error: null });
      return;
    }
    let cancelled = false;
    invoke("file_change", { cwd, base, head, path: file.path, oldPath: file.oldPath ?? null }).then(
      (versions) => {
        VERSIONS.set(key, versions);
        if (!cancelled) set_state({ key, versions, error: null });
      },
      (e: unknown) => !cancelled && set_state({ key, versions: null, error: error_text(e) }),
    );
    return () => {
      cancelled = true;
    };
  }, [cwd, base, head, key, file, enabled]);
  const cached = key ? (VERSIONS.get(key) ?? null) : null;
  return state.key === key ? { versions: state.versions ?? cached, error: state.error } : { versions: cached, error: null };
};

/** First enable for a working directory fetches at once; later changes after 300 ms. */
const useRerun = (cwd: string, revision: string, enabled: boolean, run: () => void) => {
  const seen = useRef<string | null>(null);
  useEffect(() => {
    if (!enabled || !cwd) return;
    if (seen.current !== cwd) {
      seen.current = cwd;
      run();
      return;
    }
    const timer = setTimeout(run, LIVE_DEBOUNCE_MS);
    return () => clearTimeout(timer);
    // run is the hook's own fetch, rebuilt with cwd
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [cwd, revision, enabled]);
};

export const useHeadTree = (cwd: string, revision: string, enabled: boolean) => {
  const [tree, set_tree] = useState<string | null>(null);
  const [settled, set_settled] = useState(false);
  const seq = useRef(0);
  const refresh = useCallback(() => {
    const mine = ++seq.current;
    invoke("head_tree", { cwd }).then(
      (t) => {
        if (mine !== seq.current) return;
        set_tree(t);
        set_settled(true);
      },
      () => {
        if (mine !== seq.current) return;
        set_tree(null);
        set_settled(true);
      },
    );
  }, [cwd]);
  useRerun(cwd, revision, enabled, refresh);
  return { tree, settled, refresh };
};

// One page of the log; a full page means there may be more.
export const LOG_PAGE = 50;

export const useCommitLog = (cwd: string, revision: string, enabled: boolean, command: "log_branch_commits" | "log_commits") => {
  const [commits, set_commits] = useState<readonly Commit[]>([]);
  const [error, set_error] = useState<string | null>(null);
  const [loading, set_loading] = useState(false);
  const [settled, set_settled] = useState(false);
  const [has_more, set_has_more] = useState(false);
  const seq = useRef(0);
  const more_running = useRef(false);
  const held = useRef<readonly Commit[]>([]);
  const cwd_seen = useRef(cwd);
  if (cwd_seen.current !== cwd) {
    cwd_seen.current = cwd;
    held.current = [];
    set_commits([]);
    set_error(null);
    set_loading(false);
    set_settled(false);
    set_has_more(false);
  }
  const refresh = useCallback(() => {
    const mine = ++seq.current;
    set_loading(true);
    invoke(command, { cwd, limit: LOG_PAGE, skip: 0 }).then(
      (page) => {
        if (mine !== seq.current) return;
        const list = held.current;
        // the same newest commit: the pages already loaded still hold
        if (!(list.length > 0 && page.length > 0 && list[0].sha === page[0].sha)) {
          held.current = page;
          set_commits(page);
          set_has_more(page.length === LOG_PAGE);
        }
        set_error(null);
        set_loading(false);
        set_settled(true);
      },
      (e: unknown) => {
        if (mine !== seq.current) return;
        set_error(error_text(e));
        set_loading(false);
        set_settled(true);
      },
    );
  }, [cwd, command]);
  const loadMore = useCallback(() => {
    if (more_running.current) return;
    more_running.current = true;
    const mine = seq.current;
    invoke(command, { cwd, limit: LOG_PAGE, skip: held.current.length }).then(
      (page) => {
        more_running.current = false;
        if (mine !== seq.current) return;
        const have = new Set(held.current.map((c) => c.sha));
        held.current = [...held.current, ...page.filter((c) => !have.has(c.sha))];
        set_commits(held.current);
        set_has_more(page.length === LOG_PAGE);
      },
      (e: unknown) => {
        more_running.current = false;
        if (mine === seq.current) set_error(error_text(e));
      },
    );
  }, [cwd, command]);
  useRerun(cwd, revision, enabled, refresh);
  return { commits, error, loading, settled, hasMore: has_more, loadMore, refresh };
};
