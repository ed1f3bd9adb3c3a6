// The session's Files view: the lazily listed tree (or fuzzy-search
// results) beside the tabs of open files and their reader.
import "../changes/changes.css";
import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { ChevronDown, ChevronRight, PanelLeft, PanelRight, X } from "lucide-react";
import { invoke, type DirEntry, type FileMatch } from "../core/commands";
import { listen, asset_url, media_blob_url, error_text } from "../core/bridge";
import { file_icon_url } from "../chat/file-icons";
import { read_pref, usePersistedState, useStore, write_pref } from "../core/store";
import { useWatchedPaths } from "../core/watched-paths";
import { Resizer } from "../shell/Resizer";
import { read_width } from "../shell/widths";
import type { SlotProps } from "../shell/slot-props";
import { SESSION } from "../core/session";
import { worktree_to_make, WORKTREE_AT_FIRST_PROMPT } from "../core/records/session";
import { CodeViewer } from "./CodeViewer";
import { OpenInAppButton } from "./OpenInAppButton";
import { activateFile, closeFile, files_of, loadFile, moveFile, openFile, reloadAllFiles, tab_labels, useOpenFiles, type OpenFile } from "./open-files";
import { useDragReorder } from "./drag-reorder";
import { register_shortcut } from "../app/shortcuts";
import { hint_text } from "../shell/ShortcutHint";

export const LIST_WIDTH_KEY = "qel.filesListWidth";
export const LIST_DEFAULT_PX = 288;
export const LIST_MIN_PX = 180;
// what the reader keeps beside the list
export const READER_MIN_PX = 360;
export const SEARCH_LIMIT = 25;
// after the first answer, typing waits this long before the next search
export const SEARCH_DEBOUNCE_MS = 60;
// a working directory that is not there yet (an agent still making its
// worktree) is asked for again this often while the view shows
export const ROOT_RETRY_MS = 1000;

export const useFileSearch = (cwd: string, query: string | null): readonly FileMatch[] => {
  const [results, set_results] = useState<readonly FileMatch[]>([]);
  const answered = useRef(false);
  useEffect(() => {
    if (cwd) invoke("warm_file_index", { cwd }).catch((e: unknown) => console.error("[file index]", e));
  }, [cwd]);
  useEffect(() => {
    if (!query) {
      answered.current = false;
      set_results([]);
      return;
    }
    let cancelled = false;
    const run = () =>
      invoke("search_files", { cwd, query, limit: SEARCH_LIMIT }).then(
        (r) => {
          if (cancelled) return;
          answered.current = true;
          set_results(r);
        },
        (e: unknown) => console.error("[file search]", e),
      );
    if (!answered.current) void run();
    const t = answered.current ? setTimeout(() => void run(), SEARCH_DEBOUNCE_MS) : null;
    return () => {
      cancelled = true;
      if (t) clearTimeout(t);
    };
  }, [cwd, query]);
  return results;
};

/** Watches the session's open files on disk while the view lives; calls are chained. */
const useWatchOpenFiles = (session_id: string) => {
  const { open } = useOpenFiles(session_id);
  const paths = useMemo(() => open.map((o) => o.path), [open]);
  useWatchedPaths("files", paths);
  useEffect(() => {
    let off: (() => void) | null = null;
    let live = true;
    void listen<string>("doc_changed", (m) => {
      if (files_of(session_id).open.some((f) => f.path === m.payload)) loadFile(session_id, m.payload);
    }).then((u) => (live ? (off = u) : u()));
    return () => {
      live = false;
      off?.();
    };
  }, [session_id]);
};

type Row = Readonly<{ entry: DirEntry; depth: number }>;

const flatten = (listings: ReadonlyMap<string, readonly DirEntry[]>, expanded: ReadonlySet<string>): Row[] => {
  const rows: Row[] = [];
  const walk = (dir: string, depth: number) => {
    for (const entry of listings.get(dir) ?? []) {
      rows.push({ entry, depth });
      if (entry.isDir && expanded.has(entry.path)) walk(entry.path, depth + 1);
    }
  };
  walk("", 0);
  return rows;
};

const TreeRow = memo(({ row, expanded, active, cursor, onActivate }: { row: Row; expanded: boolean; active: boolean; cursor: boolean; onActivate: (row: Row) => void }) => (
  <div
    role="treeitem"
    aria-expanded={row.entry.isDir ? expanded : undefined}
    aria-selected={active}
    tabIndex={cursor ? 0 : -1}
    data-path={row.entry.path}
    className={`tree-row${active ? " active" : ""}${cursor && !active ? " cursor" : ""}${row.entry.ignored ? " ignored" : ""}`}
    style={{ paddingLeft: 8 + 12 * row.depth }}
    title={row.entry.path}
    onClick={() => onActivate(row)}
  >
    {row.entry.isDir ? expanded ? <ChevronDown size={12} aria-hidden /> : <ChevronRight size={12} aria-hidden /> : <img src={file_icon_url(row.entry.name)} alt="" className="file-icon" />}
    <span>{row.entry.name}</span>
  </div>
));

const Tree = ({ cwd, active, revision, activeFile, reveal, toMake }: { cwd: string; active: boolean; revision: number; activeFile: string | null; reveal: number; toMake: boolean }) => {
  const [listings, set_listings] = useState<ReadonlyMap<string, readonly DirEntry[]>>(new Map());
  const [root_failed, set_root_failed] = useState(false);
  const [expanded, set_expanded] = useState<ReadonlySet<string>>(new Set());
  const [cursor, set_cursor] = useState<string | null>(null);
  const box = useRef<HTMLDivElement | null>(null);
  const list = useCallback(
    (dir: string) =>
      invoke("list_dir", { cwd, dir }).then(
        (entries) => set_listings((m) => new Map(m).set(dir, entries)),
        () => {
          if (dir === "") set_root_failed(true);
        },
      ),
    [cwd],
  );
  const expanded_ref = useRef(expanded);
  expanded_ref.current = expanded;
  useEffect(() => {
    if (!active || !cwd) return;
    void list("");
    for (const dir of expanded_ref.current) void list(dir);
  }, [active, revision, cwd, list]);
  // until the root has been listed once, a failed listing would leave the
  // view reading until the agent's turn ends
  const root_listed = listings.has("");
  useEffect(() => {
    if (!active || !cwd || root_listed) return;
    const timer = setInterval(() => void list(""), ROOT_RETRY_MS);
    return () => clearInterval(timer);
  }, [active, cwd, root_listed, list]);
  // the active file's ancestors open, and the cursor on it
  useEffect(() => {
    if (!activeFile || !activeFile.startsWith(`${cwd}/`)) return;
    const rel = activeFile.slice(cwd.length + 1);
    const parts = rel.split("/");
    const dirs = parts.slice(0, -1).map((_, k) => parts.slice(0, k + 1).join("/"));
    set_expanded((s) => new Set([...s, ...dirs]));
    for (const d of dirs) if (!listings.has(d)) void list(d);
    set_cursor(rel);
    // listings read once per reveal
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [activeFile, reveal, cwd]);
  const rows = useMemo(() => flatten(listings, expanded), [listings, expanded]);
  const toggle = (path: string) =>
    set_expanded((s) => {
      const n = new Set(s);
      if (n.has(path)) n.delete(path);
      else {
        n.add(path);
        if (!listings.has(path)) void list(path);
      }
      return n;
    });
  const activate = useCallback(
    (row: Row) => {
      set_cursor(row.entry.path);
      if (row.entry.isDir) toggle(row.entry.path);
      else openFile(session_of_tree.current, `${cwd}/${row.entry.path}`, null);
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [cwd, listings],
  );
  useEffect(() => {
    if (box.current?.contains(document.activeElement)) box.current.querySelector<HTMLElement>(`[data-path="${CSS.escape(cursor ?? "")}"]`)?.focus();
  }, [cursor]);
  const key = (e: React.KeyboardEvent) => {
    const at = rows.findIndex((r) => r.entry.path === cursor);
    const row = rows[at];
    const move = (k: number) => rows[k] && set_cursor(rows[k].entry.path);
    if (e.key === "ArrowDown") move(at < 0 ? 0 : Math.min(rows.length - 1, at + 1));
    else if (e.key === "ArrowUp") move(Math.max(0, at - 1));
    else if (e.key === "ArrowRight" && row) {
      if (row.entry.isDir && !expanded.has(row.entry.path)) toggle(row.entry.path);
      else move(at + 1);
    } else if (e.key === "ArrowLeft" && row) {
      if (row.entry.isDir && expanded.has(row.entry.path)) toggle(row.entry.path);
      else for (let k = at - 1; k >= 0; k--) if (rows[k].depth < row.depth) return move(k);
    } else if ((e.key === "Enter" || e.key === " ") && row) activate(row);
    else return;
    e.preventDefault();
  };
  if (!listings.has("")) return <div className="tree-note">{toMake && root_failed ? WORKTREE_AT_FIRST_PROMPT : "Reading the directory…"}</div>;
  if (rows.length === 0) return <div className="tree-note">This directory is empty.</div>;
  return (
    <div
      ref={box}
      role="tree"
      className="file-tree"
      tabIndex={-1}
      onKeyDown={key}
      onFocus={(e) => {
        if (e.target === box.current) (box.current.querySelector<HTMLElement>('[tabindex="0"]') ?? box.current.querySelector<HTMLElement>("[role=treeitem]"))?.focus();
      }}
    >
      {rows.map((r) => (
        <TreeRow
          key={r.entry.path}
          row={r}
          expanded={expanded.has(r.entry.path)}
          active={activeFile === `${cwd}/${r.entry.path}`}
          cursor={(cursor ?? rows[0]?.entry.path) === r.entry.path}
          onActivate={activate}
        />
      ))}
    </div>
  );
};
// the tree opens files for the view's session
const session_of_tree = { current: null as string | null };

const VIDEO_NOTE = "This video's format can't be played here.";

const Video = ({ path }: { path: string }) => {
  const [src, set_src] = useState<string | null>(null);
  const [note, set_note] = useState<string | null>(null);
  useEffect(() => {
    let url: string | null = null;
    let live = true;
    media_blob_url(asset_url(path)).then(
      (u) => (live ? set_src((url = u)) : URL.revokeObjectURL(u)),
      () => live && set_src(asset_url(path)),
    );
    return () => {
      live = false;
      if (url) URL.revokeObjectURL(url);
    };
  }, [path]);
  const failed = () =>
    invoke("read_file", { path }).then(
      () => set_note(VIDEO_NOTE),
      (e: unknown) => set_note(error_text(e)),
    );
  if (note) return <div className="reader-note">{note}</div>;
  return src ? <video className="reader-video" controls src={src} onError={() => void failed()} /> : null;
};

const Reader = ({ file }: { file: OpenFile | undefined }) => {
  if (!file) return <div className="reader-note">Pick a file to read it.</div>;
  if (file.state.kind === "loading") return <div className="reader-note">Loading…</div>;
  if (file.state.kind === "error") return <div className="reader-note error">{file.state.message}</div>;
  const body = file.state.body;
  if (body.kind === "image")
    return (
      <div className="reader-image">
        <img src={body.dataUrl} alt={file.path.split("/").pop()} />
      </div>
    );
  if (body.kind === "video") return <Video path={body.path} />;
  return <CodeViewer path={file.path} text={body.text} line={file.line} reveal={file.reveal} />;
};

export const FilesView = ({ sessionId, cwd, revision, active }: SlotProps) => {
  session_of_tree.current = sessionId;
  const to_make = worktree_to_make(useStore(SESSION).sessions.find((x) => x.sessionId === sessionId));
  const { open, active: active_path } = useOpenFiles(sessionId);
  useWatchOpenFiles(sessionId);
  const [query, set_query] = useState("");
  const [highlight, set_highlight] = useState(0);
  const results = useFileSearch(cwd, query.trim() ? query : null);
  const [side, set_side] = usePersistedState<"left" | "right">("qel.filesListSide", "right");
  const [shown, set_shown] = usePersistedState<boolean>("qel.filesListShown", true);
  const search = useRef<HTMLInputElement | null>(null);
  const tree_box = useRef<HTMLDivElement | null>(null);
  const view_box = useRef<HTMLDivElement | null>(null);
  const [list_width, set_list_width] = useState(() => read_width(read_pref<unknown>(LIST_WIDTH_KEY, LIST_DEFAULT_PX), LIST_DEFAULT_PX));
  const [view_width, set_view_width] = useState(0);
  useEffect(() => {
    const el = view_box.current;
    if (!el) return;
    const ro = new ResizeObserver(() => set_view_width(el.clientWidth));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const bounds = { min: LIST_MIN_PX, max: Math.max(LIST_MIN_PX, (view_width || 1280) - READER_MIN_PX) };
  const shown_width = Math.min(bounds.max, Math.max(bounds.min, list_width));
  useEffect(() => {
    if (active) search.current?.focus();
  }, [active]);
  // an idle agent or coming back: the open files are read again
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    if (active) reloadAllFiles(sessionId);
  }, [revision, active, sessionId]);
  const file = open.find((f) => f.path === active_path);
  const on_move = useCallback((f: OpenFile, delta: number) => moveFile(sessionId, f.path, delta), [sessionId]);
  const key_of = useCallback((f: OpenFile) => f.path, []);
  const reorder = useDragReorder(open, key_of, on_move, "x");
  const tabs = reorder.shown;
  const labels = tab_labels(tabs.map((f) => f.path));
  useEffect(() => {
    if (!active) return;
    const step = (d: number) => {
      const s = files_of(sessionId);
      const at = s.open.findIndex((f) => f.path === s.active);
      const next = s.open[at + d];
      if (at >= 0 && next) activateFile(sessionId, next.path);
    };
    const off = [
      register_shortcut("subtab.prev", () => step(-1), { skipInTextField: true }),
      register_shortcut("subtab.next", () => step(1), { skipInTextField: true }),
      register_shortcut("tab.close", () => {
        const s = files_of(sessionId);
        if (s.active) closeFile(sessionId, s.active);
      }),
    ];
    return () => off.forEach((f) => f());
  }, [active, sessionId]);
  useEffect(() => {
    reorder.list.current?.querySelector(".file-tab.active")?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  }, [active_path, reorder.list]);
  const pick = (m: FileMatch) => {
    openFile(sessionId, `${cwd}/${m.path}`, null);
    set_query("");
  };
  const list = shown ? (
    <div className="files-list" style={{ width: shown_width }}>
      <Resizer
        label="Resize the file list"
        width={shown_width}
        def={LIST_DEFAULT_PX}
        bounds={bounds}
        grows={side === "right" ? "left" : "right"}
        onWidth={(w, store) => {
          set_list_width(w);
          if (store) write_pref(LIST_WIDTH_KEY, w);
        }}
      />
      <div className="files-list-head">
        <input
          ref={search}
          className="files-search"
          placeholder="Search files"
          spellCheck={false}
          value={query}
          onChange={(e) => {
            set_query(e.target.value);
            set_highlight(0);
          }}
          onKeyDown={(e) => {
            if (e.key === "ArrowDown") set_highlight((h) => Math.min(results.length - 1, h + 1));
            else if (e.key === "ArrowUp") set_highlight((h) => Math.max(0, h - 1));
            else if (e.key === "Enter" && results[highlight]) pick(results[highlight]);
            else if (e.key === "Escape") {
              set_query("");
              requestAnimationFrame(() => tree_box.current?.querySelector<HTMLElement>("[role=tree]")?.focus());
            } else return;
            e.preventDefault();
          }}
        />
        <button type="button" className="icon-button" aria-label={`Move list to the ${side === "right" ? "left" : "right"}`} onClick={() => set_side(side === "right" ? "left" : "right")}>
          {side === "right" ? <PanelLeft size={14} aria-hidden /> : <PanelRight size={14} aria-hidden />}
        </button>
        <button type="button" className="icon-button" aria-label="Hide file list" onClick={() => set_shown(false)}>
          <X size={14} aria-hidden />
        </button>
      </div>
      <div ref={tree_box} className="files-list-body">
        {/* the tree stays mounted under a search, so Escape finds it listed */}
        <div hidden={!!query.trim()}>
          <Tree cwd={cwd} active={active} revision={revision} activeFile={active_path} reveal={file?.reveal ?? 0} toMake={to_make} />
        </div>
        {query.trim() &&
          (results.length === 0 ? (
            <div className="tree-note">No files match.</div>
          ) : (
            <div role="listbox" className="file-results">
              {results.map((m, k) => (
                <div key={m.path} role="option" aria-selected={k === highlight} className={`result-row${k === highlight ? " highlighted" : ""}`} title={m.path} onMouseEnter={() => set_highlight(k)} onClick={() => pick(m)}>
                  <img src={file_icon_url(m.name)} alt="" className="file-icon" />
                  <span>{m.name}</span>
                  <span className="dim">{m.dir}</span>
                </div>
              ))}
            </div>
          ))}
      </div>
    </div>
  ) : (
    <div className="files-list hidden">
      <button type="button" className="icon-button" aria-label="Show file list" onClick={() => set_shown(true)}>
        {side === "right" ? <PanelRight size={14} aria-hidden /> : <PanelLeft size={14} aria-hidden />}
      </button>
    </div>
  );
  return (
    <div ref={view_box} className={`files-view list-${side}`} hidden={!active}>
      {side === "left" && list}
      <div className="files-reader">
        {open.length > 0 && (
          <div className="file-tabs" role="tablist" ref={reorder.list}>
            {tabs.map((f, k) => (
              <div
                key={f.path}
                data-reorder=""
                style={reorder.offset(k) ? { transform: `translateX(${reorder.offset(k)}px)`, zIndex: reorder.drag?.from === k ? 1 : undefined } : undefined}
                onPointerDown={(e) => reorder.start(e, k)}
                role="tab"
                tabIndex={0}
                aria-selected={f.path === active_path}
                className={`file-tab${f.path === active_path ? " active" : ""}`}
                title={f.path}
                onClick={() => activateFile(sessionId, f.path)}
                onKeyDown={(e) => (e.key === "Enter" || e.key === " ") && activateFile(sessionId, f.path)}
                onAuxClick={(e) => e.button === 1 && closeFile(sessionId, f.path)}
              >
                <img src={file_icon_url(f.path)} alt="" className="file-icon" />
                <span>{labels[k]}</span>
                <button
                  type="button"
                  className="tab-close"
                  aria-label={`Close ${labels[k]}`}
                  title={`Close (${hint_text(["tab.close"])})`}
                  onClick={(e) => {
                    e.stopPropagation();
                    closeFile(sessionId, f.path);
                  }}
                >
                  <X size={12} aria-hidden />
                </button>
              </div>
            ))}
            {file && <OpenInAppButton path={file.path} line={file.line} opener="files" />}
          </div>
        )}
        <div className="reader">
          <Reader file={file} />
        </div>
      </div>
      {side === "right" && list}
    </div>
  );
};
