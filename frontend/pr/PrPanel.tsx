// The pull-request tab of the right panel: the session branch's pull
// requests with their merge state, checks and review comments, and the
// actions on them.
import "./pr.css";
import { useEffect, useRef, useState, type ReactNode } from "react";
import {
  Ban,
  Check,
  ChevronDown,
  ChevronRight,
  CircleDashed,
  CircleMinus,
  Copy,
  ExternalLink,
  GitMerge,
  GitPullRequest,
  GitPullRequestClosed,
  GitPullRequestDraft,
  LoaderCircle,
  X,
} from "lucide-react";
import { open_outside } from "../chat/links";
import { invoke } from "../core/commands";
import { SESSION } from "../core/session";
import { useStore } from "../core/store";
import { Markdown } from "../chat/LazyMarkdown";
import { OpenInAppButton } from "../files/OpenInAppButton";
import { setPanelTab, openPanelOn, LAYOUT } from "../shell/layout-state";
import { relative_age } from "../shell/sections";
import { MARK_CHANGED, mark_of, PR_MARKS } from "../shell/pr-marks";
import { FOCUS } from "../core/focus";
import { NO_TAB, type SlotProps, type TabInfo } from "../shell/slot-props";
import { act_on_pr, BRANCH_PRS, change_concerns, entry_of, fetch_branch, POLL_IDLE_MS, POLL_PENDING_MS, reported_branch, session_branch, WORK_BRANCH, type PrAction } from "./pr-store";
import {
  checks_summary,
  comment_body,
  comment_preview,
  METHOD_LABELS,
  METHOD_NOTES,
  pr_error_text,
  pr_status,
  something_pending,
  tab_count,
  type MergeMethod,
  type PrCheck,
  type PrComment,
  type PullRequest,
} from "./pr-rules";

const useSessionBranch = (session_id: string) => {
  const item = useStore(SESSION).sessionIndexItems.find((i) => i.sessionId === session_id) ?? null;
  const reported = reported_branch(useStore(WORK_BRANCH), session_id);
  return { item, branch: item ? session_branch(item, reported) : null };
};

const on_open_appeared = (session_id: string) => () => openPanelOn(session_id, session_id, "pr");

/** Whether the panel of a session shows its pull-request tab, or no tab chosen yet. */
const pr_tab_wanted = (session_id: string) => {
  const s = LAYOUT.get();
  return !!s.panelOpen[session_id] && (s.panelTab[session_id] ?? "pr") === "pr";
};

export const usePrTab = (session_id: string, cwd = ""): TabInfo => {
  const { item, branch } = useSessionBranch(session_id);
  const dir = cwd || item?.cwd || "";
  const all = useStore(BRANCH_PRS);
  const marks = useStore(PR_MARKS);
  useEffect(() => {
    if (dir && branch) void fetch_branch(dir, branch, false, on_open_appeared(session_id));
  }, [dir, branch, session_id]);
  // the sidebar's marks saw this branch change: its list is read again at once
  useEffect(() => {
    if (!dir || !branch) return;
    return MARK_CHANGED.subscribe((change) => {
      if (change_concerns(change, dir, branch)) void fetch_branch(dir, branch, true, on_open_appeared(session_id));
    });
  }, [dir, branch, session_id]);
  if (!branch || !dir) return NO_TAB;
  const e = entry_of(all, dir, branch);
  const marked = e.loading && item !== null && mark_of(marks, item) !== null;
  const available = (e.prs !== null && e.prs.length > 0) || e.error?.kind === "no_cli" || e.error?.kind === "not_authenticated" || marked;
  if (!available) return NO_TAB;
  const open = (e.prs ?? []).filter((p) => p.state === "OPEN");
  const offer = open.length === 0 ? null : open.every((p) => p.isDraft) ? "Draft pull request" : "Open pull request";
  return { available, count: tab_count(e.prs ?? []), refresh: () => void fetch_branch(dir, branch, true), loading: e.loading, offer };
};

export const PrStatusIcon = ({ pr, checksState }: { pr: Pick<PullRequest, "state" | "isDraft">; checksState?: string }) => {
  const [Icon, tone, label] =
    pr.state === "MERGED"
      ? [GitMerge, "merged", "Merged"]
      : pr.state === "CLOSED"
        ? [GitPullRequestClosed, "destructive", "Closed"]
        : pr.isDraft
          ? [GitPullRequestDraft, "muted", "Draft"]
          : [GitPullRequest, "addition", "Open"];
  const failing = checksState === "FAILING" && pr.state !== "MERGED" && pr.state !== "CLOSED";
  return <Icon size={14} className={`pr-icon tone-${failing ? "destructive" : tone}`} aria-label={failing ? `${label}, checks failing` : label} role="img" />;
};

export const PrPanel = ({ sessionId, cwd, active, revision }: SlotProps) => {
  const { branch } = useSessionBranch(sessionId);
  const all = useStore(BRANCH_PRS);
  const entry = entry_of(all, cwd, branch);
  const prs = entry.prs ?? [];

  // reload when the session settles, and poll while on screen with something open
  useEffect(() => {
    if (active && branch && cwd) void fetch_branch(cwd, branch, revision > 0, on_open_appeared(sessionId));
  }, [active, branch, cwd, revision, sessionId]);
  // coming back to the window reads the list again, unless it is young
  const focused = useStore(FOCUS);
  const was_focused = useRef(focused);
  useEffect(() => {
    const regained = focused && !was_focused.current;
    was_focused.current = focused;
    if (regained && active && branch && cwd) void fetch_branch(cwd, branch, false, on_open_appeared(sessionId));
  }, [focused, active, branch, cwd, sessionId]);
  const open = prs.some((p) => p.state === "OPEN");
  const pending = something_pending(prs);
  useEffect(() => {
    if (!active || !open || !branch) return;
    const timer = setInterval(() => {
      if (document.hasFocus()) void fetch_branch(cwd, branch, true);
    }, pending ? POLL_PENDING_MS : POLL_IDLE_MS);
    return () => clearInterval(timer);
  }, [active, open, pending, branch, cwd]);

  if (!branch) return <div className="pr-panel empty-note">This session is not on a branch, so it has no pull request.</div>;
  const refresh = () => void fetch_branch(cwd, branch, true);
  if (prs.length === 0) {
    if (entry.error && (entry.error.kind === "no_cli" || entry.error.kind === "not_authenticated"))
      return <MissingCli kind={entry.error.kind} cwd={cwd} loading={entry.loading} refresh={refresh} />;
    if (entry.error) return <div className="pr-panel empty-note error">{pr_error_text(entry.error)}</div>;
    if (entry.loading || entry.prs === null) return <div className="pr-panel empty-note">Looking for a pull request…</div>;
    return (
      <div className="pr-panel empty-note">
        No pull request for <code>{branch}</code>.
      </div>
    );
  }
  const act = (number: number, action: PrAction) => {
    if (!pr_tab_wanted(sessionId)) setPanelTab(sessionId, "pr");
    void act_on_pr(cwd, branch, number, action);
  };
  return (
    <div className="pr-panel">
      {entry.error && <div className="pr-error">{pr_error_text(entry.error)}</div>}
      {prs.map((pr, k) => (
        <PrCard key={pr.number} pr={pr} collapsible={prs.length > 1} startOpen={k === 0} acting={entry.acting} act={(a) => act(pr.number, a)} cwd={cwd} />
      ))}
    </div>
  );
};

const Counts = ({ additions, deletions }: { additions: number; deletions: number }) => (
  <span className="counts">
    {additions > 0 && <span className="tone-addition">+{additions}</span>}
    {additions > 0 && deletions > 0 && " "}
    {deletions > 0 && <span className="tone-destructive">−{deletions}</span>}
  </span>
);

const PrCard = ({ pr, collapsible, startOpen, acting, act, cwd }: { pr: PullRequest; collapsible: boolean; startOpen: boolean; acting: boolean; act: (a: PrAction) => void; cwd: string }) => {
  const [open, set_open] = useState(startOpen);
  const shown = !collapsible || open;
  return (
    <section className="pr-card" aria-label={`Pull request #${pr.number}`}>
      <header className="pr-card-header">
        {collapsible && (
          <button type="button" className="icon-button" aria-expanded={open} aria-label={open ? "Collapse" : "Expand"} onClick={() => set_open(!open)}>
            {open ? <ChevronDown size={14} aria-hidden /> : <ChevronRight size={14} aria-hidden />}
          </button>
        )}
        <PrStatusIcon pr={pr} />
        <span className="pr-number">#{pr.number}</span>
        <span className="pr-title">{pr.title}</span>
        <Counts additions={pr.additions} deletions={pr.deletions} />
        <button type="button" className="icon-button" title="Open on GitHub" aria-label="Open on GitHub" onClick={() => void open_outside(pr.url)}>
          <ExternalLink size={14} aria-hidden />
        </button>
      </header>
      {shown && (
        <div className="pr-card-body">
          {pr.state !== "MERGED" && <MergeSection pr={pr} acting={acting} act={act} />}
          {pr.state !== "OPEN" && pr.headRefExists && !pr.isCrossRepository && <BranchSection pr={pr} acting={acting} act={act} />}
          <Checks checks={pr.checks} />
          <Comments comments={pr.comments} cwd={cwd} />
        </div>
      )}
    </section>
  );
};

const MergeSection = ({ pr, acting, act }: { pr: PullRequest; acting: boolean; act: (a: PrAction) => void }) => {
  const status = pr_status(pr);
  const [method, set_method] = useState<MergeMethod>("squash");
  const [confirming, set_confirming] = useState(false);
  const [menu, set_menu] = useState(false);
  let buttons: ReactNode;
  if (pr.state === "CLOSED")
    buttons = (
      <button type="button" className="outline" disabled={acting} onClick={() => act({ kind: "reopen" })}>
        {acting ? "Reopening…" : "Reopen"}
      </button>
    );
  else if (pr.isDraft)
    buttons = (
      <button type="button" className="outline" disabled={acting} onClick={() => act({ kind: "ready" })}>
        {acting ? "Marking ready…" : "Ready for review"}
      </button>
    );
  else if (confirming)
    buttons = (
      <span className="confirm-row">
        <button type="button" className="outline" onClick={() => set_confirming(false)}>
          Cancel
        </button>
        <button
          type="button"
          className="primary"
          disabled={acting}
          onClick={() => {
            set_confirming(false);
            act({ kind: "merge", method });
          }}
        >
          Confirm {METHOD_LABELS[method].toLowerCase()}
        </button>
      </span>
    );
  else
    buttons = (
      <span className="split-button">
        <button
          type="button"
          className={`primary${status.status === "ready" ? "" : " dimmed"}`}
          title={status.status === "ready" ? undefined : "This pull request is not ready to merge"}
          disabled={acting}
          onClick={() => set_confirming(true)}
        >
          {acting ? (
            <>
              <LoaderCircle size={14} className="spin" aria-hidden /> Merging…
            </>
          ) : (
            METHOD_LABELS[method]
          )}
        </button>
        <button type="button" className="primary" aria-label="Merge method" aria-expanded={menu} disabled={acting} onClick={() => set_menu(!menu)}>
          <ChevronDown size={14} aria-hidden />
        </button>
        {menu && (
          <div className="menu" role="menu" aria-label="Merge method">
            {(Object.keys(METHOD_LABELS) as MergeMethod[]).map((m) => (
              <button
                key={m}
                type="button"
                role="menuitemradio"
                aria-checked={m === method}
                onClick={() => {
                  set_method(m);
                  set_menu(false);
                }}
              >
                <span className="menu-check">{m === method && <Check size={12} aria-hidden />}</span>
                <span>
                  {METHOD_LABELS[m]}
                  <span className="menu-note">{METHOD_NOTES[m]}</span>
                </span>
              </button>
            ))}
          </div>
        )}
      </span>
    );
  return (
    <div className="pr-merge">
      <div className="pr-merge-row">
        <span className={`pr-status tone-${status.tone}`}>{status.label}</span>
        {pr.state === "OPEN" && (
          <span className="muted">
            into <code>{pr.baseRefName}</code>
          </span>
        )}
        {buttons}
      </div>
      {status.detail && <div className="muted pr-status-detail">{status.detail}</div>}
    </div>
  );
};

const BranchSection = ({ pr, acting, act }: { pr: PullRequest; acting: boolean; act: (a: PrAction) => void }) => {
  const [confirming, set_confirming] = useState(false);
  return (
    <div className="pr-branch">
      <span className="muted">branch</span> <code>{pr.headRefName}</code>
      {confirming ? (
        <span className="confirm-row">
          <button type="button" className="outline" onClick={() => set_confirming(false)}>
            Cancel
          </button>
          <button
            type="button"
            className="destructive"
            disabled={acting}
            onClick={() => {
              set_confirming(false);
              act({ kind: "delete_branch" });
            }}
          >
            {acting ? "Deleting…" : "Delete branch"}
          </button>
        </span>
      ) : (
        <button type="button" className="outline" disabled={acting} onClick={() => set_confirming(true)}>
          {acting ? "Deleting…" : "Delete branch"}
        </button>
      )}
    </div>
  );
};

const CheckIcon = ({ state }: { state: PrCheck["state"] }) => {
  switch (state) {
    case "success":
      return <Check size={14} className="tone-addition" role="img" aria-label="passed" />;
    case "failure":
      return <X size={14} className="tone-destructive" role="img" aria-label="failing" />;
    case "pending":
      return <CircleDashed size={14} className="spin-slow tone-accent" role="img" aria-label="running" />;
    case "cancelled":
      return <Ban size={14} className="muted" role="img" aria-label="cancelled" />;
    default:
      return <CircleMinus size={14} className="muted" role="img" aria-label={state} />;
  }
};

const Checks = ({ checks }: { checks: readonly PrCheck[] }) => (
  <div className="pr-checks">
    <div className="pr-section-title">
      Checks <span className="muted">{checks_summary(checks)}</span>
    </div>
    {checks.length === 0 && <div className="muted">No checks on this branch.</div>}
    {checks.map((c, k) => {
      const body = (
        <>
          <CheckIcon state={c.state} />
          {c.avatar && <img className="avatar" src={c.avatar} alt="" />}
          <span className="check-name">{c.name}</span>
          {c.workflow && <span className="muted">{c.workflow}</span>}
        </>
      );
      return c.url ? (
        <button key={k} type="button" className={`check-row state-${c.state}`} onClick={() => void open_outside(c.url!)}>
          {body}
        </button>
      ) : (
        <div key={k} className={`check-row state-${c.state}`}>
          {body}
        </div>
      );
    })}
  </div>
);

const KIND_WORDS: Readonly<Record<PrComment["kind"], [string, string] | null>> = {
  comment: null,
  approved: ["approved", "tone-addition"],
  changes_requested: ["requested changes", "tone-destructive"],
  reviewed: ["reviewed", "muted"],
};

const file_name = (path: string) => path.split("/").pop() ?? path;

const Comments = ({ comments, cwd }: { comments: readonly PrComment[]; cwd: string }) => (
  <div className="pr-comments">
    <div className="pr-section-title">
      Comments {comments.length > 0 && <span className="muted">{comments.length}</span>}
    </div>
    {comments.length === 0 && <div className="muted">Nothing left on it yet.</div>}
    {comments.map((c, k) => (
      <CommentRow key={k} comment={c} cwd={cwd} />
    ))}
  </div>
);

const CommentRow = ({ comment, cwd }: { comment: PrComment; cwd: string }) => {
  const [open, set_open] = useState(false);
  const body = comment_body(comment.body);
  const word = KIND_WORDS[comment.kind];
  const replies = comment.replies.length;
  return (
    <div className="comment">
      <button type="button" className="comment-row" disabled={body === "" && replies === 0} aria-expanded={open} onClick={() => set_open(!open)}>
        {open ? <ChevronDown size={12} aria-hidden /> : <ChevronRight size={12} aria-hidden />}
        {comment.avatar && <img className="avatar" src={comment.avatar} alt="" />}
        <span className="author">{comment.author}</span>
        {word && <span className={word[1]}>{word[0]}</span>}
        {comment.path && <span title={comment.path}>{file_name(comment.path)}</span>}
        {comment.resolved && <span className="muted">resolved</span>}
        {!open && <span className="preview">{comment_preview(comment.body)}</span>}
        {!open && replies > 0 && <span className="muted">{replies === 1 ? "1 reply" : `${replies} replies`}</span>}
        <span className="muted age">{relative_age(comment.createdAt)}</span>
      </button>
      {open && (
        <div className="comment-body">
          {body && <Markdown text={body} cwd={cwd} />}
          {replies > 0 && (
            <div className="replies">
              {comment.replies.map((r, k) => (
                <Reply key={k} reply={r} cwd={cwd} />
              ))}
            </div>
          )}
        </div>
      )}
    </div>
  );
};

const Reply = ({ reply, cwd }: { reply: PrComment; cwd: string }) => (
  <div className="reply">
    <div className="reply-head">
      {reply.path && <span title={reply.path}>{file_name(reply.path)}</span>}
      {reply.avatar && <img className="avatar" src={reply.avatar} alt="" />}
      <span className="author">{reply.author}</span>
      {reply.resolved && <span className="muted">resolved</span>}
      <span className="muted age">{relative_age(reply.createdAt)}</span>
    </div>
    <Markdown text={comment_body(reply.body)} cwd={cwd} />
    {reply.replies.map((r, k) => (
      <Reply key={k} reply={r} cwd={cwd} />
    ))}
  </div>
);

// how long the copy button shows its check after copying
const COPIED_MS = 1600;

const MissingCli = ({ kind, cwd, loading, refresh }: { kind: "no_cli" | "not_authenticated"; cwd: string; loading: boolean; refresh: () => void }) => {
  const command = kind === "no_cli" ? "sudo apt install gh" : "gh auth login";
  const [copied, set_copied] = useState(false);
  const [checking, set_checking] = useState(false);
  const [still_missing, set_still_missing] = useState(false);
  const recheck = async () => {
    if (kind === "not_authenticated") return refresh();
    set_checking(true);
    const found = await invoke("recheck_gh", {}).catch(() => false);
    set_checking(false);
    set_still_missing(!found);
    if (found) refresh();
  };
  return (
    <div className="pr-panel missing-cli">
      <p>{kind === "no_cli" ? "This branch's pull requests belong here. Tolk reads them through GitHub's CLI." : "GitHub's CLI is here but not logged in."}</p>
      <div className="code-box">
        <code>{command}</code>
        <button
          type="button"
          className="icon-button"
          aria-label={`Copy ${command}`}
          onClick={() =>
            void navigator.clipboard
              ?.writeText(command)
              .then(() => {
                set_copied(true);
                setTimeout(() => set_copied(false), COPIED_MS);
              })
              .catch(() => {})
          }
        >
          {copied ? <Check size={14} aria-hidden /> : <Copy size={14} aria-hidden />}
        </button>
      </div>
      <div className="missing-cli-actions">
        <OpenInAppButton path={cwd} opener="terminal" />
        <button type="button" className="outline" disabled={checking || loading} onClick={() => void recheck()}>
          {checking || loading ? "Looking…" : "Recheck"}
        </button>
      </div>
      {still_missing && (
        <p className="muted">
          Still no <code>gh</code> — Tolk looks where your login shell looks.
        </p>
      )}
    </div>
  );
};
