// A session's conversation, virtually scrolled: only the turns near the view
// are in the page, held in place while heights change and older pages load;
// the live rows, asks and checkpoint rail around them.
import { startTransition, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { ArrowDown } from "lucide-react";
import type { AgentEvent, PermissionRequested, QuestionsAsked } from "../core/events";
import { api_retry_of, compacting_of, loadOlderTurns, type LoadedSession, type QueuedEntry } from "../core/session";
import { register_shortcut } from "../app/shortcuts";
import { PermissionCard, QuestionsCard } from "./AskCards";
import { LiveFooter, LiveRows } from "./LiveRows";
import { prepare_markdown } from "./LazyMarkdown";
import { OpenRunContext, TurnView } from "./TurnView";
import { TurnBoundary } from "./TurnFallback";
import { open_view, waiting_prompts, type LazyView } from "./turns";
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

type Props = Readonly<{
  session: LoadedSession;
  busy: boolean;
  working: { tokens: number } | null;
  queued: readonly QueuedEntry[];
  liveTaskIds: ReadonlySet<string>;
  backgroundTasks?: number;
  onOpenSubagents?: () => void;
  /** opens one subagent run in the panel */
  onOpenSubagent?: (run_id: string) => void;
  /** opens the plan in the panel */
  onOpenPlan?: () => void;
  /** side panels are open: the rail steps back */
  crowded?: boolean;
  rail?: boolean;
  /** this pane has the keyboard */
  active?: boolean;
}>;

type Anchor = { key: string; offset: number };

export const Conversation = ({ session, busy, working, queued, liveTaskIds, backgroundTasks = 0, onOpenSubagents, onOpenSubagent, onOpenPlan, crowded = false, rail = true, active = true }: Props) => {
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
        // turns measured late move the prompts without a scroll event
        find_active_mark();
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
  // prompts queued onto the live turn and not answered yet are drawn with the queue, under the cards
  const waiting = last && !last.completed ? waiting_prompts(view.turn(slots.length - 1)) : [];
  const skip = waiting.map((e) => e.id).join(" ");
  const compacting = compacting_of(session.events, busy);
  const retry = api_retry_of(session.events, busy);
  return (
    <div className={`conversation-pane${rail && view.checkpoints.length >= 2 ? " with-rail" : ""}`}>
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
            <OpenRunContext.Provider value={onOpenSubagent ?? null}>
              {slots.slice(start, end).map((slot, k) => {
                const turn = view.turn(start + k);
                return (
                  <TurnBoundary key={slot.key} turn={turn}>
                    <TurnView turn={turn} view={view} cwd={session.cwd} skip={start + k === slots.length - 1 ? skip : ""} />
                  </TurnBoundary>
                );
              })}
            </OpenRunContext.Provider>
            <div className="spacer" style={{ height: total - tops[end] }} />
          </div>
          {(!last || !last.completed) && <LiveFooter session={session} busy={busy} working={working} asks={asks.length} held={compacting || retry !== null} />}
          {asks.map((e) =>
            e.payload.type === "permission_requested" ? (
              <PermissionCard key={e.id} event={e as AgentEvent & { payload: PermissionRequested }} cwd={session.cwd} onOpenPlan={onOpenPlan} />
            ) : (
              <QuestionsCard key={e.id} event={e as AgentEvent & { payload: QuestionsAsked }} active={active} />
            ),
          )}
          <LiveRows waiting={waiting} queued={queued} queueKeys={session.harness === "fx" && active} cwd={session.cwd} backgroundTasks={backgroundTasks} onOpenSubagents={onOpenSubagents} compacting={compacting} retry={retry} />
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
