// Highlighted code for the chat, with the newest results cached.
import { LANGUAGES, language_of } from "./languages";
import { Lru } from "../core/lru";
import type { Pair } from "./shiki";
import { HIGHLIGHT_JOBS } from "./highlight-jobs";

export { language_of };
export type { Pair };
export const DEFAULT_PAIR: Pair = { light: "pierre-light", dark: "pierre-dark" };

// The most recently used results, keyed by themes, language and the whole
// code: a key made of a prefix gave one block another block's colours. Turns
// scrolled back into view find theirs here instead of waiting again.
// The budget, in characters of HTML, keeps a few highlighted large files
// from holding tens of MB once their turns are gone.
const RESULT_LIMIT = 256;
const RESULT_BUDGET = 8 * 2 ** 20;
const RESULTS = new Lru<string>(RESULT_LIMIT, RESULT_BUDGET, (html) => html.length);

const key_of = (lang: string, code: string, pair: Pair) => `${pair.light}/${pair.dark}:${lang}:${code}`;
const recall = (key: string) => RESULTS.get(key) ?? null;
export const cached_html = (lang: string, code: string, pair: Pair = DEFAULT_PAIR) => recall(key_of(language_of(lang), code, pair));

// Blocks are highlighted in the highlighting worker; where none can run,
// here, with the highlighter as its own lazy chunk. Many blocks at once (a
// long transcript opening) would hold the thread: jobs run in slices of at
// most 8 ms, newest asked first.
const shiki = () => import("./shiki");
const in_worker = (lang: string, code: string, pair: Pair) =>
  new Promise<string | null | undefined>((resolve) => {
    const started = HIGHLIGHT_JOBS.run({ lang, code, pair }, (reply) => resolve(reply.failed ? undefined : (reply.html as string | null)));
    if (!started) resolve(undefined);
  });
const render = async (lang: string, code: string, pair: Pair) => {
  const html = await in_worker(lang, code, pair);
  return html !== undefined ? html : (await shiki()).render_html(lang, code, pair);
};
type Job = () => Promise<void>;
const jobs: Job[] = [];
let draining = false;
const SLICE_MS = 8;
const pause = () => new Promise<void>((resolve) => setTimeout(resolve, 0));
const drain = async () => {
  if (draining) return;
  draining = true;
  try {
    while (jobs.length) {
      const start = performance.now();
      while (jobs.length && performance.now() - start < SLICE_MS) await jobs.pop()!();
      await pause();
    }
  } finally {
    draining = false;
  }
};
const queued = (lang: string, code: string, pair: Pair) =>
  new Promise<string | null>((resolve, reject) => {
    jobs.push(() => render(lang, code, pair).then(resolve, reject));
    void drain();
  });

/** Highlighted HTML with both themes as CSS variables, or null for unknown languages. */
export const highlight = async (raw_lang: string | undefined, code: string, pair: Pair = DEFAULT_PAIR): Promise<string | null> => {
  const lang = language_of(raw_lang);
  const key = key_of(lang, code, pair);
  const cached = recall(key);
  if (cached) return cached;
  if (!LANGUAGES.has(lang)) return null;
  const html = await queued(lang, code, pair);
  if (html === null) return null;
  RESULTS.set(key, html);
  return html;
};
