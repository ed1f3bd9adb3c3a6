// Zoom steps of the window, stored as a preference.
export const ZOOM_KEY = "qel.zoom";
export const ZOOM_STEPS: readonly number[] = [0.5, 0.75, 0.85, 1, 1.15, 1.25, 1.5, 1.75, 2, 2.5, 3];
// stored values come back from JSON: 1.15 may not compare equal to its step
const TOLERANCE = 0.000001;

/** A stored zoom outside the steps' range, or not a number, reads as 1. */
export const read_zoom = (raw: unknown): number => (typeof raw === "number" && Number.isFinite(raw) && raw >= 0.5 && raw <= 3 ? raw : 1);

/** The next step above (1) or below (-1) the value, or null at the end. */
export const next_zoom = (now: number, direction: 1 | -1): number | null => {
  const steps = direction === 1 ? ZOOM_STEPS : [...ZOOM_STEPS].reverse();
  return steps.find((s) => (direction === 1 ? s > now + TOLERANCE : s < now - TOLERANCE)) ?? null;
};
