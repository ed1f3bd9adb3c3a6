// The settle confetti's pieces: where they start, how a frame moves them, when they go.
import { expect, test } from "vitest";
import { burst_pieces, COLOURS, PIECES, step_pieces } from "../../shell/confetti";

test("a burst: 44 pieces from the button's centre, thrown upwards within 81° of straight up, at 4 to 9 px a frame", () => {
  // the two ends of every random draw
  for (const r of [0, 0.999999]) {
    const pieces = burst_pieces(100, 200, () => r);
    expect(pieces).toHaveLength(PIECES);
    const p = pieces[0];
    expect([p.x, p.y, p.life]).toEqual([100, 200, 1]);
    const speed = Math.hypot(p.vx, p.vy);
    expect(speed).toBeGreaterThanOrEqual(4);
    expect(speed).toBeLessThanOrEqual(9);
    expect(p.vy).toBeLessThan(0);
    expect(Math.abs(Math.atan2(p.vx, -p.vy))).toBeLessThanOrEqual((81 * Math.PI) / 180 + 1e-9);
    expect(p.size).toBeGreaterThanOrEqual(4);
    expect(p.size).toBeLessThanOrEqual(8);
    expect(COLOURS).toContain(p.colour);
  }
});

test("a frame slows both velocities, pulls down, spins and ages; a piece goes at the end of its life or 40 px below the window", () => {
  const piece = { x: 10, y: 10, vx: 2, vy: -4, spin: 0, spinRate: 0.1, size: 5, colour: COLOURS[0], life: 1 };
  const [next] = step_pieces([piece], 600);
  expect(next.vx).toBeCloseTo(2 * 0.985);
  expect(next.vy).toBeCloseTo(-4 * 0.985 + 0.28);
  expect([next.x, next.y, next.spin, next.life].map((v) => Number(v.toFixed(4)))).toEqual([11.97, 6.34, 0.1, 0.988]);
  expect(step_pieces([{ ...piece, life: 0.012 }], 600)).toEqual([]);
  expect(step_pieces([{ ...piece, y: 640, vy: 1 }], 600)).toEqual([]);
  // a whole burst is gone within its life of 1 / 0.012 frames
  let pieces = burst_pieces(0, 0);
  for (let k = 0; k < 84; k++) pieces = step_pieces(pieces, 10_000);
  expect(pieces).toEqual([]);
});
