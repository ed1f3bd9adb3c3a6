import { memo, startTransition, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState, type KeyboardEvent } from "react";
import { flushSync } from "react-dom";
import type { AgentEvent, PermissionRequested, QuestionsAsked, ToolCallStarted } from "../core/events";
import { api_retry_of, compacting_of, handleAnswerQuestions, handleRespondPermission, loadOlderTurns, STREAMING, type LoadedSession, type QueuedEntry } from "../core/session";
import { ArrowDown, Image as ImageIcon } from "lucide-react";
import { register_shortcut } from "../app/shortcuts";
import { FileLink, ImageStrip, open_link } from "./links";
import { useStore } from "../core/store";
import { avatar_data_url } from "../core/avatar";
import { Markdown, prepare_markdown } from "./Markdown";
import { compact_number, join_issue_titles, split_paths, strip_inter_session_prefix, tokenize_prompt, type Token } from "./tokens";
import { tool_target, shorten_path } from "./tools";
import { GroupRow, StreamingToolRow, ToolRow, EditsList } from "./ToolRow";
import { fold_turn, open_view, type Item, type LazyView, type SubagentRun, type Turn, type ViewMaps } from "./turns";
import { active_checkpoint, layout_tops, mean_height, turns_between } from "./virtual";
import { CheckpointRail } from "./Rail";

const STICK_PX = 40;
// drawn beyond each edge of the view, so a fast wheel never meets a blank
const OVERSCAN_PX = 1600;
// turns mounted at each end of the drawn range per frame
const MOUNT_STEP = 2;
// turns beyond each end whose answers are parsed ahead, and the idle time a parse needs
const PREPARE_TURNS = 4;
const IDLE_SLACK_MS = 4;
// a turn's height until it has been measured once
const ESTIMATE_PX = 240;
// this close to the top of what is loaded, the next older page is asked for
const OLDER_PX = 200;
const ACTIVE_PX = 24;
const BOTTOM_ACTIVE_PX = 8;
const JUMP_PX = 12;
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

const ItemView = ({ item, view, cwd }: { item: Item; view: ViewMaps; cwd: string | null }) =>
  item.kind === "group" ? <GroupRow group={item} results={view.results} edits={view.edits} /> : <EventRow event={item.event} view={view} cwd={cwd} />;

const TurnView = memo(
  ({ turn, view, cwd }: { turn: Turn; view: ViewMaps; cwd: string | null }) => {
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
  // a turn kept from the previous view may still have calls whose results or runs moved on
  (a, b) =>
    a.cwd === b.cwd &&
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

const QuestionsCard = ({ event, active }: { event: AgentEvent & { payload: QuestionsAsked }; active: boolean }) => {
  const p = event.payload;
  const [step, set_step] = useState(0);
  const [chosen, set_chosen] = useState<Record<number, string[]>>({});
  const [free, set_free] = useState<Record<number, string>>({});
  const [sent, set_sent] = useState(false);
  const card = useRef<HTMLDivElement>(null);
  const q = p.questions[step];
  const last = step === p.questions.length - 1;
  const answered = (chosen[step]?.length ?? 0) > 0 || (free[step] ?? "").trim() !== "";
  const send = () => {
    if (sent) return;
    const answers: Record<string, string> = {};
    p.questions.forEach((question, k) => {
      const parts = [...(chosen[k] ?? []), free[k] ?? ""].map((s) => s.trim()).filter(Boolean);
      if (parts.length) answers[question.question] = parts.join(", ");
    });
    set_sent(true);
    void handleAnswerQuestions(event.sessionId, p.requestId, answers);
  };
  const forward = () => (last ? send() : set_step(step + 1));
  const pick = (label: string) =>
    set_chosen((c) => {
      const now = c[step] ?? [];
      if (!q.multiSelect) return { ...c, [step]: [label] };
      return { ...c, [step]: now.includes(label) ? now.filter((l) => l !== label) : [...now, label] };
    });
  const answers_of = () => Array.from(card.current?.querySelectorAll<HTMLElement>(".choices input, textarea") ?? []);

  // the first answer takes the focus once; after a step it follows the card
  const focused_once = useRef(false);
  useEffect(() => {
    const el = card.current;
    if (!el || !active) return;
    const inside = el.contains(document.activeElement) || document.activeElement === document.body;
    if (focused_once.current && !inside) return;
    focused_once.current = true;
    answers_of()[0]?.focus();
  }, [step, active]);

  const on_key = (e: KeyboardEvent) => {
    if (sent || e.nativeEvent.isComposing) return;
    const target = e.target as HTMLElement;
    const in_text = target.tagName === "TEXTAREA";
    const plain = !e.metaKey && !e.ctrlKey && !e.altKey && !e.shiftKey;
    if (e.key === "Enter" && (e.metaKey || e.ctrlKey) && !e.altKey) {
      e.preventDefault();
      forward();
      return;
    }
    if (target.tagName === "BUTTON") return;
    if (e.key === "Enter" && plain) {
      e.preventDefault();
      if (answered) forward();
      return;
    }
    if (!plain || in_text) {
      // Up in a one-line answer field goes back to the choices
      if (in_text && plain && e.key === "ArrowUp" && !(target as HTMLTextAreaElement).value.slice(0, (target as HTMLTextAreaElement).selectionStart).includes("\n")) {
        const all = answers_of();
        const k = all.indexOf(target);
        if (k > 0) {
          e.preventDefault();
          all[k - 1].focus();
        }
      }
      return;
    }
    if (/^[1-9]$/.test(e.key)) {
      const option = q.options[Number(e.key) - 1];
      if (!option) return;
      e.preventDefault();
      pick(option.label);
      answers_of()[Number(e.key) - 1]?.focus();
    } else if (e.key === "ArrowLeft") {
      e.preventDefault();
      if (step > 0) set_step(step - 1);
    } else if (e.key === "ArrowRight") {
      e.preventDefault();
      if (answered && !last) set_step(step + 1);
    } else if (e.key === "ArrowUp" || e.key === "ArrowDown") {
      // moves between the answers without choosing (a radio would choose)
      e.preventDefault();
      const all = answers_of();
      const k = all.indexOf(target);
      all[Math.max(0, Math.min(all.length - 1, k + (e.key === "ArrowUp" ? -1 : 1)))]?.focus();
    }
  };

  if (!q) return null;
  return (
    <div className="card questions" role="group" aria-label="Questions" ref={card} onKeyDown={on_key}>
      {p.questions.length > 1 && (
        <div className="progress">
          Question {step + 1} of {p.questions.length}
        </div>
      )}
      <div className="question">{q.question}</div>
      <div className="choices" role={q.multiSelect ? "group" : "radiogroup"}>
        {q.options.map((o) => (
          <label key={o.label} className="choice">
            <input type={q.multiSelect ? "checkbox" : "radio"} name={`${p.requestId}-${step}`} checked={(chosen[step] ?? []).includes(o.label)} disabled={sent} onChange={() => pick(o.label)} />
            <span className="label">{o.label}</span>
            {o.description && <span className="desc">{o.description}</span>}
            {o.preview && <pre className="preview">{o.preview}</pre>}
          </label>
        ))}
      </div>
      {q.freeText && (
        <textarea
          aria-label="Another answer"
          placeholder="Something else…"
          rows={1}
          disabled={sent}
          value={free[step] ?? ""}
          onChange={(e) => {
            const el = e.target;
            set_free((f) => ({ ...f, [step]: el.value }));
            el.style.height = "auto";
            el.style.height = `${el.scrollHeight}px`;
          }}
        />
      )}
      <div className="buttons">
        {step > 0 && (
          <button type="button" disabled={sent} onClick={() => set_step(step - 1)}>
            Previous
          </button>
        )}
        <button type="button" disabled={sent} onClick={forward}>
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
  /** side panels are open: the rail steps back */
  crowded?: boolean;
  rail?: boolean;
  /** this pane has the keyboard */
  active?: boolean;
}>;

const retry_text = (r: NonNullable<ReturnType<typeof api_retry_of>>) => {
  const extra = [r.status !== null ? String(r.status) : null, r.reason].filter(Boolean).join(" ");
  return `Retrying — attempt ${r.attempt} of ${r.maxRetries}${extra ? ` (${extra})` : ""}`;
};

type Anchor = { key: string; offset: number };

export const Conversation = ({ session, busy, working, queued, liveTaskIds, backgroundTasks = 0, onOpenSubagents, crowded = false, rail = true, active = true }: Props) => {
  // turns that did not change are taken over from the previous view
  const previous = useRef<LazyView | null>(null);
  const view = useMemo(
    () => open_view(session.events, { busy, liveTaskIds, inlineSubagents: session.harness === "fx" }, previous.current),
    [session.events, busy, liveTaskIds, session.harness],
  );
  previous.current = view;
  const slots = view.slots;
  const scroller = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const stuck = useRef(true);
  // the first turn in view and its distance from the view's top
  const anchor = useRef<Anchor | null>(null);
  // a scroll the view started itself (to the bottom, to a checkpoint) does not unstick it
  const seeking = useRef(false);
  const jump = useRef<{ key: string; top: number } | null>(null);
  const heights = useRef(new Map<string, number>());
  const viewport = useRef({ top: 0, height: 800 });
  const list_top = useRef(16);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  // The margin beyond the view grows by a turn at each end per frame, in an
  // interruptible render: mounting many turns at once held the thread.
  const widen_frame = useRef(0);
  const widen = () => {
    if (widen_frame.current) return;
    widen_frame.current = requestAnimationFrame(() => {
      widen_frame.current = 0;
      startTransition(redraw);
    });
  };
  useEffect(() => () => cancelAnimationFrame(widen_frame.current), []);

  // a new session starts stuck to the bottom, its newest turns first
  const shown = useRef(session.sessionId);
  // A session just opened is drawn from the next frame on, its newest turns
  // first; drawing a screenful in the task that loaded it (parsing the
  // answers, the first layout) held the thread for over 100 ms.
  const opening = useRef(true);
  const filling = useRef(true);
  if (shown.current !== session.sessionId) {
    shown.current = session.sessionId;
    opening.current = true;
    filling.current = true;
    stuck.current = true;
    anchor.current = null;
    seeking.current = false;
    jump.current = null;
    heights.current = new Map();
  }

  const keys = useMemo(() => slots.map((t) => t.key), [slots]);
  const index_of = useMemo(() => new Map(keys.map((k, i) => [k, i])), [keys]);
  // bumped whenever a measured height changes
  const measured = useRef(0);
  const tops = useMemo(() => layout_tops(keys, heights.current, mean_height(heights.current, ESTIMATE_PX)), [keys, measured.current]);
  const total = tops[keys.length];

  // Only the turns near the viewport are in the page; the rest are spacers.
  const vp = viewport.current;
  let top = vp.top;
  const a = anchor.current;
  if (stuck.current && !seeking.current) top = list_top.current + total - vp.height;
  else if (a && !seeking.current && !jump.current && index_of.has(a.key)) top = list_top.current + tops[index_of.get(a.key)!] - a.offset;
  const v_from = top - list_top.current;
  const wanted = turns_between(tops, v_from - OVERSCAN_PX, v_from + vp.height + OVERSCAN_PX);
  const core = turns_between(tops, v_from, v_from + vp.height);
  const drawn = useRef({ start: 0, end: 0, tops, first: "", last: "" });
  let start = core.start;
  let end = core.end;
  {
    const was_start = index_of.get(drawn.current.first);
    const was_end = index_of.get(drawn.current.last);
    if (was_start !== undefined && was_end !== undefined) {
      const keep_start = Math.max(was_start, wanted.start);
      const keep_end = Math.min(was_end + 1, wanted.end);
      if (keep_start < keep_end) {
        start = Math.min(core.start, Math.max(wanted.start, keep_start - MOUNT_STEP));
        end = Math.max(core.end, Math.min(wanted.end, keep_end + MOUNT_STEP));
      }
    }
  }
  // the turn the view is held by is always in the page (a jump may put it just out of view)
  const held = a && !stuck.current ? index_of.get(a.key) : undefined;
  if (held !== undefined) {
    start = Math.min(start, held);
    end = Math.max(end, held + 1);
  }
  if (!stuck.current) filling.current = false;
  const blank = filling.current && opening.current;
  if (filling.current) {
    start = blank ? end : Math.max(start, Math.min(drawn.current.start, end) - MOUNT_STEP);
    if (start <= core.start) filling.current = false;
  }
  const complete = start === wanted.start && end === wanted.end;
  const checkpoint_turns = useMemo(() => view.checkpoints.map((c) => index_of.get(c.key) ?? 0), [view.checkpoints, index_of]);
  // the rail keeps its own active mark, so moving it redraws only the rail
  const show_active = useRef<(index: number) => void>(() => {});

  const range_moved = () => {
    const el = scroller.current;
    if (!el) return false;
    const fresh = layout_tops(keys, heights.current, mean_height(heights.current, ESTIMATE_PX));
    const from = el.scrollTop - list_top.current;
    const want = turns_between(fresh, from - OVERSCAN_PX / 2, from + el.clientHeight + OVERSCAN_PX / 2);
    const d = drawn.current;
    return want.start < d.start || want.end > d.end;
  };
  const range_moved_ref = useRef(range_moved);
  range_moved_ref.current = range_moved;

  const node_of = (key: string) => list.current?.querySelector<HTMLElement>(`:scope > [data-turn="${CSS.escape(key)}"]`) ?? null;

  // Keep what the user reads in place when turns above it change height or
  // older turns page in; at the bottom, stay at the bottom.
  const hold = () => {
    const el = scroller.current;
    if (!el || seeking.current || jump.current) return;
    // moved up from the bottom since last seen, and not by the browser
    // clamping it: the reader scrolled (a scrollbar drag has no wheel event)
    // before the scroll event came; pinning it back would undo that
    const moved_up = el.scrollTop < viewport.current.top - 1 && el.scrollHeight - el.scrollTop - el.clientHeight > STICK_PX;
    if (stuck.current && moved_up) {
      stuck.current = false;
    } else if (stuck.current) {
      el.scrollTop = el.scrollHeight;
    } else if (anchor.current) {
      const node = node_of(anchor.current.key);
      const want = node ? node.offsetTop - anchor.current.offset : null;
      if (want !== null && Math.abs(el.scrollTop - want) >= 1) el.scrollTop = want;
    }
    viewport.current = { top: el.scrollTop, height: el.clientHeight };
  };
  const hold_ref = useRef(hold);
  hold_ref.current = hold;

  const observer = useRef<ResizeObserver | null>(null);
  const observed = useRef(new Set<Element>());
  useEffect(() => {
    const el = scroller.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver((entries) => {
      let changed = false;
      for (const entry of entries) {
        const node = entry.target as HTMLElement;
        const key = node.dataset.turn;
        if (key === undefined) continue;
        const h = entry.borderBoxSize?.[0]?.blockSize ?? node.offsetHeight;
        if (heights.current.get(key) !== h) {
          heights.current.set(key, h);
          changed = true;
        }
      }
      // runs before paint: the correction is never seen
      hold_ref.current();
      if (changed) {
        measured.current++;
        if (range_moved_ref.current()) widen();
      }
    });
    ro.observe(el);
    if (column.current) ro.observe(column.current);
    observer.current = ro;
    const seen = observed.current;
    return () => {
      ro.disconnect();
      seen.clear();
      observer.current = null;
    };
  }, []);

  useLayoutEffect(() => {
    if (keys.length > 0) opening.current = false;
    drawn.current = { start, end, tops, first: keys[start] ?? "", last: keys[end - 1] ?? "" };
    if (!complete) widen();
    // nothing drawn yet: reading the layout here would lay out the whole
    // page in the task that opened the session; the next frame holds the view
    if (blank) {
      for (const node of observed.current) observer.current?.unobserve(node);
      observed.current.clear();
      return;
    }
    if (list.current) list_top.current = list.current.offsetTop;
    const ro = observer.current;
    if (ro && list.current) {
      for (const node of observed.current)
        if (!node.isConnected) {
          ro.unobserve(node);
          observed.current.delete(node);
        }
      for (const node of list.current.children)
        if (node instanceof HTMLElement && node.dataset.turn !== undefined && !observed.current.has(node)) {
          ro.observe(node);
          observed.current.add(node);
        }
    }
    hold();
  });

  // answers of the turns next to the drawn ones are parsed while the page idles
  useEffect(() => {
    if (typeof requestIdleCallback === "undefined") return;
    const near: number[] = [];
    for (let k = start - 1; k >= Math.max(0, start - PREPARE_TURNS); k--) near.push(k);
    for (let k = end; k < Math.min(slots.length, end + PREPARE_TURNS); k++) near.push(k);
    const next = near.map(view.turn);
    const texts = next.flatMap((t) => [
      ...t.work.flatMap((item) => (item.kind === "event" && item.event.payload.type === "assistant_text" ? [item.event.payload.text] : [])),
      ...(t.finalText ? [t.finalText] : []),
    ]);
    let k = 0;
    let handle = 0;
    const work = (deadline: IdleDeadline) => {
      while (k < texts.length && deadline.timeRemaining() > IDLE_SLACK_MS) prepare_markdown(texts[k++], session.cwd);
      if (k < texts.length) handle = requestIdleCallback(work);
    };
    handle = requestIdleCallback(work);
    return () => cancelIdleCallback(handle);
  }, [view, start, end, session.cwd]);

  const [asks, set_asks] = useState(view.pendingAsks);
  useEffect(() => {
    if (view.pendingAsks.length > 0) {
      set_asks(view.pendingAsks);
      return;
    }
    const timer = setTimeout(() => set_asks(view.pendingAsks), ASK_HOLD_MS);
    return () => clearTimeout(timer);
  }, [view.pendingAsks]);

  const column = useRef<HTMLDivElement>(null);
  const [away, set_away] = useState(false);

  const to_bottom = () => {
    const el = scroller.current;
    if (!el) return;
    stuck.current = true;
    jump.current = null;
    seeking.current = true;
    el.scrollTo({ top: el.scrollHeight, behavior: busy ? "auto" : "smooth" });
  };
  const to_bottom_ref = useRef(to_bottom);
  to_bottom_ref.current = to_bottom;
  useEffect(() => register_shortcut("chat.bottom", () => to_bottom_ref.current(), { enabled: active }), [active]);

  // Jumping to a checkpoint. A turn far away (perhaps not in the page) is
  // first brought to one screen from its place, positioned from its real
  // measured top, and the last screen glides; a long glide over estimated
  // heights would land off its mark.
  const jump_to = (key: string) => {
    const el = scroller.current;
    if (!el || !index_of.has(key)) return;
    stuck.current = false;
    seeking.current = false;
    jump.current = null;
    let node = node_of(key);
    if (!node || Math.abs(node.offsetTop - JUMP_PX - el.scrollTop) > 3 * el.clientHeight) {
      const below = !node || node.offsetTop > el.scrollTop;
      anchor.current = { key, offset: JUMP_PX + (below ? el.clientHeight : -el.clientHeight) };
      flushSync(redraw);
      node = node_of(key);
    }
    anchor.current = null;
    if (!node) return;
    jump.current = { key, top: node.offsetTop - JUMP_PX };
    el.scrollTo({ top: jump.current.top, behavior: "smooth" });
  };

  const settle_jump = () => {
    const el = scroller.current;
    const j = jump.current;
    if (!el || !j) return;
    const node = node_of(j.key);
    jump.current = null;
    // a new scroll also ends a glide still under way
    if (node && Math.abs(el.scrollTop - (node.offsetTop - JUMP_PX)) >= 1) el.scrollTo({ top: node.offsetTop - JUMP_PX, behavior: "instant" });
    anchor.current = { key: j.key, offset: node ? node.offsetTop - el.scrollTop : JUMP_PX };
    viewport.current = { top: el.scrollTop, height: el.clientHeight };
    widen();
  };

  const mark_frame = useRef(0);
  const find_active_mark = () => {
    if (mark_frame.current) return;
    mark_frame.current = requestAnimationFrame(() => {
      mark_frame.current = 0;
      const el = scroller.current;
      if (!el) return;
      const distance = el.scrollHeight - el.scrollTop - el.clientHeight;
      const found = active_checkpoint(drawn.current.tops, checkpoint_turns_ref.current, list_top.current, el.scrollTop, ACTIVE_PX, distance <= BOTTOM_ACTIVE_PX);
      show_active.current(found);
    });
  };
  const checkpoint_turns_ref = useRef(checkpoint_turns);
  checkpoint_turns_ref.current = checkpoint_turns;
  useEffect(() => () => cancelAnimationFrame(mark_frame.current), []);
  useEffect(find_active_mark, [checkpoint_turns]);

  const on_scroll = () => {
    const el = scroller.current;
    if (!el) return;
    viewport.current = { top: el.scrollTop, height: el.clientHeight };
    const distance = el.scrollHeight - el.scrollTop - el.clientHeight;
    const j = jump.current;
    if (seeking.current) {
      if (distance <= 1) seeking.current = false;
    } else if (j) {
      const node = node_of(j.key);
      if (node && Math.abs(node.offsetTop - JUMP_PX - j.top) >= 1) {
        j.top = node.offsetTop - JUMP_PX;
        el.scrollTo({ top: j.top, behavior: "smooth" });
      } else if (Math.abs(el.scrollTop - j.top) < 1 || (j.top > el.scrollTop && distance <= 0)) settle_jump();
    } else {
      stuck.current = distance <= STICK_PX;
    }
    set_away(distance > STICK_PX);
    // the first turn reaching into view, found by bisection: turns are in order
    const nodes = list.current?.querySelectorAll<HTMLElement>(":scope > [data-turn]") ?? [];
    let lo = 0;
    let hi = nodes.length - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (nodes[mid].offsetTop + nodes[mid].offsetHeight > el.scrollTop) hi = mid;
      else lo = mid + 1;
    }
    const node = nodes[lo];
    if (node && !j) anchor.current = { key: node.dataset.turn!, offset: node.offsetTop - el.scrollTop };
    // a view that would show a blank is drawn in this frame; the margin follows
    const covered = (from: number, to: number) => {
      const d = drawn.current;
      return !((d.start > 0 && d.tops[d.start] > from) || (d.end < d.tops.length - 1 && d.tops[d.end] < to));
    };
    const from = el.scrollTop - list_top.current;
    const to = from + el.clientHeight;
    if (!covered(from, to)) {
      // while a just opened view fills in at the bottom, the next frame
      // draws; a reader who scrolled away is drawn for at once
      if (filling.current && stuck.current) widen();
      else flushSync(redraw);
    }
    else if (!covered(from - OVERSCAN_PX / 2, to + OVERSCAN_PX / 2)) widen();
    if (drawn.current.start === 0 && el.scrollTop < OLDER_PX && session.olderBefore !== null && !j) void loadOlderTurns(session.sessionId);
    find_active_mark();
  };

  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    // a smooth scroll may stop short of a bottom or a turn that moved meanwhile
    const end_of_scroll = () => {
      if (jump.current) settle_jump();
      else if (seeking.current) {
        seeking.current = false;
        if (stuck.current) el.scrollTop = el.scrollHeight;
      }
    };
    el.addEventListener("scrollend", end_of_scroll);
    return () => el.removeEventListener("scrollend", end_of_scroll);
  });

  const last = slots[slots.length - 1];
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
            jump.current = null;
            stuck.current = false;
          }
        }}
        data-session={session.sessionId}
        data-turns={slots.length}
      >
        <div className="column" ref={column}>
          <div className="turns" ref={list}>
            <div className="spacer" style={{ height: tops[start] }} />
            {slots.slice(start, end).map((slot, k) => (
              <TurnView key={slot.key} turn={view.turn(start + k)} view={view} cwd={session.cwd} />
            ))}
            <div className="spacer" style={{ height: total - tops[end] }} />
          </div>
          {(!last || !last.completed) && <LiveFooter session={session} busy={busy} working={working} asks={asks.length} held={compacting || retry !== null} />}
          {asks.map((e) =>
            e.payload.type === "permission_requested" ? (
              <PermissionCard key={e.id} event={e as AgentEvent & { payload: PermissionRequested }} />
            ) : (
              <QuestionsCard key={e.id} event={e as AgentEvent & { payload: QuestionsAsked }} active={active} />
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
      {rail && view.checkpoints.length >= 2 && (
        <CheckpointRail
          checkpoints={view.checkpoints}
          onActive={(set) => {
            show_active.current = set;
          }}
          crowded={crowded}
          onJump={jump_to}
          onWheelThrough={(dy) => {
            const el = scroller.current;
            if (!el) return;
            if (dy < 0) {
              stuck.current = false;
              seeking.current = false;
            }
            el.scrollTop += dy;
          }}
        />
      )}
      {away && (
        <button type="button" className="scroll-bottom" aria-label="Scroll to bottom" title="Scroll to bottom" onClick={to_bottom}>
          <ArrowDown size={16} aria-hidden />
        </button>
      )}
    </div>
  );
};
