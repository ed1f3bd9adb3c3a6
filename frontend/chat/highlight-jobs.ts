// The one highlighting worker, for the chat's blocks and the files' views
// alike, made at the first job and ended once no job has been out for a
// while. A highlighter disposed in the page's own realm still left its WASM
// memory and compiled grammars there, some 30 MB after the first session;
// a worker that ends takes them with it.
export type Reply = Readonly<{ id: number; done?: boolean; failed?: boolean }> & Readonly<Record<string, unknown>>;

type Jobs = Readonly<{
  /** Posts a job; `on` gets each reply, the last with done or failed. Null when no worker can be had; else a call that cancels the job. */
  run: (job: Readonly<Record<string, unknown>>, on: (reply: Reply) => void) => (() => void) | null;
  /** whether a worker is running now */
  alive: () => boolean;
}>;

export const worker_jobs = (make: () => Worker, idle_end_ms: number): Jobs => {
  let worker: Worker | null = null;
  // a worker that cannot load is not tried again: the page's thread does the work
  let broken = false;
  let next_id = 1;
  const out = new Map<number, (reply: Reply) => void>();
  let timer: ReturnType<typeof setTimeout> | null = null;
  const end = () => {
    timer = null;
    if (out.size > 0 || !worker) return;
    worker.terminate();
    worker = null;
  };
  const settle = () => {
    if (out.size === 0 && worker && timer === null) timer = setTimeout(end, idle_end_ms);
  };
  const fail_all = () => {
    broken = true;
    worker?.terminate();
    worker = null;
    for (const [id, on] of [...out]) {
      out.delete(id);
      on({ id, failed: true });
    }
  };
  const current = (): Worker | null => {
    if (worker || broken) return worker;
    try {
      const made = make();
      made.onmessage = (e: MessageEvent<Reply>) => {
        const on = out.get(e.data.id);
        if (!on) return;
        if (e.data.done || e.data.failed) out.delete(e.data.id);
        on(e.data);
        settle();
      };
      made.onerror = fail_all;
      worker = made;
    } catch {
      broken = true;
    }
    return worker;
  };
  return {
    run: (job, on) => {
      const w = current();
      if (!w) return null;
      if (timer !== null) clearTimeout(timer);
      timer = null;
      const id = next_id++;
      out.set(id, on);
      w.postMessage({ ...job, id });
      return () => {
        if (!out.delete(id)) return;
        w.postMessage({ cancel: id });
        settle();
      };
    },
    alive: () => worker !== null,
  };
};

// Long enough to carry a streamed answer's blocks and a walk through a few
// sessions or files; starting again costs a few hundred milliseconds of
// loading, in the worker, while the blocks show their plain text.
export const IDLE_END_MS = 5_000;

export const HIGHLIGHT_JOBS = worker_jobs(() => new Worker(new URL("./highlight-worker.ts", import.meta.url), { type: "module" }), IDLE_END_MS);
