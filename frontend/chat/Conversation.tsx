import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { AgentEvent, PermissionRequested, QuestionsAsked, ToolCallStarted } from "../core/events";
import { api_retry_of, compacting_of, handleAnswerQuestions, handleRespondPermission, loadOlderTurns, STREAMING, type LoadedSession, type QueuedEntry } from "../core/session";
import { ArrowDown, Image as ImageIcon } from "lucide-react";
import { register_shortcut } from "../shell/shortcuts";
import { FileLink, ImageStrip, open_link } from "./links";
import { useStore } from "../core/store";
import { avatar_data_url } from "../core/avatar";
import { Markdown } from "./Markdown";
import { compact_number, join_issue_titles, split_paths, strip_inter_session_prefix, tokenize_prompt, type Token } from "./tokens";
import { tool_target, shorten_path } from "./tools";
import { GroupRow, StreamingToolRow, ToolRow, EditsList } from "./ToolRow";
import { build_view, fold_turn, type Item, type SubagentRun, type Turn, type ViewModel } from "./turns";

const STEP = 8;
const STICK_PX = 40;
const ASK_HOLD_MS = 500;
const WORDS = ["Working", "Cooking", "Brewing", "Thinking"];

const TokenView = ({ token, cwd }: { token: Token; cwd: string | null }) => {
  switch (token.kind) {
    case "command":
      return <span className="tok-command">{token.text}</span>;
    case "mention":
      return (
        <FileLink path={token.inner ?? ""} cwd={cwd} title={token.inner}>
          <span className="tok-mention">@{(token.inner ?? "").split("/").pop()}</span>
        </FileLink>
      );
    case "path":
      return (
        <FileLink path={token.inner ?? ""} line={token.line} cwd={cwd} title={token.text}>
          <span className="tok-mention">
            @{(token.inner ?? "").split("/").pop()}
            {token.line ? `:${token.line}` : ""}
          </span>
        </FileLink>
      );
    case "issue":
      return <span className="tok-issue">{token.text}</span>;
    case "session":
      return <span className="tok-session">{token.inner}</span>;
    case "url":
      return (
        <button type="button" className="tok-url" onClick={(e) => open_link(token.href ?? token.text, e)}>
          {token.text}
        </button>
      );
    case "strong":
      return <strong>{token.inner}</strong>;
    case "em":
      return <em>{token.inner}</em>;
    case "strike":
      return <s>{token.inner}</s>;
    case "code":
      return <code>{token.inner}</code>;
    case "link":
      return (
        <button type="button" className="tok-url" onClick={(e) => open_link(token.href ?? "", e)}>
          {token.inner}
        </button>
      );
    case "text":
      return <>{token.text}</>;
  }
};

export const PromptText = ({ text, cwd = null }: { text: string; cwd?: string | null }) => {
  const tokens = split_paths(join_issue_titles(tokenize_prompt(text), () => undefined));
  return (
    <>
      {tokens.map((t, k) => (
        <TokenView key={k} token={t} cwd={cwd} />
      ))}
    </>
  );
};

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
      {text && (
        <div className="bubble">
          <PromptText text={text} cwd={p.cwd ?? cwd} />
        </div>
      )}
    </div>
  );
};

const reset_clause = (at: string | null) => {
  if (!at) return "";
  const d = new Date(at);
  if (Number.isNaN(d.getTime())) return "";
  return ` Resets ${d.toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" })}.`;
};

const SubagentRow = ({ run }: { run: SubagentRun }) => {
  const text = (run.done ? run.description : (run.status ?? run.description)) ?? run.label ?? "Subagent";
  const live = !run.done && !run.background;
  return (
    <div className="subagent-row" data-run={run.id}>
      {live && <span className="glyph" aria-label="Listening…" />}
      <span className={live ? "shimmer" : undefined}>{text}</span>
    </div>
  );
};

const EventRow = ({ event, view, cwd }: { event: AgentEvent; view: ViewModel; cwd: string | null }) => {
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
      return (
        <>
          <ToolRow event={event} result={result} edits={view.edits.get(p.callId)} />
          {result && result.images.length > 0 && <ImageStrip images={result.images} form="returned" />}
        </>
      );
    }
    case "file_edits":
      return p.callId ? null : <EditsList edits={p.edits} />;
    case "error":
      return <div className="error-row">{p.message}</div>;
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

const ItemView = ({ item, view, cwd }: { item: Item; view: ViewModel; cwd: string | null }) =>
  item.kind === "group" ? <GroupRow group={item} results={view.results} edits={view.edits} /> : <EventRow event={item.event} view={view} cwd={cwd} />;

const TurnView = memo(
  ({ turn, view, cwd }: { turn: Turn; view: ViewModel; cwd: string | null }) => {
    const segments = fold_turn(turn);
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
          : turn.work.map((item) => <ItemView key={item.key} item={item} view={view} cwd={cwd} />)}
        {segments && !last_open && turn.finalText && <Markdown text={turn.finalText} />}
        {turn.failed && completed && <div className="error-row">{completed.finalText?.trim() || "Turn failed"}</div>}
      </section>
    );
  },
  (a, b) => a.cwd === b.cwd && (a.turn === b.turn || (a.turn.key === b.turn.key && a.turn.completed === b.turn.completed && same_work(a.turn.work, b.turn.work) && a.turn.finalText === b.turn.finalText && same_calls(a, b))),
);

const same_work = (a: readonly Item[], b: readonly Item[]) =>
  a.length === b.length && a.every((x, k) => (x.kind === "event" && b[k].kind === "event" ? x.event === (b[k] as typeof x).event : x.key === b[k].key && x.kind === "group" && (b[k] as typeof x).calls.length === x.calls.length));

const same_calls = (a: { turn: Turn; view: ViewModel }, b: { turn: Turn; view: ViewModel }) =>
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

const PermissionCard = ({ event }: { event: AgentEvent & { payload: PermissionRequested } }) => {
  const p = event.payload;
  const [answered, set_answered] = useState(false);
  const ORDER = ["once", "always_rule", "always_directory", "switch_mode", "deny"];
  const options = [...p.options].sort((a, b) => ORDER.indexOf(a.kind) - ORDER.indexOf(b.kind));
  const target = tool_target({ name: p.toolName, toolType: "other", input: p.input });
  return (
    <div className="card permission" role="group" aria-label="Permission request">
      {target && <pre className="argument">{target.startsWith("/") ? shorten_path(target) : target}</pre>}
      <div className="description">{p.description ?? p.title ?? p.displayName ?? p.toolName}</div>
      <div className="options">
        {options.map((o) => (
          <button
            key={o.id}
            type="button"
            disabled={answered}
            className={o.kind === "once" ? "primary" : o.kind === "deny" ? "destructive" : "outline"}
            onClick={() => {
              set_answered(true);
              void handleRespondPermission(event.sessionId, p.requestId, o.id);
            }}
          >
            {o.label}
          </button>
        ))}
      </div>
    </div>
  );
};

const QuestionsCard = ({ event }: { event: AgentEvent & { payload: QuestionsAsked } }) => {
  const p = event.payload;
  const [step, set_step] = useState(0);
  const [chosen, set_chosen] = useState<Record<number, string[]>>({});
  const [free, set_free] = useState<Record<number, string>>({});
  const [sent, set_sent] = useState(false);
  const q = p.questions[step];
  const last = step === p.questions.length - 1;
  const send = () => {
    const answers: Record<string, string> = {};
    p.questions.forEach((question, k) => {
      const parts = [...(chosen[k] ?? []), free[k] ?? ""].map((s) => s.trim()).filter(Boolean);
      if (parts.length) answers[question.question] = parts.join(", ");
    });
    set_sent(true);
    void handleAnswerQuestions(event.sessionId, p.requestId, answers);
  };
  const pick = (label: string) =>
    set_chosen((c) => {
      const now = c[step] ?? [];
      if (!q.multiSelect) return { ...c, [step]: [label] };
      return { ...c, [step]: now.includes(label) ? now.filter((l) => l !== label) : [...now, label] };
    });
  if (!q) return null;
  return (
    <div className="card questions" role="group" aria-label="Questions">
      {p.questions.length > 1 && (
        <div className="progress">
          Question {step + 1} of {p.questions.length}
        </div>
      )}
      <div className="question">{q.question}</div>
      <div className="choices" role={q.multiSelect ? "group" : "radiogroup"}>
        {q.options.map((o) => (
          <label key={o.label} className="choice">
            <input type={q.multiSelect ? "checkbox" : "radio"} name={`${p.requestId}-${step}`} checked={(chosen[step] ?? []).includes(o.label)} onChange={() => pick(o.label)} />
            <span className="label">{o.label}</span>
            {o.description && <span className="desc">{o.description}</span>}
          </label>
        ))}
      </div>
      {q.freeText && (
        <textarea aria-label="Another answer" placeholder="Something else…" rows={1} value={free[step] ?? ""} onChange={(e) => set_free((f) => ({ ...f, [step]: e.target.value }))} />
      )}
      <div className="buttons">
        {step > 0 && (
          <button type="button" disabled={sent} onClick={() => set_step(step - 1)}>
            Previous
          </button>
        )}
        <button type="button" disabled={sent} onClick={() => (last ? send() : set_step(step + 1))}>
          Skip
        </button>
        {last ? (
          <button type="button" className="primary" disabled={sent} onClick={send}>
            Send
          </button>
        ) : (
          <button type="button" className="primary" disabled={sent} onClick={() => set_step(step + 1)}>
            Next
          </button>
        )}
      </div>
    </div>
  );
};

const LiveFooter = ({ session, busy, working, asks, held }: { session: LoadedSession; busy: boolean; working: { tokens: number } | null; asks: number; held: boolean }) => {
  const block = useStore(STREAMING)[session.sessionId] ?? null;
  const [word] = useState(() => WORDS[Math.floor(Math.random() * WORDS.length)]);
  const streaming = block !== null && (block.type === "tool_use" ? block.name !== null : block.text !== "");
  return (
    <div className="live-footer">
      {block?.type === "tool_use" && block.name && <StreamingToolRow name={block.name} partial={block.text} />}
      {block?.type === "thinking" && block.text && (
        <div className="thinking">
          <span className="glyph" aria-label="Composing…" />
          Thinking <span className="thought-text">{block.text.length > 280 ? `${block.text.slice(0, 280)}…` : block.text}</span>
        </div>
      )}
      {block?.type === "text" && block.text && <Markdown text={block.text} streaming />}
      {busy && working && asks === 0 && !held && (!streaming || session.harness === "fx") && (
        <div className="working" role="status">
          <span className="glyph" aria-label="Listening…" />
          {word}
          {working.tokens > 0 ? ` ${compact_number(working.tokens)} tokens` : ""}
        </div>
      )}
    </div>
  );
};

type Props = Readonly<{
  session: LoadedSession;
  busy: boolean;
  working: { tokens: number } | null;
  queued: readonly QueuedEntry[];
  liveTaskIds: ReadonlySet<string>;
  backgroundTasks?: number;
  onOpenSubagents?: () => void;
}>;

const retry_text = (r: NonNullable<ReturnType<typeof api_retry_of>>) => {
  const extra = [r.status !== null ? String(r.status) : null, r.reason].filter(Boolean).join(" ");
  return `Retrying — attempt ${r.attempt} of ${r.maxRetries}${extra ? ` (${extra})` : ""}`;
};

export const Conversation = ({ session, busy, working, queued, liveTaskIds, backgroundTasks = 0, onOpenSubagents }: Props) => {
  const view = useMemo(() => build_view(session.events, { busy, liveTaskIds, inlineSubagents: session.harness === "fx" }), [session.events, busy, liveTaskIds, session.harness]);
  const scroller = useRef<HTMLDivElement>(null);
  const stuck = useRef(true);
  const anchor = useRef<{ key: string; offset: number } | null>(null);
  const [steps, set_steps] = useState(1);
  const first = Math.max(0, view.turns.length - steps * STEP);

  // a new session starts stuck to the bottom, drawing its newest turns first
  useEffect(() => {
    stuck.current = true;
    anchor.current = null;
    set_steps(1);
  }, [session.sessionId]);

  useEffect(() => {
    if (first === 0) return;
    const timer = setTimeout(() => set_steps((n) => n + 1), 0);
    return () => clearTimeout(timer);
  }, [first]);

  // Keep what the user reads in place while turns are drawn above it.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    if (stuck.current) {
      el.scrollTop = el.scrollHeight;
      return;
    }
    const a = anchor.current;
    if (!a) return;
    const node = el.querySelector<HTMLElement>(`[data-turn="${CSS.escape(a.key)}"]`);
    if (node) el.scrollTop = node.offsetTop - a.offset;
  });

  const [asks, set_asks] = useState(view.pendingAsks);
  useEffect(() => {
    if (view.pendingAsks.length > 0) {
      set_asks(view.pendingAsks);
      return;
    }
    const timer = setTimeout(() => set_asks(view.pendingAsks), ASK_HOLD_MS);
    return () => clearTimeout(timer);
  }, [view.pendingAsks]);

  // while stuck, any growth (images loading, resizing) keeps the bottom in view
  const column = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = scroller.current;
    const inner = column.current;
    if (!el || !inner || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      if (stuck.current) el.scrollTop = el.scrollHeight;
    });
    observer.observe(inner);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const [away, set_away] = useState(false);
  // a scroll the view started itself does not unstick it
  const seeking = useRef(false);
  const to_bottom = () => {
    const el = scroller.current;
    if (!el) return;
    stuck.current = true;
    seeking.current = true;
    el.scrollTo({ top: el.scrollHeight, behavior: busy ? "auto" : "smooth" });
  };
  const to_bottom_ref = useRef(to_bottom);
  to_bottom_ref.current = to_bottom;
  useEffect(() => register_shortcut("chat.bottom", () => to_bottom_ref.current()), []);

  const on_scroll = () => {
    const el = scroller.current;
    if (!el) return;
    const distance = el.scrollHeight - el.scrollTop - el.clientHeight;
    if (seeking.current) {
      if (distance <= STICK_PX) seeking.current = false;
      set_away(distance > STICK_PX);
      return;
    }
    stuck.current = distance <= STICK_PX;
    set_away(distance > STICK_PX);
    // the first turn reaching into view, found by bisection: turns are in order
    const turns = el.querySelectorAll<HTMLElement>("[data-turn]");
    let lo = 0;
    let hi = turns.length - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (turns[mid].offsetTop + turns[mid].offsetHeight > el.scrollTop) hi = mid;
      else lo = mid + 1;
    }
    const node = turns[lo];
    if (node) anchor.current = { key: node.dataset.turn!, offset: node.offsetTop - el.scrollTop };
    if (first === 0 && el.scrollTop < 200 && session.olderBefore !== null) void loadOlderTurns(session.sessionId);
  };

  const drawn = view.turns.slice(first);
  const last = view.turns[view.turns.length - 1];
  const compacting = compacting_of(session.events, busy);
  const retry = api_retry_of(session.events, busy);
  return (
    <div className="conversation-pane">
    <div
      className="conversation"
      ref={scroller}
      onScroll={on_scroll}
      onWheel={(e) => {
        if (e.deltaY < 0) {
          seeking.current = false;
          stuck.current = false;
        }
      }}
      data-session={session.sessionId}
    >
      <div className="column" ref={column}>
        {drawn.map((turn) => (
          <TurnView key={turn.key} turn={turn} view={view} cwd={session.cwd} />
        ))}
        {(!last || !last.completed) && <LiveFooter session={session} busy={busy} working={working} asks={asks.length} held={compacting || retry !== null} />}
        {asks.map((e) =>
          e.payload.type === "permission_requested" ? (
            <PermissionCard key={e.id} event={e as AgentEvent & { payload: PermissionRequested }} />
          ) : (
            <QuestionsCard key={e.id} event={e as AgentEvent & { payload: QuestionsAsked }} />
          ),
        )}
        {queued.map((q) => (
          <div key={q.message.id} className="queued">
            <ImageStrip images={q.attachments.filter((a) => a.preview).map((a) => ({ path: null, url: a.preview, mimeType: a.mimeType }))} form="sent" />
            <div className="bubble">
              <PromptText text={strip_inter_session_prefix(q.message.text).replace(/\\n/g, "\n")} cwd={session.cwd} />
            </div>
          </div>
        ))}
        {backgroundTasks > 0 && (
          <button
            type="button"
            className="live-row"
            aria-label={`Show ${backgroundTasks} background task${backgroundTasks === 1 ? "" : "s"} in the subagent panel`}
            onClick={onOpenSubagents}
          >
            <span className="glyph" aria-label="Weaving…" />
            {backgroundTasks} Background Task{backgroundTasks === 1 ? "" : "s"}
          </button>
        )}
        {compacting && (
          <div className="live-row" role="status">
            <span className="glyph" aria-label="Shaping…" />
            Compacting context
          </div>
        )}
        {retry && (
          <div className="live-row" role="status">
            <span className="glyph" aria-label="Searching…" />
            {retry_text(retry)}
          </div>
        )}
      </div>
    </div>
    {away && (
      <button type="button" className="scroll-bottom" aria-label="Scroll to bottom" title="Scroll to bottom" onClick={to_bottom}>
        <ArrowDown size={16} aria-hidden />
      </button>
    )}
    </div>
  );
};
