// The placement controller: one native browser view lies over the window,
// so the page tells the back end where to put it, and hides it (with a still
// screenshot in its place) while a menu or a dialog would be covered by it or
// while the back end captures the page. A notice card over the frame's top
// leaves the page live: the view starts below the cards until they go.
import { invoke } from "../core/commands";
import { create_store, read_pref, useStore } from "../core/store";
import { NOTICES_MOVED } from "../shell/notices";
import { read_zoom, ZOOM_KEY } from "../shell/zoom";
import { browser_state, CAPTURE_CHANGED, set_capture_hook } from "./browser-state";

export type Rect = Readonly<{ x: number; y: number; width: number; height: number }>;
export type Placement = Readonly<{ priority: number; sessionId: string; rect: Rect }>;

/** The full view outranks the panel when both show the same window. */
export const PRIORITY_FULL = 2;
export const PRIORITY_PANEL = 1;
// A capture must not wait on a slow screenshot: past this the view hides without one.
const SNAPSHOT_LIMIT_MS = 400;
// The still picture gets this long to reach the screen before the live view goes.
const DECODE_LIMIT_MS = 500;

type Frozen = Readonly<{ sessionId: string; image: string | null }>;

const placements = new Map<object, Placement>();
let modal_open = false;
// Where the lowest notice card over the placed view's frame ends, or null.
let notice_bottom: number | null = null;
// The live view's top edge keeps this far below the cards.
const NOTICE_GAP_PX = 6;
let occlusion: "unknown" | "yes" | "no" = "unknown";
let placed_visible = false;
let last_session: string | null = null;
let snapshot_running = false;
const FROZEN = create_store<Frozen | null>(null);

const zoom = () => read_zoom(read_pref<unknown>(ZOOM_KEY, 1));

/** The registered placement with a size and the highest priority; the first registered wins a tie. */
export const current_placement = (): Placement | null => {
  let best: Placement | null = null;
  for (const p of placements.values()) {
    if (p.rect.width <= 0 || p.rect.height <= 0) continue;
    if (!best || p.priority > best.priority) best = p;
  }
  return best;
};

// The frame less the band the notice cards take at its top; null when they cover it all.
const live_rect = (p: Placement): Rect | null => {
  if (notice_bottom === null) return p.rect;
  const top = Math.max(p.rect.y, notice_bottom + NOTICE_GAP_PX);
  const height = p.rect.y + p.rect.height - top;
  return height > 0 ? { ...p.rect, y: top, height } : null;
};

const must_hide = (p: Placement | null) =>
  occlusion === "yes" || (p !== null && (live_rect(p) === null || browser_state().shooting.has(p.sessionId)));

const two_frames = () => new Promise<void>((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve())));
const after = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

const acknowledge = (shot: number) => void invoke("browser_shutter_ready", { shot }).catch(() => {});

const take_snapshot = async (session_id: string) => {
  snapshot_running = true;
  let image: string | null = null;
  const shot = invoke("browser_snapshot", { sessionId: session_id });
  try {
    image = await Promise.race([shot, after(SNAPSHOT_LIMIT_MS).then(() => null)]);
  } catch {
    image = null;
  }
  snapshot_running = false;
  if (!must_hide(current_placement())) return;
  FROZEN.set({ sessionId: session_id, image });
  if (image === null) {
    recompute();
    // A menu may stay for seconds: a picture that comes late still stands in
    // while the view is hidden, rather than an empty frame.
    shot.then(
      (late) => {
        const frozen = FROZEN.get();
        if (late && frozen?.sessionId === session_id && frozen.image === null && must_hide(current_placement()))
          FROZEN.set({ sessionId: session_id, image: late });
      },
      () => {},
    );
    return;
  }
  const picture = new Image();
  picture.src = image;
  await Promise.race([picture.decode().then(two_frames, () => {}), after(DECODE_LIMIT_MS)]);
  recompute();
};

export const recompute = () => {
  const p = current_placement();
  if (p && modal_open && occlusion === "unknown" && !placed_visible) return;
  if (p && !must_hide(p)) {
    placed_visible = true;
    last_session = p.sessionId;
    const frozen_before = FROZEN.get();
    const z = zoom();
    const rect = live_rect(p)!;
    void invoke("browser_layout", {
      sessionId: p.sessionId,
      x: rect.x * z,
      y: rect.y * z,
      width: rect.width * z,
      height: rect.height * z,
      visible: true,
    })
      .catch(() => {})
      .finally(() => {
        if (frozen_before && FROZEN.get() === frozen_before && !must_hide(current_placement())) FROZEN.set(null);
      });
    return;
  }
  if (!placed_visible || last_session === null) return;
  if (must_hide(p) && p && !FROZEN.get()) {
    if (!snapshot_running) void take_snapshot(p.sessionId);
    return;
  }
  const shot = browser_state().last_shot;
  placed_visible = false;
  if (!p) FROZEN.set(null);
  void invoke("browser_layout", { sessionId: last_session, x: 0, y: 0, width: 0, height: 0, visible: false })
    .catch(() => {})
    .finally(() => acknowledge(shot));
};

/** A pane's frame, or null when it shows no live page. */
export const register = (instance: object, placement: Placement | null) => {
  install_placement();
  if (placement) placements.set(instance, placement);
  else if (!placements.delete(instance)) return;
  notice_bottom = notice_over(current_placement());
  recompute();
};

// The floating layers of the component library that a native view would cover.
const FLOATING =
  "[data-radix-popper-content-wrapper], [role='dialog'], [role='alertdialog'], [role='menu'], [role='listbox'], [role='tooltip']";

// Where a pane's frame is probed, as fractions of its width and height.
const PROBES = [0.1, 0.5, 0.9];

/**
 * Whether another part of the window is drawn over or under the pane's frame
 * (a view that overflows its column, as the Files view's list does beside the
 * panel). The native view lies above every part of the page, so it would
 * hide that part: such a pane counts as not shown. At each probe, every
 * element hit must be the frame's own or one of its ancestors. Menus and
 * dialogs are the modal watch's (a still picture stands in), notices the
 * notice watch's (the view starts below them).
 */
export const covered = (frame: Element, rect: Rect): boolean => {
  // A modal layer turns the page's pointer events off, and hit tests with them.
  if (typeof document.elementsFromPoint !== "function" || document.body.style.pointerEvents === "none") return false;
  for (const fx of PROBES)
    for (const fy of PROBES)
      for (const hit of document.elementsFromPoint(rect.x + rect.width * fx, rect.y + rect.height * fy)) {
        // A notice floats over the frame's top for seconds: the view starts below it.
        if (hit === frame || frame.contains(hit) || hit.contains(frame) || hit.closest(FLOATING) || hit.closest(".notices")) continue;
        return true;
      }
  return false;
};

const intersects = (a: DOMRect, b: Rect) => a.left < b.x + b.width && a.right > b.x && a.top < b.y + b.height && a.bottom > b.y;

// The notice cards float over the top left of the content, above the page
// but under the native view: where the lowest one over the frame ends.
const notice_over = (p: Placement | null): number | null => {
  if (p === null) return null;
  let bottom: number | null = null;
  for (const el of document.querySelectorAll(".notices .notice")) {
    const r = el.getBoundingClientRect();
    if (intersects(r, p.rect)) bottom = Math.max(bottom ?? r.bottom, r.bottom);
  }
  return bottom === null ? null : Math.ceil(bottom);
};

// Notices come and go at any time: looked at once a frame while the page changes.
let notice_frame = 0;
const watch_notices = () => {
  if (notice_frame !== 0) return;
  notice_frame = requestAnimationFrame(() => {
    notice_frame = 0;
    const over = notice_over(current_placement());
    if (over === notice_bottom) return;
    notice_bottom = over;
    recompute();
  });
};

const check_occlusion = async () => {
  await two_frames();
  if (!modal_open || occlusion === "yes") return;
  const p = current_placement();
  const layers = [...document.querySelectorAll(FLOATING)];
  occlusion = layers.length === 0 || (p !== null && layers.some((el) => intersects(el.getBoundingClientRect(), p.rect))) ? "yes" : "no";
  recompute();
};

let installed = false;
/** Captures are acknowledged, and modal layers watched, from the first pane on. */
export const install_placement = () => {
  if (installed) return;
  installed = true;
  CAPTURE_CHANGED.subscribe(recompute);
  // A capture of a session whose view is not on screen has nothing to hide.
  set_capture_hook((session_id, shot) => {
    if (!placed_visible || last_session !== session_id) acknowledge(shot);
  });
  // The dialog library makes the rest of the page inert by turning off the
  // body's pointer events while a modal layer is open.
  const body = document.body;
  new MutationObserver(() => {
    const open = body.style.pointerEvents === "none";
    if (open !== modal_open) {
      modal_open = open;
      occlusion = "unknown";
      recompute();
    }
    if (modal_open) void check_occlusion();
  }).observe(body, { attributes: true, attributeFilter: ["style"], childList: true });
  new MutationObserver(watch_notices).observe(body, { subtree: true, childList: true });
  // the column moves under the browser view's address bar as a tab strip comes or goes
  window.addEventListener(NOTICES_MOVED, watch_notices);
};

/** The still picture standing in for the session's live view, if any. */
export const useFrozenScreenshot = (session_id: string): string | null => {
  const frozen = useStore(FROZEN);
  return frozen && frozen.sessionId === session_id ? frozen.image : null;
};
