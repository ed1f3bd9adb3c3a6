// Dragging a session row onto the conversation: a threshold before the drag
// starts, a floating label, and the drop target under the pointer.
import { create_store } from "../core/store";
import { handleSelectSessionIndexItem } from "../core/session";
import { apply_drop, drop_label, GROUPS, region_of, type Region } from "./groups";
import { SPACE } from "./spaces";

// a press that moves less than this is a click, not a drag
export const DRAG_THRESHOLD_PX = 6;

export type DropTarget = Readonly<{ id: string; region: Region; label: string | null; rect: { left: number; top: number; width: number; height: number } }>;
export type Drag = Readonly<{ sessionId: string; title: string; x: number; y: number; target: DropTarget | null }>;
export const DRAG = create_store<Drag | null>(null);

const target_at = (sessionId: string, x: number, y: number): DropTarget | null => {
  const el = document.elementFromPoint(x, y)?.closest<HTMLElement>("[data-drop-session]");
  if (!el) return null;
  const id = el.getAttribute("data-drop-session") ?? "";
  const r = el.getBoundingClientRect();
  const rect = { left: r.left, top: r.top, width: r.width, height: r.height };
  if (id === "") return { id, region: "center", label: "Open", rect };
  const region = region_of((x - r.left) / r.width, (y - r.top) / r.height);
  return { id, region, label: drop_label(GROUPS.get(), sessionId, id, region, SPACE.get()), rect };
};

const drop = (d: Drag) => {
  const t = d.target;
  if (!t) return;
  if (t.id === "") {
    void handleSelectSessionIndexItem(d.sessionId);
    return;
  }
  if (t.label === null) return;
  GROUPS.set(apply_drop(GROUPS.get(), d.sessionId, t.id, t.region, SPACE.get()));
  void handleSelectSessionIndexItem(d.sessionId);
};

/** Starts watching a press on a row; returns whether the click that ends it is to be swallowed. */
export const watch_press = (e: PointerEvent | React.PointerEvent, sessionId: string, title: string) => {
  if (e.button !== 0) return;
  const x0 = e.clientX;
  const y0 = e.clientY;
  let started = false;
  const move = (m: PointerEvent) => {
    if (!started) {
      if (Math.hypot(m.clientX - x0, m.clientY - y0) < DRAG_THRESHOLD_PX) return;
      started = true;
      document.body.classList.add("session-drag");
    }
    DRAG.set({ sessionId, title, x: m.clientX, y: m.clientY, target: target_at(sessionId, m.clientX, m.clientY) });
  };
  const up = (u: PointerEvent) => {
    document.removeEventListener("pointermove", move);
    document.removeEventListener("pointerup", up);
    if (!started) return;
    document.body.classList.remove("session-drag");
    const d = DRAG.get();
    DRAG.set(null);
    // the click that ends a drag is not a selection of the row
    const swallow = (c: MouseEvent) => {
      c.stopPropagation();
      c.preventDefault();
    };
    document.addEventListener("click", swallow, { capture: true, once: true });
    setTimeout(() => document.removeEventListener("click", swallow, { capture: true }), 0);
    if (d) drop({ ...d, target: target_at(sessionId, u.clientX, u.clientY) });
  };
  document.addEventListener("pointermove", move);
  document.addEventListener("pointerup", up);
};
