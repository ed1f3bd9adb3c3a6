// Widths of the sidebar and the right panel: stored values, snapping to the
// default and the bounds a resizer allows.

// the main column's least width beside the sidebar and the panel
export const MAIN_RESERVE_PX = 360;
export const SIDEBAR_MIN_PX = 240;

export const PANEL_DEFAULT_PX = 512;
export const SIDEBAR_DEFAULT_PX = 240;
// a drag that ends this close to the default lands on it, so the default is easy to find again
export const SNAP_PX = 12;
export const KEY_STEP_PX = 16;
export const PANEL_WIDTH_KEY = "qel.rightPanelWidth";

export const panel_width_key = (session_id: string | null) => (session_id ? `${PANEL_WIDTH_KEY}.${session_id}` : PANEL_WIDTH_KEY);

export const snap = (value: number, def: number) => (Math.abs(value - def) <= SNAP_PX ? def : value);

/** A stored width: not a number reads as the default; near the default snaps to it; below the minimum it is the minimum. */
export const read_width = (raw: unknown, def: number, min = 0): number =>
  typeof raw === "number" && Number.isFinite(raw) && raw > 0 ? Math.max(min, snap(Math.round(raw), def)) : def;

/** The range a resizer allows: the window less what comes before it and the main column's reserve. */
export const width_bounds = (window_px: number, before_px: number, min_px: number, reserve_px = MAIN_RESERVE_PX) => {
  const max = Math.max(0, window_px - before_px - reserve_px);
  return { min: Math.min(min_px, max), max };
};

export const clamp = (value: number, bounds: { min: number; max: number }) => Math.min(bounds.max, Math.max(bounds.min, value));
