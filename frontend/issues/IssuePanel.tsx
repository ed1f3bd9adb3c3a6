// Issues in detail: the linked-issues tab of a session's right panel, and
// the picked issue on the issues page.
import "./issues.css";
import { useEffect, useState } from "react";
import { ChevronDown, ChevronRight, ExternalLink, FileText, X } from "lucide-react";
import { ImageStrip, open_outside } from "../chat/links";
import { description_segments, fetch_asset, size_label } from "./issue-assets";
import { invoke } from "../core/commands";
import { show_error, SESSION } from "../core/session";
import { update_item, update_session } from "../core/session/state";
import { useStore } from "../core/store";
import { Markdown } from "../chat/LazyMarkdown";
import { LAYOUT } from "../shell/layout-state";
import { relative_age } from "../shell/sections";
import { NO_TAB, type SlotProps, type TabInfo } from "../shell/slot-props";
import { short_key, tracker_of, type IssueAsset, type IssueDetail, type IssueError, type IssueRef } from "./issue-rules";
import { find_cached_issue, GENERATION, updateIssue, useIssueDetails } from "./issue-store";
import { IssueLabelChip, PriorityIcon, PriorityPicker, StateIcon, StatusPicker } from "./IssueWidgets";

const refs_of = (issues: readonly Readonly<Record<string, unknown>>[]): IssueRef[] =>
  issues.filter((i): i is IssueRef => typeof i.identifier === "string" && typeof i.id === "string");

const useLinked = (session_id: string) => refs_of(useStore(SESSION).sessionIndexItems.find((i) => i.sessionId === session_id)?.issues ?? []);

const panel_message = (e: IssueError) =>
  e.kind === "not_connected"
    ? "Connect a tracker on the Issues page to see this issue."
    : e.kind === "unauthorized"
      ? "Linear rejected the saved key. Disconnect it in Settings, then paste a new one on the Issues page."
      : e.kind === "offline"
        ? "Could not reach Linear."
        : e.detail;

export const unlinkIssue = async (session_id: string, id: string) => {
  try {
    const issues = await invoke("unlink_issue", { sessionId: session_id, key: id });
    update_item(session_id, (x) => ({ ...x, issues }));
    update_session(session_id, (x) => ({ ...x, issues }));
  } catch (error) {
    show_error(error);
  }
};

export const useIssueTab = (session_id: string): TabInfo => {
  const linked = useLinked(session_id);
  const layout = useStore(LAYOUT);
  const shown = !!layout.panelOpen[session_id] && layout.panelTab[session_id] === "issue";
  const { loading, refresh } = useIssueDetails(linked, shown);
  if (linked.length === 0) return NO_TAB;
  return { available: true, count: linked.length, refresh, loading };
};

export const IssuePanel = ({ sessionId, active, issueId }: SlotProps) => {
  const linked = useLinked(sessionId);
  useStore(GENERATION);
  const picked = issueId ? [picked_ref(issueId)] : null;
  const shown = picked ?? linked;
  const { details, loading, unavailable } = useIssueDetails(shown, active);
  return (
    <IssueCards
      sessionId={picked ? null : sessionId}
      issues={shown}
      details={details}
      loading={loading}
      unavailable={unavailable}
      onUnlink={(s, id) => void unlinkIssue(s, id)}
    />
  );
};

const picked_ref = (identifier: string): IssueRef => {
  const i = find_cached_issue(identifier);
  return i ? { tracker: i.tracker, id: i.id, identifier, title: i.title, url: i.url } : { tracker: tracker_of(identifier), id: identifier, identifier, title: "", url: "" };
};

type CardsProps = Readonly<{
  sessionId: string | null;
  issues: readonly IssueRef[];
  details: Readonly<Record<string, IssueDetail>>;
  loading: boolean;
  unavailable: IssueError | null;
  onUnlink?: (sessionId: string, id: string) => void;
}>;

export const IssueCards = ({ sessionId, issues, details, loading, unavailable, onUnlink }: CardsProps) => (
  <div className="issue-panel">
    {unavailable && <div className="issue-error">{panel_message(unavailable)}</div>}
    {issues.length === 0 && <div className="empty-note">No issue on this session.</div>}
    {issues.map((ref, k) => (
      <IssueCard key={ref.identifier} issue={ref} detail={details[ref.identifier] ?? null} loading={loading} collapsible={issues.length > 1} startOpen={k === 0} sessionId={sessionId} onUnlink={onUnlink} />
    ))}
  </div>
);

const IssueCard = ({
  issue,
  detail,
  loading,
  collapsible,
  startOpen,
  sessionId,
  onUnlink,
}: {
  issue: IssueRef;
  detail: IssueDetail | null;
  loading: boolean;
  collapsible: boolean;
  startOpen: boolean;
  sessionId: string | null;
  onUnlink?: (sessionId: string, id: string) => void;
}) => {
  const [open, set_open] = useState(startOpen);
  const shown = !collapsible || open;
  // a link made from a bare tag, or a pick not in any cached list, carries no address: the detail's holds
  const url = issue.url || detail?.url || "";
  const open_issue = () => void (url && open_outside(url));
  return (
    <section className="issue-card" aria-label={issue.identifier}>
      <header
        className="issue-card-header"
        onClick={(e) => {
          if (e.metaKey || e.ctrlKey) open_issue();
        }}
      >
        {collapsible && (
          <button type="button" className="icon-button" aria-expanded={open} aria-label={open ? "Collapse" : "Expand"} onClick={() => set_open(!open)}>
            {open ? <ChevronDown size={14} aria-hidden /> : <ChevronRight size={14} aria-hidden />}
          </button>
        )}
        {issue.tracker === "linear" &&
          (detail ? <PriorityPicker priority={detail.priority} onPick={(priority) => void updateIssue(detail, { priority })} /> : <PriorityIcon priority="none" />)}
        <span className="issue-key" title={issue.identifier}>
          {short_key(issue.identifier)}
        </span>
        {detail ? (
          <StatusPicker state={detail.state} states={detail.states} onPick={(state) => void updateIssue(detail, { state })} />
        ) : (
          <StateIcon state={{ kind: "other", color: "#bec2c8" }} label={loading ? "Loading" : "Unknown"} />
        )}
        <span className="issue-title">{detail?.title ?? issue.title}</span>
        {sessionId && onUnlink && (
          <button type="button" className="icon-button hover-only" aria-label={`Remove ${issue.identifier}`} title={`Remove ${issue.identifier} from this session`} onClick={() => onUnlink(sessionId, issue.id)}>
            <X size={14} aria-hidden />
          </button>
        )}
        <button type="button" className="icon-button" aria-label={`Open ${issue.identifier} in the browser`} title={`Open ${issue.identifier} in the browser`} onClick={open_issue}>
          <ExternalLink size={14} aria-hidden />
        </button>
      </header>
      {shown && (detail ? <IssueBody detail={detail} /> : <div className="muted">{loading ? "Reading the issue…" : "Could not read this issue."}</div>)}
    </section>
  );
};

const IssueBody = ({ detail }: { detail: IssueDetail }) => (
  <div className="issue-body">
    <div className="issue-meta muted">
      {detail.author && <span>{detail.author.name} opened this</span>}
      {detail.assignee && <span>{detail.assignee.name}</span>}
      {detail.project && <span>{detail.project}</span>}
      {relative_age(detail.updatedAt) && <span>Updated {relative_age(detail.updatedAt)}</span>}
    </div>
    {detail.labels.length > 0 && (
      <div className="issue-labels">
        {detail.labels.map((l) => (
          <IssueLabelChip key={l.name} label={l} />
        ))}
      </div>
    )}
    {detail.description ? <Description text={detail.description} /> : <div className="muted">No description.</div>}
    {detail.comments.map((c, k) => (
      <div key={k} className="issue-comment">
        <div className="issue-comment-head">
          {c.author.avatar && <img className="avatar" src={c.author.avatar} alt="" />}
          <span className="author">{c.author.name}</span>
          <span className="muted">{relative_age(c.createdAt)}</span>
        </div>
        <Markdown text={c.body} />
      </div>
    ))}
  </div>
);

const Description = ({ text }: { text: string }) => (
  <>
    {description_segments(text).map((seg, k) =>
      seg.kind === "text" ? <Markdown key={k} text={seg.text} /> : <Attachment key={k} url={seg.url} name={seg.name} image={seg.kind === "image"} />,
    )}
  </>
);

const useAsset = (url: string) => {
  const [asset, set_asset] = useState<IssueAsset | null | undefined>(undefined);
  useEffect(() => {
    let live = true;
    void fetch_asset(url).then((a) => live && set_asset(a));
    return () => {
      live = false;
    };
  }, [url]);
  return asset;
};

const Attachment = ({ url, name, image }: { url: string; name: string; image: boolean }) => {
  const asset = useAsset(url);
  const [broken, set_broken] = useState(false);
  if (image && asset === undefined) return <div className="asset-placeholder" aria-label="Loading image" />;
  if (image && asset && asset.mime.startsWith("image/") && !broken)
    return (
      <div onErrorCapture={() => set_broken(true)}>
        <ImageStrip images={[{ path: null, url: asset.dataUrl, mimeType: asset.mime }]} form="returned" />
      </div>
    );
  return <FileCard name={name} asset={asset} />;
};

const FileCard = ({ name, asset }: { name: string; asset: IssueAsset | null | undefined }) => (
  <button
    type="button"
    className="file-card"
    disabled={!asset}
    onClick={() => {
      if (!asset) return;
      const a = document.createElement("a");
      a.href = asset.dataUrl;
      a.download = name;
      a.click();
    }}
  >
    <FileText size={16} aria-hidden />
    <span className="file-card-name">{name}</span>
    <span className="muted">{asset === undefined ? "Loading…" : asset ? size_label(asset.bytes) : "Unavailable"}</span>
  </button>
);
