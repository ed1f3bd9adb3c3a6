// Where each turn sits in a transcript of which only the part near the
// viewport is in the page: measured heights where known, an estimate elsewhere.

/** tops[i] is turn i's top from the first turn's top; tops[n] the whole height */
export const layout_tops = (keys: readonly string[], heights: ReadonlyMap<string, number>, estimate: number): Float64Array => {
  const tops = new Float64Array(keys.length + 1);
  for (let i = 0; i < keys.length; i++) tops[i + 1] = tops[i] + (heights.get(keys[i]) ?? estimate);
  return tops;
};

/** The mean of the measured heights, or the fallback before any is known. */
export const mean_height = (heights: ReadonlyMap<string, number>, fallback: number) => {
  if (heights.size === 0) return fallback;
  let sum = 0;
  for (const h of heights.values()) sum += h;
  return sum / heights.size;
};

/** The turns that reach into [from, to): start inclusive, end exclusive. */
export const turns_between = (tops: Float64Array, from: number, to: number): { start: number; end: number } => {
  const n = tops.length - 1;
  if (n <= 0) return { start: 0, end: 0 };
  // first turn whose bottom is below `from`
  let lo = 0;
  let hi = n - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (tops[mid + 1] > from) hi = mid;
    else lo = mid + 1;
  }
  const start = lo;
  // first turn whose top is at or below `to`
  lo = start;
  hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (tops[mid] >= to) hi = mid;
    else lo = mid + 1;
  }
  return { start, end: Math.max(lo, start + 1) };
};

/**
 * The active checkpoint: the last one whose turn's top is at most `slack` below
 * the view's top (`tops` shifted by `offset` into the scroller's coordinates),
 * or the last one when the view is at the bottom; -1 when none is reached.
 */
export const active_checkpoint = (
  tops: Float64Array,
  turn_indices: readonly number[],
  offset: number,
  view_top: number,
  slack: number,
  at_bottom: boolean,
): number => {
  if (turn_indices.length === 0) return -1;
  if (at_bottom) return turn_indices.length - 1;
  let lo = 0;
  let hi = turn_indices.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offset + tops[turn_indices[mid]] - view_top <= slack) lo = mid + 1;
    else hi = mid;
  }
  return lo - 1;
};
