// Highlighting of whole files off the page's thread: tokenizing ran at about
// half a millisecond a line, seconds for a large file. Lines go back in
// pieces as they are done; a job can be cancelled between pieces.
import { line_tokenizer, take_rules } from "../chat/shiki";
import type { Pair } from "../chat/highlight";
import { split_lines } from "./lines";

// lines per piece sent back; small enough to show the top soon
const PIECE_LINES = 200;
const cancelled = new Set<number>();
const post = (m: unknown) => (self as unknown as Worker).postMessage(m);
const pause = () => new Promise<void>((r) => setTimeout(r, 0));

type Job = Readonly<{ id: number; lang: string; pair: Pair; text: string }>;

self.onmessage = async (e: MessageEvent<Job | { cancel: number }>) => {
  const m = e.data;
  if ("cancel" in m) {
    cancelled.add(m.cancel);
    return;
  }
  const tokenize = await line_tokenizer(m.lang, m.pair, "hw").catch(() => null);
  if (!tokenize) {
    post({ id: m.id, failed: true });
    return;
  }
  const lines = split_lines(m.text);
  let grammar: unknown = null;
  for (let from = 0; from < lines.length; from += PIECE_LINES) {
    if (cancelled.delete(m.id)) return;
    const piece = tokenize(lines.slice(from, from + PIECE_LINES).join("\n"), grammar);
    grammar = piece.state;
    post({ id: m.id, from, html: piece.lines, rules: take_rules() });
    // lets a cancel arrive
    await pause();
  }
  cancelled.delete(m.id);
  post({ id: m.id, done: true });
};
