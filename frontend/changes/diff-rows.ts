// Rows of a two-text diff: small ones at once, large ones in a worker of
// their own (the line diff of a 5,000-line file with scattered changes
// took 0.8 s to 2.4 s in Chromium), the newest results kept.
import { useEffect, useMemo, useState } from "react";
import { text_key } from "../files/lines";
import { rows_of_runs, unified_rows, type DiffRow } from "./diff-data";

// Below this many characters on both sides the diff takes well under a frame.
export const INLINE_DIFF_CHARS = 20_000;
const RESULT_LIMIT = 16;
const RESULTS = new Map<string, DiffRow[]>();

const key_of = (a: string, b: string) => `${text_key(a)}/${text_key(b)}`;

const remember = (key: string, rows: DiffRow[]) => {
  if (RESULTS.size >= RESULT_LIMIT) RESULTS.delete(RESULTS.keys().next().value as string);
  RESULTS.set(key, rows);
  return rows;
};

const in_worker = (old_text: string, new_text: string): { rows: Promise<DiffRow[]>; cancel: () => void } => {
  let worker: Worker;
  try {
    worker = new Worker(new URL("./diff-worker.ts", import.meta.url), { type: "module" });
  } catch {
    // a page without workers diffs here, as before
    return { rows: Promise.resolve(unified_rows(old_text, new_text)), cancel: () => {} };
  }
  const rows = new Promise<DiffRow[]>((resolve) => {
    worker.onmessage = (e: MessageEvent<{ runs: Int32Array }>) => {
      resolve(rows_of_runs(old_text, new_text, e.data.runs));
      worker.terminate();
    };
    worker.onerror = () => {
      worker.terminate();
      resolve(unified_rows(old_text, new_text));
    };
    worker.postMessage({ id: 0, old_text, new_text });
  });
  return { rows, cancel: () => worker.terminate() };
};

/** The unified rows of old against new; null while a large diff is computed. */
export const useDiffRows = (old_text: string, new_text: string): DiffRow[] | null => {
  const small = old_text.length + new_text.length <= INLINE_DIFF_CHARS;
  const [state, set_state] = useState<{ a: string; b: string; rows: DiffRow[] } | null>(null);
  const digest = useMemo(() => key_of(old_text, new_text), [old_text, new_text]);
  const key = small ? null : digest;
  useEffect(() => {
    if (small || !key || RESULTS.has(key)) return;
    const job = in_worker(old_text, new_text);
    let live = true;
    void job.rows.then((rows) => {
      remember(key, rows);
      if (live) set_state({ a: old_text, b: new_text, rows });
    });
    return () => {
      live = false;
      job.cancel();
    };
  }, [small, key, old_text, new_text]);
  if (small) {
    const k = `s${digest}`;
    return RESULTS.get(k) ?? remember(k, unified_rows(old_text, new_text));
  }
  if (state && state.a === old_text && state.b === new_text) return state.rows;
  return key ? (RESULTS.get(key) ?? null) : null;
};
