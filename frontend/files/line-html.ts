// Highlighted lines of a whole file, made in slices between frames: one
// call over a 20,000-line file held the thread for seconds. The rows read
// what is ready and show plain text for the rest.
import { useEffect, useMemo, useState } from "react";
import { LANGUAGES } from "../chat/languages";
import type { Pair } from "../chat/highlight";

// Lines per slice: a few milliseconds of tokenizing on a slow core.
export const SLICE_LINES = 150;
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

const pause = () => new Promise<void>((r) => setTimeout(r, 0));

/** Highlighted HTML per line (undefined where not ready yet); null when the language is unknown. */
const hash = (s: string) => {
  let h = 0x811c9dc5;
  for (let k = 0; k < s.length; k++) {
    h ^= s.charCodeAt(k);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h.toString(16);
};

export const useLineHtml = (text: string, lines: readonly string[], lang: string | null, pair: Pair): readonly (string | undefined)[] | null => {
  const digest = useMemo(() => (lang ? `${text.length}:${hash(text)}` : ""), [text, lang]);
  const key = lang ? `${pair.light}/${pair.dark}:${lang}:${digest}` : null;
  const [state, set_state] = useState<{ key: string; html: readonly (string | undefined)[] } | null>(null);
  useEffect(() => {
    if (!lang || !key) return;
    const done = RESULTS.get(key);
    if (done) {
      set_state({ key, html: done });
      return;
    }
    let live = true;
    void (async () => {
      const { line_tokenizer } = await import("../chat/shiki");
      const tokenize = await line_tokenizer(lang, pair).catch(() => null);
      if (!tokenize || !live) return;
      const html: (string | undefined)[] = new Array(lines.length);
      let grammar: unknown = null;
      for (let from = 0; from < lines.length && live; from += SLICE_LINES) {
        const chunk = tokenize(lines.slice(from, from + SLICE_LINES).join("\n"), grammar);
        grammar = chunk.state;
        for (let k = 0; k < chunk.lines.length; k++) html[from + k] = chunk.lines[k];
        if (live) set_state({ key, html: html.slice() });
        await pause();
      }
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
