// Rows of one fixed height in a scroller: only those near the viewport are
// in the page, so a 20,000-line file scrolls like a short one.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from "react";

export const ROW_PX = 20;
// rows drawn beyond each edge of the viewport
const OVERSCAN = 12;
// Rows added per frame. A wheel step past the drawn rows replaced all of
// them at once: 61 split diff rows took 50-130 ms of styling, layout and
// paint in one task; a frame of 16 new rows stays near a quarter of that.
export const ROWS_PER_FRAME = 16;

export type RowWindow = Readonly<{ start: number; end: number }>;

/**
 * The rows to draw next: those of `drawn` still wanted, grown by at most
 * `step` rows, first over the visible rows, then over the overscan. When
 * none of the drawn rows is visible the window starts again at the top of
 * the visible ones, so a jump draws what is on screen first.
 */
export const grow_window = (drawn: RowWindow, visible: RowWindow, wanted: RowWindow, step: number): RowWindow => {
  let start = Math.max(drawn.start, wanted.start);
  let end = Math.min(drawn.end, wanted.end);
  if (end <= start || end <= visible.start || start >= visible.end) start = end = visible.start;
  let left = step;
  const take = (n: number) => {
    const k = Math.max(0, Math.min(left, n));
    left -= k;
    return k;
  };
  end += take(visible.end - end);
  start -= take(start - visible.start);
  end += take(wanted.end - end);
  start -= take(start - wanted.start);
  return { start, end };
};

const same = (a: RowWindow, b: RowWindow) => a.start === b.start && a.end === b.end;

type Props = Readonly<{
  count: number;
  render: (index: number) => ReactNode;
  className?: string;
  /** the widest row, in characters, so the sideways scroll does not change as rows come and go */
  widthCh?: number;
  scroller?: RefObject<HTMLDivElement | null>;
}>;

type View = Readonly<{ top: number; height: number }>;
type State = Readonly<{ view: View; drawn: RowWindow }>;

const ranges = (view: View, count: number) => {
  const first = Math.min(count, Math.floor(view.top / ROW_PX));
  const end = Math.min(count, Math.ceil((view.top + view.height) / ROW_PX));
  return { visible: { start: first, end }, wanted: { start: Math.max(0, first - OVERSCAN), end: Math.min(count, end + OVERSCAN) } };
};

const step = (s: State, view: View, count: number): State => {
  const { visible, wanted } = ranges(view, count);
  const drawn = grow_window(s.drawn, visible, wanted, ROWS_PER_FRAME);
  return view === s.view && same(drawn, s.drawn) ? s : { view, drawn };
};

export const VirtualRows = ({ count, render, className, widthCh, scroller }: Props) => {
  const own = useRef<HTMLDivElement | null>(null);
  const ref = scroller ?? own;
  const counted = useRef(count);
  counted.current = count;
  const [state, set_state] = useState<State>({ view: { top: 0, height: 800 }, drawn: { start: 0, end: 0 } });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const on = () =>
      set_state((s) => {
        const height = el.clientHeight || 800;
        return step(s, s.view.top === el.scrollTop && s.view.height === height ? s.view : { top: el.scrollTop, height }, counted.current);
      });
    on();
    el.addEventListener("scroll", on, { passive: true });
    const ro = new ResizeObserver(on);
    ro.observe(el);
    return () => {
      el.removeEventListener("scroll", on);
      ro.disconnect();
    };
  }, [ref]);
  const { view, drawn } = state;
  const done = step(state, view, count) === state;
  useEffect(() => {
    if (done) return;
    const raf = requestAnimationFrame(() => set_state((s) => step(s, s.view, counted.current)));
    return () => cancelAnimationFrame(raf);
  }, [done, state, count]);
  const start = Math.min(drawn.start, count);
  const end = Math.min(drawn.end, count);
  const rows: ReactNode[] = [];
  for (let k = start; k < end; k++) rows.push(render(k));
  return (
    <div ref={ref} className={`vrows ${className ?? ""}`} data-rows={count}>
      <div className="vrows-space" style={{ height: count * ROW_PX, minWidth: widthCh ? `calc(${widthCh}ch + 6rem)` : undefined }}>
        <div className="vrows-window" style={{ top: start * ROW_PX }}>
          {rows}
        </div>
      </div>
    </div>
  );
};

/** Scrolls row `index` to the middle once the scroller is tall enough, waiting at most `frames` frames. */
export const useCentreRow = (ref: RefObject<HTMLDivElement | null>, index: number | null, count: number, token: string, frames = 60) => {
  useEffect(() => {
    if (index === null || index < 0 || index >= count) return;
    let left = frames;
    let raf = 0;
    const step = () => {
      const el = ref.current;
      if (!el) return;
      const top = index * ROW_PX - el.clientHeight / 2 + ROW_PX / 2;
      if (el.scrollHeight >= (index + 1) * ROW_PX && el.clientHeight > 0) {
        el.scrollTop = Math.max(0, top);
        return;
      }
      if (--left > 0) raf = requestAnimationFrame(step);
    };
    step();
    return () => cancelAnimationFrame(raf);
    // once per token (path and reveal counter)
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [token]);
};
