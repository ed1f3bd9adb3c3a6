// Highlighted lines of a whole file, made in slices between frames: one
// call over a 20,000-line file held the thread for seconds. The rows read
// what is ready and show plain text for the rest.
import { useEffect, useMemo, useState } from "react";
import { LANGUAGES } from "../chat/languages";
import type { Pair } from "../chat/highlight";
import { HIGHLIGHT_JOBS } from "../chat/highlight-jobs";

// Tokenizing ran at about 0.7 ms a line on a loaded core, so a slice is
// sized from the last one's time to stay near this budget.
export const SLICE_MS = 12;
const FIRST_SLICE = 16;
const MAX_SLICE = 400;
// rows redraw with the newly coloured lines at most this often
const PUBLISH_MS = 100;
const RESULT_LIMIT = 6;
const RESULTS = new Map<string, readonly (string | undefined)[]>();

const EXT: Readonly<Record<string, string>> = {
  ts: "typescript", mts: "typescript", cts: "typescript", tsx: "tsx", js: "javascript", mjs: "javascript", cjs: "javascript", jsx: "jsx",
  py: "python", json: "json", css: "css", html: "html", htm: "html", md: "markdown", markdown: "markdown", yml: "yaml", yaml: "yaml",
  sh: "bash", bash: "bash", zsh: "bash", rs: "rust", go: "go", sql: "sql", toml: "toml", cpp: "cpp", cc: "cpp", cxx: "cpp", hpp: "cpp", h: "cpp", c: "cpp",
};

/** The highlighter's language for a file name, or null. */
export const language_of_path = (path: string): string | null => {
  const name = (path.split("/").pop() ?? "").toLowerCase();
  const dot = name.lastIndexOf(".");
  const lang = dot > 0 ? EXT[name.slice(dot + 1)] : undefined;
  return lang && LANGUAGES.has(lang) ? lang : null;
};


export { split_lines } from "./lines";
import { text_key } from "./lines";

type Piece = Readonly<{ id: number; from?: number; html?: readonly string[]; rules?: readonly [string, string][]; done?: boolean; failed?: boolean }>;

let sheet: HTMLStyleElement | null = null;
/** Adds the colour classes the tokenizer made; the dark variable stays for the dark-mode rule. */
export const add_rules = (rules: readonly [string, string][]) => {
  if (rules.length === 0) return;
  sheet ??= document.head.appendChild(document.createElement("style"));
  sheet.append(rules.map(([name, style]) => `.${name}{${style}}`).join("\n") + "\n");
};
/** Highlights in the worker; resolves false when it could not, so the caller does it here. */
const in_worker = (lang: string, pair: Pair, text: string, html: (string | undefined)[], publish: () => void, is_live: () => boolean): Promise<boolean> =>
  new Promise<boolean>((resolve) => {
    // the text, not its lines: one string is cloned far faster than thousands
    const cancel = HIGHLIGHT_JOBS.run({ lang, pair, text }, (reply) => {
      const p = reply as Piece;
      if (!is_live()) {
        cancel?.();
        resolve(true);
        return;
      }
      if (p.failed) return resolve(false);
      if (p.rules) add_rules(p.rules);
      if (p.html && p.from !== undefined) for (let k = 0; k < p.html.length; k++) html[p.from + k] = p.html[k];
      if (p.done) resolve(true);
      publish();
    });
    if (!cancel) resolve(false);
  });

/** Highlighted HTML per line (undefined where not ready yet); null when the language is unknown. */
export const useLineHtml = (text: string, lines: readonly string[], lang: string | null, pair: Pair): readonly (string | undefined)[] | null => {
  const digest = useMemo(() => (lang ? text_key(text) : ""), [text, lang]);
  const key = lang ? `${pair.light}/${pair.dark}:${lang}:${digest}` : null;
  const [state, set_state] = useState<{ key: string; html: readonly (string | undefined)[]; version: number } | null>(null);
  useEffect(() => {
    if (!lang || !key) return;
    const done = RESULTS.get(key);
    if (done) {
      set_state({ key, html: done, version: 0 });
      return;
    }
    let live = true;
    void (async () => {
      const html: (string | undefined)[] = new Array(lines.length);
      let version = 0;
      let last = 0;
      const publish = () => {
        const now = performance.now();
        if (now - last < PUBLISH_MS && html[lines.length - 1] === undefined) return;
        last = now;
        set_state({ key, html, version: ++version });
      };
      if (await in_worker(lang, pair, text, html, publish, () => live)) {
        if (!live) return;
        set_state({ key, html, version: ++version });
        if (RESULTS.size >= RESULT_LIMIT) RESULTS.delete(RESULTS.keys().next().value as string);
        RESULTS.set(key, html);
        return;
      }
      const { highlight_pieces, take_rules } = await import("../chat/shiki");
      let size = FIRST_SLICE;
      const ok = await highlight_pieces(
        lang,
        pair,
        lines,
        (last) => (size = last === null ? size : Math.max(1, Math.min(MAX_SLICE, Math.round((size * SLICE_MS) / Math.max(last, 0.5))))),
        (from, piece) => {
          add_rules(take_rules());
          for (let k = 0; k < piece.length; k++) html[from + k] = piece[k];
          publish();
        },
        () => live,
      ).catch(() => false);
      if (!ok) return;
      set_state({ key, html, version: ++version });
      if (!live) return;
      if (RESULTS.size >= RESULT_LIMIT) RESULTS.delete(RESULTS.keys().next().value as string);
      RESULTS.set(key, html);
    })();
    return () => {
      live = false;
    };
    // lines and pair are in the key
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  if (!lang) return null;
  return state && state.key === key ? state.html : null;
};
