// One turn of a conversation: the prompt bubble, the agent's work folded
// into segments, and the final answer.
import { createContext, memo, useContext, useLayoutEffect, useMemo, useRef, useState } from "react";
import { Image as ImageIcon } from "lucide-react";
import type { AgentEvent, ToolCallStarted, UserMessage } from "../core/events";
import { avatar_data_url } from "../core/avatar";
import { ImageStrip } from "./links";
import { Markdown } from "./LazyMarkdown";
import { is_tinted, PromptText } from "./PromptText";
import { compact_number, strip_inter_session_prefix } from "./tokens";
import { GroupRow, ToolRow, EditsList } from "./ToolRow";
import { drawable_final, fold_turn, is_stopped, reset_clause, type Item, type SubagentRun, type Turn, type ViewMaps } from "./turns";

const SenderFace = ({ id, title }: { id: string; title: string }) => {
  const [broken, set_broken] = useState(false);
  const url = useMemo(() => avatar_data_url(id, { size: 20 }), [id]);
  if (broken) return <span className="face-badge">{(title.trim()[0] ?? "?").toUpperCase()}</span>;
  return <img className="face" src={url} width={20} height={20} alt="" onError={() => set_broken(true)} />;
};

const UserBubble = ({ event, cwd }: { event: AgentEvent; cwd: string | null }) => {
  if (event.payload.type !== "user_message") return null;
  const p = event.payload;
  const bare = p.images.filter((i) => !i.path && !i.url).length;
  const text = (p.from ? strip_inter_session_prefix(p.text) : p.text).replace(/\\n/g, "\n");
  return (
    <div className={`user-bubble${event.id.startsWith("provisional:") ? " provisional" : ""}`} data-event={event.id}>
      {p.from && (
        <div className="sender">
          <SenderFace id={p.from.sessionId} title={p.from.title} />
          {p.from.title}
        </div>
      )}
      <ImageStrip images={p.images} form="sent" />
      {Array.from({ length: bare }, (_, k) => (
        <div key={k} className="note image-line">
          <ImageIcon size={13} aria-hidden /> image
        </div>
      ))}
      {text && <ClampedBubble text={text} cwd={p.cwd ?? cwd} issues={p.issues} />}
    </div>
  );
};

// Long prompts are clamped to this many lines until expanded
const CLAMP_LINES = 20;

const ClampedBubble = ({ text, cwd, issues }: { text: string; cwd: string | null; issues: UserMessage["issues"] }) => {
  const body = useRef<HTMLDivElement>(null);
  const [expanded, set_expanded] = useState(false);
  const [overflows, set_overflows] = useState(false);
  useLayoutEffect(() => {
    const el = body.current;
    if (!el || expanded) return;
    const measure = () => set_overflows(el.scrollHeight > el.clientHeight + 1);
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [text, expanded]);
  return (
    <div className={`bubble${is_tinted(text) ? " tinted" : ""}`}>
      <div
        ref={body}
        className={expanded ? "bubble-text" : "bubble-text clamped"}
        style={expanded ? undefined : { WebkitLineClamp: CLAMP_LINES }}
        onFocus={(e) => {
          // a control below the clamp that takes the focus is shown
          const el = body.current;
          if (!expanded && el && e.target instanceof HTMLElement && e.target.offsetTop >= el.clientHeight) set_expanded(true);
        }}
      >
        <PromptText text={text} cwd={cwd} issues={issues} />
      </div>
      {(overflows || expanded) && (
        <button type="button" className="show-more" onClick={() => set_expanded((x) => !x)}>
          {expanded ? "Show less" : "Show more"}
        </button>
      )}
    </div>
  );
};

/** Opens a subagent run in the panel; given by the conversation, so the memoised turns need not carry it. */
export const OpenRunContext = createContext<((run_id: string) => void) | null>(null);

const SubagentRow = ({ run }: { run: SubagentRun }) => {
  const open = useContext(OpenRunContext);
  const text = (run.done ? run.description : (run.status ?? run.description)) ?? run.label ?? "Subagent";
  const live = !run.done && !run.background;
  const body = (
    <>
      {live && <span className="glyph" data-state="listening" role="img" aria-label="Listening…" />}
      <span className={live ? "shimmer" : undefined}>{text}</span>
    </>
  );
  return open ? (
    <button type="button" className="subagent-row" data-run={run.id} onClick={() => open(run.id)}>
      {body}
    </button>
  ) : (
    <div className="subagent-row" data-run={run.id}>
      {body}
    </div>
  );
};

const EventRow = ({ event, view, cwd }: { event: AgentEvent; view: ViewMaps; cwd: string | null }) => {
  const p = event.payload;
  switch (p.type) {
    case "user_message":
      return <UserBubble event={event} cwd={cwd} />;
    case "assistant_text":
      return <Markdown text={p.text} cwd={cwd} />;
    case "reasoning":
      return p.encrypted || !p.text.trim() ? null : (
        <details className="thought">
          <summary>Thought</summary>
          <div className="thought-text">{p.text}</div>
        </details>
      );
    case "tool_call_started": {
      const run = view.runs.get(p.callId);
      if (run && !run.inline) return <SubagentRow run={run} />;
      const result = view.results.get(p.callId);
      return <ToolRow event={event} result={result} edits={view.edits.get(p.callId)} />;
    }
    case "file_edits":
      return p.callId ? null : <EditsList edits={p.edits} />;
    case "error":
      return <div className={p.level === "notice" ? "note" : "error-row"}>{p.message}</div>;
    case "rate_limited":
      return p.usingOverage ? (
        <div className="note">Plan limit reached — now billed as usage.{reset_clause(p.resetsAt)}</div>
      ) : (
        <div className="error-row">
          Usage limit reached.{reset_clause(p.resetsAt)}
          {p.overageDisabledReason === "org_level_disabled" ? " Your organization has overage turned off." : ""}
        </div>
      );
    case "permission_denied": {
      const first = p.message.split("\n")[0];
      return <div className="note">{/denied/i.test(first.slice(0, 40)) ? first : `Permission denied. ${first}`}</div>;
    }
    case "context_compacted": {
      const saved = p.preTokens !== null && p.postTokens !== null ? p.preTokens - p.postTokens : 0;
      return <div className="note">Compacted{saved > 0 ? ` Saved ${compact_number(saved)} tokens` : ""}</div>;
    }
    default:
      return null;
  }
};

const ItemView = ({ item, view, cwd }: { item: Item; view: ViewMaps; cwd: string | null }) =>
  item.kind === "group" ? <GroupRow group={item} results={view.results} edits={view.edits} /> : <EventRow event={item.event} view={view} cwd={cwd} />;

export const TurnView = memo(
  ({ turn, view, cwd, skip = "" }: { turn: Turn; view: ViewMaps; cwd: string | null; skip?: string }) => {
    const segments = fold_turn(turn);
    const left_out = skip === "" ? null : new Set(skip.split(" "));
    const work = left_out ? turn.work.filter((item) => !left_out.has(item.key)) : turn.work;
    const [open, set_open] = useState<Record<number, boolean>>({});
    const completed = turn.completed?.payload.type === "turn_completed" ? turn.completed.payload : null;
    const last_open = segments ? open[segments.length - 1] === true : true;
    return (
      <section className="turn" data-turn={turn.key}>
        {turn.prompt && <UserBubble event={turn.prompt} cwd={cwd} />}
        {segments
          ? segments.map((seg, k) => (
              <div key={k} className="segment">
                {seg.summary && (
                  <button type="button" className="summary" onClick={() => set_open((o) => ({ ...o, [k]: !o[k] }))}>
                    {seg.summary}
                  </button>
                )}
                {open[k] && seg.items.map((item) => <ItemView key={item.key} item={item} view={view} cwd={cwd} />)}
                {seg.queued && <ItemView item={seg.queued} view={view} cwd={cwd} />}
              </div>
            ))
          : work.map((item) => <ItemView key={item.key} item={item} view={view} cwd={cwd} />)}
        {segments && !last_open && turn.finalText && <Markdown text={turn.finalText} cwd={cwd} />}
        {turn.failed && completed && <div className="error-row">{drawable_final(completed.finalText)?.trim() || "Turn failed"}</div>}
        {completed && is_stopped(completed) && <div className="note stopped">Stopped</div>}
      </section>
    );
  },
  // a turn kept from the previous view may still have calls whose results or runs moved on
  (a, b) =>
    a.cwd === b.cwd &&
    a.skip === b.skip &&
    (a.turn === b.turn || (a.turn.key === b.turn.key && a.turn.completed === b.turn.completed && same_work(a.turn.work, b.turn.work) && a.turn.finalText === b.turn.finalText)) &&
    (a.view === b.view || same_calls(a, b)),
);

const same_work = (a: readonly Item[], b: readonly Item[]) =>
  a.length === b.length && a.every((x, k) => (x.kind === "event" && b[k].kind === "event" ? x.event === (b[k] as typeof x).event : x.key === b[k].key && x.kind === "group" && (b[k] as typeof x).calls.length === x.calls.length));

const same_calls = (a: { turn: Turn; view: ViewMaps }, b: { turn: Turn; view: ViewMaps }) =>
  a.turn.work.every((item) => {
    const calls = item.kind === "group" ? item.calls : item.event.payload.type === "tool_call_started" ? [item.event] : [];
    return calls.every((c) => {
      const id = (c.payload as ToolCallStarted).callId;
      return a.view.results.get(id) === b.view.results.get(id) && a.view.edits.get(id) === b.view.edits.get(id) && same_run(a.view.runs.get(id), b.view.runs.get(id));
    });
  });

const same_run = (a: SubagentRun | undefined, b: SubagentRun | undefined) =>
  a === b ||
  (a !== undefined &&
    b !== undefined &&
    a.status === b.status &&
    a.description === b.description &&
    a.label === b.label &&
    a.done === b.done &&
    a.background === b.background &&
    a.events.length === b.events.length);
