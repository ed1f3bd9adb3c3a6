// Highlighting of whole files off the page's thread: tokenizing ran at about
// half a millisecond a line, seconds for a large file. Lines go back in
// pieces as they are done; a job can be cancelled between pieces.
import { highlight_pieces, take_rules } from "../chat/shiki";
import type { Pair } from "../chat/highlight";
import { split_lines } from "./lines";

// lines per piece sent back; small enough to show the top soon
const PIECE_LINES = 200;
const cancelled = new Set<number>();
const post = (m: unknown) => (self as unknown as Worker).postMessage(m);

type Job = Readonly<{ id: number; lang: string; pair: Pair; text: string }>;

self.onmessage = async (e: MessageEvent<Job | { cancel: number }>) => {
  const m = e.data;
  if ("cancel" in m) {
    cancelled.add(m.cancel);
    return;
  }
  const ok = await highlight_pieces(
    m.lang,
    m.pair,
    split_lines(m.text),
    () => PIECE_LINES,
    (from, html) => post({ id: m.id, from, html, rules: take_rules() }),
    () => !cancelled.has(m.id),
    "hw",
  ).catch(() => false);
  if (cancelled.delete(m.id)) return;
  post(ok ? { id: m.id, done: true } : { id: m.id, failed: true });
};
