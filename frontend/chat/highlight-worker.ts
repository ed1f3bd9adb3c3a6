// Highlighting off the page's thread and out of its heap: a chat block's
// HTML in one answer, a whole file's lines in pieces as they are done (a
// file's job can be cancelled between pieces). The engine's WASM memory and
// the compiled grammars go with the worker when it ends.
import { highlight_pieces, render_html, take_rules } from "./shiki";
import type { Pair } from "./shiki";
import { split_lines } from "../files/lines";

// lines per piece sent back; small enough to show the top soon
const PIECE_LINES = 200;
const cancelled = new Set<number>();
const post = (m: unknown) => (self as unknown as Worker).postMessage(m);

type Block = Readonly<{ id: number; lang: string; pair: Pair; code: string }>;
type File = Readonly<{ id: number; lang: string; pair: Pair; text: string }>;

self.onmessage = async (e: MessageEvent<Block | File | { cancel: number }>) => {
  const m = e.data;
  if ("cancel" in m) {
    cancelled.add(m.cancel);
    return;
  }
  if ("code" in m) {
    const html = await render_html(m.lang, m.code, m.pair).catch(() => undefined);
    post(html === undefined ? { id: m.id, failed: true } : { id: m.id, html, done: true });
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
