// Rows of one fixed height in a scroller: only those near the viewport are
// in the page, so a 20,000-line file scrolls like a short one.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from "react";

export const ROW_PX = 20;
// rows drawn beyond each edge of the viewport
const OVERSCAN = 12;

type Props = Readonly<{
  count: number;
  render: (index: number) => ReactNode;
  className?: string;
  /** the widest row, in characters, so the sideways scroll does not change as rows come and go */
  widthCh?: number;
  scroller?: RefObject<HTMLDivElement | null>;
}>;

export const VirtualRows = ({ count, render, className, widthCh, scroller }: Props) => {
  const own = useRef<HTMLDivElement | null>(null);
  const ref = scroller ?? own;
  const [view, set_view] = useState({ top: 0, height: 800 });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const on = () => set_view((v) => (v.top === el.scrollTop && v.height === el.clientHeight ? v : { top: el.scrollTop, height: el.clientHeight || 800 }));
    on();
    el.addEventListener("scroll", on, { passive: true });
    const ro = new ResizeObserver(on);
    ro.observe(el);
    return () => {
      el.removeEventListener("scroll", on);
      ro.disconnect();
    };
  }, [ref]);
  const start = Math.max(0, Math.floor(view.top / ROW_PX) - OVERSCAN);
  const end = Math.min(count, Math.ceil((view.top + view.height) / ROW_PX) + OVERSCAN);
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
