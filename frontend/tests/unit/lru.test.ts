import { describe, expect, it } from "vitest";
import { Lru } from "../../core/lru";

type Step = readonly ["set", string, string] | readonly ["get", string];
type Case = Readonly<{ name: string; limit: number; budget?: number; steps: readonly Step[]; kept: readonly string[]; weight: number }>;

// weight of an entry: its value's length
const CASES: readonly Case[] = [
  { name: "the count limit drops the oldest", limit: 2, steps: [["set", "a", "1"], ["set", "b", "2"], ["set", "c", "3"]], kept: ["b", "c"], weight: 2 },
  { name: "a read makes an entry the newest", limit: 2, steps: [["set", "a", "1"], ["set", "b", "2"], ["get", "a"], ["set", "c", "3"]], kept: ["a", "c"], weight: 2 },
  { name: "the budget drops the oldest until the rest fits", limit: 10, budget: 6, steps: [["set", "a", "xx"], ["set", "b", "xx"], ["set", "c", "xxx"]], kept: ["b", "c"], weight: 5 },
  { name: "exactly the budget fits", limit: 10, budget: 6, steps: [["set", "a", "xxx"], ["set", "b", "xxx"]], kept: ["a", "b"], weight: 6 },
  { name: "one entry over the budget is not kept and drops nothing", limit: 10, budget: 6, steps: [["set", "a", "xx"], ["set", "b", "xxxxxxx"]], kept: ["a"], weight: 2 },
  { name: "writing a key again replaces its weight", limit: 10, budget: 6, steps: [["set", "a", "xxxxx"], ["set", "a", "x"], ["set", "b", "xxxxx"]], kept: ["a", "b"], weight: 6 },
  { name: "a key written again over the budget goes", limit: 10, budget: 6, steps: [["set", "a", "xx"], ["set", "a", "xxxxxxx"]], kept: [], weight: 0 },
];

describe("Lru", () => {
  it.each(CASES)("$name", ({ limit, budget, steps, kept, weight }) => {
    const lru = new Lru<string>(limit, budget, (v) => v.length);
    for (const s of steps) {
      if (s[0] === "set") lru.set(s[1], s[2]);
      else lru.get(s[1]);
    }
    expect([...lru.map.keys()]).toEqual(kept);
    expect(lru.weight).toBe(weight);
  });

  it("stays within both bounds under many writes of mixed sizes", () => {
    const lru = new Lru<string>(50, 1000, (v, k) => v.length + k.length);
    for (let k = 0; k < 5000; k++) {
      lru.set(`k${k % 300}`, "x".repeat((k * 37) % 120));
      if (k % 3 === 0) lru.get(`k${(k * 7) % 300}`);
      expect(lru.size).toBeLessThanOrEqual(50);
      expect(lru.weight).toBeLessThanOrEqual(1000);
    }
    expect(lru.weight).toBe([...lru.map].reduce((sum, [k, v]) => sum + v.length + k.length, 0));
  });
});
