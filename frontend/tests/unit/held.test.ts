import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { held_while_used } from "../../chat/held";

const AFTER = 1000;

const counting = () => {
  const made: number[] = [];
  const disposed: number[] = [];
  let next = 0;
  let fail_next = false;
  const held = held_while_used(
    async () => {
      if (fail_next) {
        fail_next = false;
        throw new Error("no engine");
      }
      made.push(++next);
      return next;
    },
    (n) => disposed.push(n),
    AFTER,
  );
  return { held, made, disposed, failNext: () => (fail_next = true) };
};

describe("held_while_used", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("makes one object for uses at once, drops it after the idle time and makes it again on the next use", async () => {
    const c = counting();
    expect(await Promise.all([c.held.use(async (n) => n), c.held.use(async (n) => n)])).toEqual([1, 1]);
    await vi.advanceTimersByTimeAsync(AFTER - 1);
    expect(c.held.held()).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(c.held.held()).toBe(false);
    expect(c.disposed).toEqual([1]);
    expect(await c.held.use(async (n) => n)).toBe(2);
    expect(c.made).toEqual([1, 2]);
  });

  it("keeps the object while a use is still running, and counts the idle time from the last use's end", async () => {
    const c = counting();
    let finish: () => void = () => {};
    const long = c.held.use((n) => new Promise<number>((resolve) => (finish = () => resolve(n))));
    await c.held.use(async (n) => n);
    await vi.advanceTimersByTimeAsync(AFTER * 3);
    expect(c.held.held()).toBe(true);
    finish();
    await long;
    await vi.advanceTimersByTimeAsync(AFTER - 1);
    expect(c.held.held()).toBe(true);
    await c.held.use(async (n) => n); // a use restarts the count
    await vi.advanceTimersByTimeAsync(AFTER - 1);
    expect(c.disposed).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(c.disposed).toEqual([1]);
  });

  it("does not keep a creation that failed", async () => {
    const c = counting();
    c.failNext();
    await expect(c.held.use(async (n) => n)).rejects.toThrow("no engine");
    expect(c.held.held()).toBe(false);
    expect(await c.held.use(async (n) => n)).toBe(1);
  });
});
