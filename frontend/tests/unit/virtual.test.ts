import { describe, expect, test } from "vitest";
import { active_checkpoint, layout_tops, mean_height, turns_between } from "../../chat/virtual";

// four turns: a measured 100, an unmeasured one (estimate 50), 200, 100
const heights = new Map([["a", 100], ["c", 200], ["d", 100]]);
const tops = layout_tops(["a", "b", "c", "d"], heights, 50);

describe("transcript windows", () => {
  test("tops use measured heights and the estimate elsewhere", () => {
    expect([...tops]).toEqual([0, 100, 150, 350, 450]);
    expect(mean_height(heights, 240)).toBeCloseTo(133.33, 1);
    expect(mean_height(new Map(), 240)).toBe(240);
  });

  test.each([
    ["the first pixel", 0, 1, { start: 0, end: 1 }],
    ["a window across the estimated turn", 90, 160, { start: 0, end: 3 }],
    ["a window starting at a turn's bottom edge", 100, 150, { start: 1, end: 2 }],
    ["beyond the end keeps the last turn", 900, 1000, { start: 3, end: 4 }],
    ["before the start keeps the first", -500, -100, { start: 0, end: 1 }],
  ])("%s", (_, from, to, range) => {
    expect(turns_between(tops, from, to)).toEqual(range);
  });

  test("an empty transcript draws nothing", () => {
    expect(turns_between(layout_tops([], heights, 50), 0, 100)).toEqual({ start: 0, end: 0 });
  });

  test.each([
    // checkpoints are turns 0, 2 and 3; the list starts 16 px into the scroller
    ["top of the view", 0, false, 0],
    ["turn 2 just within 24 px", 16 + 150 - 24, false, 1],
    ["turn 2 just beyond 24 px", 16 + 150 - 25, false, 0],
    ["at the bottom the last one wins", 0, true, 2],
  ])("active checkpoint: %s", (_, view_top, at_bottom, active) => {
    expect(active_checkpoint(tops, [0, 2, 3], 16, view_top, 24, at_bottom)).toBe(active);
  });

  test("no checkpoint reached yet", () => {
    expect(active_checkpoint(tops, [2, 3], 16, 0, 24, false)).toBe(-1);
    expect(active_checkpoint(tops, [], 16, 0, 24, true)).toBe(-1);
  });
});
