// The session's Diff view: uncommitted work, the branch's commits and the
// history, a file list beside one large diff.
import "./changes.css";
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { is_busy, SESSION } from "../core/session";
import { usePersistedState, useStore } from "../core/store";
import type { ChangedFile, ChangeSet, Commit } from "../core/commands";
import type { AgentEvent } from "../core/events";
import { worktree_to_make, WORKTREE_AT_FIRST_PROMPT } from "../core/records/session";
import { file_icon_url } from "../chat/file-icons";
import { register_shortcut } from "../app/shortcuts";
import { hint_text } from "../shell/ShortcutHint";
import type { SlotProps } from "../shell/slot-props";
import { Counts, Note, type DiffStyle } from "./DiffView";
import { avatar_url, computed_sub_tab, EMPTY_TREE, panel_revision, relative_age, SUB_TABS, type SubTab } from "./diff-data";
import { useChangeSet, useCommitLog, useHeadTree } from "./hooks";
import { FileDiff, FileRow } from "./rows";

const NO_EVENTS: readonly AgentEvent[] = [];
const AVATARS = new Map<string, Promise<string | null>>();
const avatar_of = (email: string) => {
  let p = AVATARS.get(email);
  if (!p) AVATARS.set(email, (p = avatar_url(email)));
  return p;
};

const Avatar = ({ name, email }: { name: string; email: string }) => {
  const [src, set_src] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    void avatar_of(email).then((u) => live && set_src(u));
    return () => {
      live = false;
    };
  }, [email]);
  return (
    <span className="avatar" aria-hidden>
      {(name[0] ?? "?").toUpperCase()}
      {src && <img src={src} alt="" onError={() => set_src(null)} />}
    </span>
  );
};

const CommitRow = memo(({ commit, selected, onClick }: { commit: Commit; selected: boolean; onClick: () => void }) => (
  <button type="button" className={`commit-row${selected ? " selected" : ""}`} data-sha={commit.sha} onClick={onClick}>
    <span className="subject">{commit.subject}</span>
    <span className="meta">
      <Avatar name={commit.author} email={commit.authorEmail} />
      {commit.author} · {relative_age(commit.authoredAt)}
    </span>
  </button>
));

const CommitHeader = ({ commit }: { commit: Commit }) => {
  const body = useRef<HTMLDivElement | null>(null);
  const [expanded, set_expanded] = useState(false);
  const [overflows, set_overflows] = useState(false);
  useLayoutEffect(() => {
    const el = body.current;
    if (el) set_overflows(el.scrollHeight > el.clientHeight + 1);
  }, [commit.body, expanded]);
  return (
    <div className="commit-header">
      <div>
        <span className="subject">{commit.subject}</span> <code>{commit.sha.slice(0, 7)}</code>
      </div>
      {commit.body && (
        <div ref={body} className={`commit-body${expanded ? " expanded" : ""}`}>
          {commit.body}
        </div>
      )}
      {(overflows || expanded) && (
        <button type="button" className="link-button" onClick={() => set_expanded((e) => !e)}>
          {expanded ? "Show less" : "Show more"}
        </button>
      )}
    </div>
  );
};

const pick_file = (changes: ChangeSet | null, picked: string | null): ChangedFile | null =>
  changes ? (changes.files.find((f) => f.path === picked) ?? changes.files[0] ?? null) : null;

const DiffPane = ({ cwd, changes, file, diffStyle, setDiffStyle, empty }: { cwd: string; changes: ChangeSet | null; file: ChangedFile | null; diffStyle: DiffStyle; setDiffStyle: (s: DiffStyle) => void; empty: string }) => {
  if (!changes || !file) return <Note text={empty} />;
  const at = file.path.lastIndexOf("/");
  return (
    <div className="diff-pane">
      <div className="diff-header">
        <img src={file_icon_url(file.path)} alt="" className="file-icon" />
        <span className="name">{file.path.slice(at + 1)}</span>
        {at > 0 && (
          <span className="dim" title={file.path}>
            {file.path.slice(0, at)}
          </span>
        )}
        {file.binary ? <span className="dim">binary</span> : <Counts added={file.added} removed={file.removed} />}
        <span className="spacer" />
        <span className="toggle" role="group">
          <button type="button" aria-pressed={diffStyle === "split"} onClick={() => setDiffStyle("split")}>
            Split view
          </button>
          <button type="button" aria-pressed={diffStyle === "unified"} onClick={() => setDiffStyle("unified")}>
            Unified view
          </button>
        </span>
      </div>
      <FileDiff key={`${changes.base}/${changes.head}/${file.path}`} cwd={cwd} base={changes.base} head={changes.head} file={file} diffStyle={diffStyle} fill overflow={diffStyle === "split" ? "scroll" : "wrap"} />
    </div>
  );
};

const FileList = ({ changes, selected, onPick, indent }: { changes: ChangeSet; selected: ChangedFile | null; onPick: (p: string) => void; indent?: boolean }) => (
  <div className={`change-files${indent ? " indented" : ""}`}>
    {changes.files.map((f) => (
      <FileRow key={f.path} file={f} selected={f.path === selected?.path} onClick={() => onPick(f.path)} tooltip />
    ))}
  </div>
);

export const ChangesView = ({ sessionId, cwd, revision, active }: SlotProps) => {
  const state = useStore(SESSION);
  const loaded = state.sessions.find((x) => x.sessionId === sessionId);
  const events = loaded?.events ?? NO_EVENTS;
  const busy = is_busy(state, sessionId);
  const write_revision = useMemo(() => panel_revision(events, revision), [events, revision]);
  const view_revision = String(revision);
  const [diff_style, set_diff_style] = usePersistedState<DiffStyle>("qel.diffStyle", "split");
  const [picked_tab, set_picked_tab] = useState<SubTab | null>(null);
  const [fixed_tab, set_fixed_tab] = useState<SubTab | null>(null);
  const [branch_sha, set_branch_sha] = useState<string | null>(null);
  const [history_sha, set_history_sha] = useState<string | null>(null);
  const [files, set_files] = useState<{ uncommitted: string | null; branch: string | null; history: string | null }>({ uncommitted: null, branch: null, history: null });
  const cwd_seen = useRef(cwd);
  if (cwd_seen.current !== cwd) {
    cwd_seen.current = cwd;
    set_picked_tab(null);
    set_fixed_tab(null);
  }

  const head = useHeadTree(cwd, write_revision, active);
  const uncommitted = useChangeSet(cwd, head.tree, null, write_revision, active, busy);
  const branch = useCommitLog(cwd, view_revision, active, "log_branch_commits");
  const computed = computed_sub_tab(uncommitted.changes, branch.commits.length);
  useEffect(() => {
    if (fixed_tab === null && uncommitted.changes && branch.settled) set_fixed_tab(computed);
  }, [fixed_tab, uncommitted.changes, branch.settled, computed]);
  const tab = picked_tab ?? fixed_tab ?? computed;
  const history = useCommitLog(cwd, view_revision, active && tab === "history", "log_commits");

  const branch_commit = branch.commits.find((c) => c.sha === branch_sha) ?? branch.commits[0] ?? null;
  const history_commit = history.commits.find((c) => c.sha === history_sha) ?? null;
  const commit = tab === "branch" ? branch_commit : tab === "history" ? history_commit : null;
  const commit_changes = useChangeSet(cwd, commit ? (commit.parent ?? EMPTY_TREE) : null, commit?.sha ?? null, "", active && commit !== null, false);

  useEffect(() => {
    if (!active) return;
    const step = (d: number) => {
      const at = SUB_TABS.indexOf(tab);
      const next = SUB_TABS[at + d];
      if (next) set_picked_tab(next);
    };
    const off = [register_shortcut("subtab.prev", () => step(-1), { skipInTextField: true }), register_shortcut("subtab.next", () => step(1), { skipInTextField: true })];
    return () => off.forEach((f) => f());
  }, [active, tab]);

  if (head.settled && !head.tree && !uncommitted.changes)
    return (
      <div className="changes-view" hidden={!active}>
        <Note text={worktree_to_make(loaded) ? WORKTREE_AT_FIRST_PROMPT : "This session is not in a git repository."} />
      </div>
    );

  const shown_changes = tab === "uncommitted" ? uncommitted.changes : commit_changes.changes;
  const file = pick_file(shown_changes, files[tab]);
  const pick = (path: string) => set_files((f) => ({ ...f, [tab]: path }));
  const count = uncommitted.changes?.files.length ?? 0;
  const log = tab === "branch" ? branch : history;
  const empty_pane = tab === "history" && !history_commit ? "Open a commit to see what it changed." : tab === "branch" && branch.commits.length === 0 ? "This branch has no commits of its own yet." : "Select a file to see what changed.";

  return (
    <div className="changes-view" hidden={!active}>
      <div className="changes-side">
        <div className="sub-tabs" role="tablist">
          {SUB_TABS.map((t) => (
            <button key={t} type="button" role="tab" aria-selected={t === tab} title={`Previous or next tab (${hint_text(["subtab.prev", "subtab.next"])})`} onClick={() => set_picked_tab(t)}>
              {t === "uncommitted" ? "Uncommitted" : t === "branch" ? "Branch" : "History"}
              {t === "uncommitted" && count > 0 && <span className="count">{count}</span>}
            </button>
          ))}
        </div>
        <div className="changes-list">
          {tab === "uncommitted" ? (
            uncommitted.error && !uncommitted.changes ? (
              <Note text={uncommitted.error} error />
            ) : !uncommitted.changes ? (
              <Note text="Reading the working tree…" />
            ) : uncommitted.changes.files.length === 0 ? (
              // an earlier empty answer is no answer while a new one is read
              <Note text={uncommitted.loading ? "Reading the working tree…" : "No uncommitted changes."} />
            ) : (
              <FileList changes={uncommitted.changes} selected={file} onPick={pick} />
            )
          ) : log.error ? (
            <Note text={log.error} error />
          ) : log.commits.length === 0 ? (
            <Note text={log.loading || !log.settled ? "Reading the history…" : tab === "history" ? "No commits yet." : "This branch has no commits of its own yet."} />
          ) : (
            <>
              {log.commits.map((c) => (
                <div key={c.sha}>
                  <CommitRow
                    commit={c}
                    selected={c.sha === commit?.sha}
                    onClick={() => {
                      if (tab === "branch") set_branch_sha(c.sha);
                      else set_history_sha((s) => (s === c.sha ? null : c.sha));
                      set_files((f) => ({ ...f, [tab]: null }));
                    }}
                  />
                  {c.sha === commit?.sha && commit_changes.changes && <FileList changes={commit_changes.changes} selected={file} onPick={pick} indent />}
                </div>
              ))}
              {log.hasMore && (
                <button type="button" className="load-more" onClick={log.loadMore}>
                  Load more
                </button>
              )}
            </>
          )}
        </div>
      </div>
      <div className="changes-main">
        {commit && <CommitHeader commit={commit} />}
        {commit_changes.error && commit && !commit_changes.changes ? (
          <Note text={commit_changes.error} error />
        ) : (
          <DiffPane cwd={cwd} changes={shown_changes} file={file} diffStyle={diff_style} setDiffStyle={set_diff_style} empty={empty_pane} />
        )}
      </div>
    </div>
  );
};
