import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { worker_jobs, type Reply } from "../../chat/highlight-jobs";

const IDLE = 1000;

// A stand-in for the page's Worker: it keeps what it was sent and answers when told.
class Stub {
  onmessage: ((e: MessageEvent<Reply>) => void) | null = null;
  onerror: (() => void) | null = null;
  sent: Record<string, unknown>[] = [];
  ended = false;
  postMessage(m: Record<string, unknown>) {
    this.sent.push(m);
  }
  terminate() {
    this.ended = true;
  }
  answer(reply: Reply) {
    this.onmessage?.({ data: reply } as MessageEvent<Reply>);
  }
}

const pool = () => {
  const made: Stub[] = [];
  const jobs = worker_jobs(() => {
    const w = new Stub();
    made.push(w);
    return w as unknown as Worker;
  }, IDLE);
  return { jobs, made };
};

describe("the highlighting worker's jobs", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("ends the worker once no job has been out for the idle time, and makes a new one for the next job", async () => {
    const { jobs, made } = pool();
    const got: Reply[] = [];
    jobs.run({ code: "a" }, (r) => got.push(r));
    jobs.run({ code: "b" }, (r) => got.push(r));
    expect(made).toHaveLength(1);
    made[0].answer({ id: 1, html: "<pre>a</pre>", done: true });
    await vi.advanceTimersByTimeAsync(IDLE * 3);
    expect(made[0].ended).toBe(false); // the second job is still out
    made[0].answer({ id: 2, from: 0 });
    made[0].answer({ id: 2, html: "<pre>b</pre>", done: true });
    expect(got.map((r) => r.id)).toEqual([1, 2, 2]);
    await vi.advanceTimersByTimeAsync(IDLE - 1);
    jobs.run({ code: "c" }, () => {}); // a job restarts the count
    made[0].answer({ id: 3, failed: true });
    await vi.advanceTimersByTimeAsync(IDLE - 1);
    expect(jobs.alive()).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(made[0].ended).toBe(true);
    expect(jobs.alive()).toBe(false);
    jobs.run({ code: "d" }, () => {});
    expect(made).toHaveLength(2);
    expect(made[1].sent).toEqual([{ code: "d", id: 4 }]);
  });

  it("tells the worker of a cancelled job and ends it after the idle time, answers after that going nowhere", async () => {
    const { jobs, made } = pool();
    const got: Reply[] = [];
    const cancel = jobs.run({ text: "long" }, (r) => got.push(r))!;
    cancel();
    expect(made[0].sent).toEqual([{ text: "long", id: 1 }, { cancel: 1 }]);
    made[0].answer({ id: 1, from: 0, html: ["x"] });
    expect(got).toEqual([]);
    await vi.advanceTimersByTimeAsync(IDLE);
    expect(made[0].ended).toBe(true);
  });

  it("fails the jobs out when the worker breaks, and after that leaves the work to the page", () => {
    const { jobs, made } = pool();
    const got: Reply[] = [];
    jobs.run({ code: "a" }, (r) => got.push(r));
    made[0].onerror?.();
    expect(got).toEqual([{ id: 1, failed: true }]);
    expect(jobs.run({ code: "b" }, () => {})).toBeNull();
    expect(made).toHaveLength(1);
    const none = worker_jobs(() => {
      throw new ReferenceError("Worker is not defined");
    }, IDLE);
    expect(none.run({ code: "a" }, () => {})).toBeNull();
  });
});
