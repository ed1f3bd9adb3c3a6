// Drag to reorder a list (tabs sideways, rows downwards): a threshold, the
// dragged item following the pointer, its neighbours sliding aside, and one
// move reported on release.
import { useCallback, useEffect, useRef, useState } from "react";

// a press that moves less than this along the axis is a click
export const REORDER_THRESHOLD_PX = 4;
// near the list's edge, the list scrolls this much per frame
export const EDGE_PX = 24;
export const EDGE_STEP_PX = 8;

export type Span = Readonly<{ start: number; size: number }>;

/** Where the dragged item lands: its leading or trailing edge past a neighbour's midpoint. */
export const drop_index = (spans: readonly Span[], from: number, delta: number): number => {
  const lead = spans[from].start + delta;
  const trail = lead + spans[from].size;
  let to = from;
  if (delta > 0) for (let k = from + 1; k < spans.length && trail > spans[k].start + spans[k].size / 2; k++) to = k;
  else for (let k = from - 1; k >= 0 && lead < spans[k].start + spans[k].size / 2; k--) to = k;
  return to;
};

/** The list with one item moved from one place to another. */
export const moved = <T,>(items: readonly T[], from: number, to: number): T[] => {
  const out = [...items];
  const [item] = out.splice(from, 1);
  out.splice(to, 0, item);
  return out;
};

type Drag = Readonly<{ from: number; to: number; delta: number; step: number }>;

export const useDragReorder = <T,>(items: readonly T[], keyOf: (item: T) => string, onMove: (item: T, delta: number, to: number) => unknown, axis: "x" | "y") => {
  const list = useRef<HTMLDivElement | null>(null);
  const [drag, set_drag] = useState<Drag | null>(null);
  const [shown, set_shown] = useState<readonly T[] | null>(null);
  const saving = useRef(false);
  const items_ref = useRef(items);
  items_ref.current = items;
  useEffect(() => () => document.body.classList.remove("session-drag"), []);

  const start = useCallback(
    (e: React.PointerEvent, index: number) => {
      if (e.button !== 0 || saving.current) return;
      const t = e.target as HTMLElement;
      if (t.closest("input") || (t.closest("button") && !t.closest("[data-grip]"))) return;
      const el = list.current;
      if (!el) return;
      const nodes = [...el.querySelectorAll<HTMLElement>("[data-reorder]")];
      const spans = nodes.map((n) => {
        const r = n.getBoundingClientRect();
        return axis === "x" ? { start: r.left, size: r.width } : { start: r.top, size: r.height };
      });
      if (!spans[index]) return;
      const keys = items_ref.current.map(keyOf).join("\u0000");
      const origin = axis === "x" ? e.clientX : e.clientY;
      const gap = spans.length > 1 ? Math.max(0, spans[1].start - spans[0].start - spans[0].size) : 0;
      const step = spans[index].size + gap;
      const lo = spans[0].start - spans[index].start;
      const hi = spans[spans.length - 1].start + spans[spans.length - 1].size - spans[index].size - spans[index].start;
      let started = false;
      let pointer = origin;
      let scrolled = 0;
      let raf = 0;
      const scroll0 = axis === "x" ? el.scrollLeft : el.scrollTop;
      const update = () => {
        const delta = Math.max(lo, Math.min(hi, pointer - origin + scrolled));
        set_drag({ from: index, to: drop_index(spans, index, delta), delta, step });
      };
      const edge = () => {
        const r = el.getBoundingClientRect();
        const [a, b] = axis === "x" ? [r.left, r.right] : [r.top, r.bottom];
        const by = pointer < a + EDGE_PX ? -EDGE_STEP_PX : pointer > b - EDGE_PX ? EDGE_STEP_PX : 0;
        if (by !== 0) {
          if (axis === "x") el.scrollLeft += by;
          else el.scrollTop += by;
          scrolled = (axis === "x" ? el.scrollLeft : el.scrollTop) - scroll0;
          update();
        }
        raf = requestAnimationFrame(edge);
      };
      const move = (m: PointerEvent) => {
        pointer = axis === "x" ? m.clientX : m.clientY;
        if (!started) {
          if (Math.abs(pointer - origin) < REORDER_THRESHOLD_PX) return;
          started = true;
          document.body.classList.add("session-drag");
          raf = requestAnimationFrame(edge);
        }
        update();
      };
      const up = () => {
        document.removeEventListener("pointermove", move);
        document.removeEventListener("pointerup", up);
        cancelAnimationFrame(raf);
        if (!started) return;
        document.body.classList.remove("session-drag");
        const swallow = (c: MouseEvent) => {
          c.stopPropagation();
          c.preventDefault();
        };
        document.addEventListener("click", swallow, { capture: true, once: true });
        setTimeout(() => document.removeEventListener("click", swallow, { capture: true }), 0);
        const delta = Math.max(lo, Math.min(hi, pointer - origin + scrolled));
        const to = drop_index(spans, index, delta);
        set_drag(null);
        const now = items_ref.current;
        if (to === index || now.map(keyOf).join("\u0000") !== keys) return;
        set_shown(moved(now, index, to));
        saving.current = true;
        void Promise.resolve()
          .then(() => onMove(now[index], to - index, to))
          .catch(() => {})
          .finally(() => {
            saving.current = false;
            set_shown(null);
          });
      };
      document.addEventListener("pointermove", move);
      document.addEventListener("pointerup", up);
    },
    [axis, keyOf, onMove],
  );

  /** How far item `index` is drawn from its place while a drag runs. */
  const offset = (index: number) => {
    if (!drag) return 0;
    if (index === drag.from) return drag.delta;
    if (drag.to > drag.from && index > drag.from && index <= drag.to) return -drag.step;
    if (drag.to < drag.from && index < drag.from && index >= drag.to) return drag.step;
    return 0;
  };
  const commit = (from: number, to: number) => {
    const now = items_ref.current;
    if (from !== to && now[from]) void Promise.resolve(onMove(now[from], to - from, to)).catch(() => {});
  };
  return { list, shown: shown ?? items, drag, start, commit, offset };
};
