// Syntax highlighting with shiki: every grammar and theme is a chunk of our
// own bundle, never fetched.
import type { HighlighterCore } from "shiki/core";
import { held_while_used } from "./held";
import ONIG_WASM from "shiki/onig.wasm?url";

/** The themes a block is drawn in, one for each appearance. */
export type Pair = Readonly<{ light: string; dark: string }>;

const LANGS: Readonly<Record<string, () => Promise<unknown>>> = {
  typescript: () => import("shiki/langs/typescript.mjs"),
  tsx: () => import("shiki/langs/tsx.mjs"),
  javascript: () => import("shiki/langs/javascript.mjs"),
  jsx: () => import("shiki/langs/jsx.mjs"),
  python: () => import("shiki/langs/python.mjs"),
  json: () => import("shiki/langs/json.mjs"),
  css: () => import("shiki/langs/css.mjs"),
  html: () => import("shiki/langs/html.mjs"),
  markdown: () => import("shiki/langs/markdown.mjs"),
  yaml: () => import("shiki/langs/yaml.mjs"),
  bash: () => import("shiki/langs/bash.mjs"),
  rust: () => import("shiki/langs/rust.mjs"),
  go: () => import("shiki/langs/go.mjs"),
  sql: () => import("shiki/langs/sql.mjs"),
  toml: () => import("shiki/langs/toml.mjs"),
  cpp: () => import("shiki/langs/cpp.mjs"),
};
// Every theme of the code-theme table is its own lazy chunk. Pierre's
// pair does not ship with shiki; GitHub's stands in for it.
const THEMES: Readonly<Record<string, () => Promise<unknown>>> = {
  "github-light": () => import("shiki/themes/github-light.mjs"),
  "github-dark": () => import("shiki/themes/github-dark.mjs"),
  "vitesse-light": () => import("shiki/themes/vitesse-light.mjs"),
  "vitesse-dark": () => import("shiki/themes/vitesse-dark.mjs"),
  "one-light": () => import("shiki/themes/one-light.mjs"),
  "one-dark-pro": () => import("shiki/themes/one-dark-pro.mjs"),
  "material-theme-lighter": () => import("shiki/themes/material-theme-lighter.mjs"),
  "material-theme-palenight": () => import("shiki/themes/material-theme-palenight.mjs"),
  "rose-pine-dawn": () => import("shiki/themes/rose-pine-dawn.mjs"),
  "rose-pine-moon": () => import("shiki/themes/rose-pine-moon.mjs"),
  "catppuccin-latte": () => import("shiki/themes/catppuccin-latte.mjs"),
  "catppuccin-mocha": () => import("shiki/themes/catppuccin-mocha.mjs"),
  "min-light": () => import("shiki/themes/min-light.mjs"),
  nord: () => import("shiki/themes/nord.mjs"),
  "night-owl-light": () => import("shiki/themes/night-owl-light.mjs"),
  "night-owl": () => import("shiki/themes/night-owl.mjs"),
  "gruvbox-light-medium": () => import("shiki/themes/gruvbox-light-medium.mjs"),
  "gruvbox-dark-medium": () => import("shiki/themes/gruvbox-dark-medium.mjs"),
  "tokyo-night": () => import("shiki/themes/tokyo-night.mjs"),
  "solarized-light": () => import("shiki/themes/solarized-light.mjs"),
  "solarized-dark": () => import("shiki/themes/solarized-dark.mjs"),
};
const STAND_IN: Readonly<Record<string, string>> = { "pierre-light": "github-light", "pierre-dark": "github-dark" };
export const theme_name = (name: string) => (THEMES[name] ? name : (STAND_IN[name] ?? "github-light"));


// one load per grammar and theme, shared by everyone who asks meanwhile
const langs_loading = new Map<string, Promise<void>>();
const themes_loading = new Map<string, Promise<void>>();

// The WASM engine and compiled grammars held some tens of MB in the page
// after one long transcript; highlighted blocks keep their HTML in the
// result cache, so the highlighter goes once nobody has asked for a while.
const RELEASE_AFTER_MS = 60_000;
const HIGHLIGHTER = held_while_used<HighlighterCore>(
  async () => {
    // Oniguruma compiled to WASM: the grammars' own regex dialect, so tokens
    // do not depend on a translation. The binary is an asset of its own and
    // compiled asynchronously; inlined as base64 in a chunk, evaluating that
    // chunk held the thread for some 50 ms.
    const [{ createHighlighterCore }, { createOnigurumaEngine }] = await Promise.all([import("shiki/core"), import("shiki/engine/oniguruma")]);
    const wasm = fetch(ONIG_WASM).then((r) => (r.ok ? r.arrayBuffer() : Promise.reject(new Error(`cannot load ${ONIG_WASM}: ${r.status}`))));
    return createHighlighterCore({ themes: [], langs: [], engine: createOnigurumaEngine(wasm) });
  },
  (h) => h.dispose(),
  RELEASE_AFTER_MS,
  () => {
    langs_loading.clear();
    themes_loading.clear();
  },
);

// the module itself: shiki takes its default export
const default_of = (m: unknown) => m as never;

const ensure_theme = (h: HighlighterCore, name: string) => {
  let p = themes_loading.get(name);
  if (!p) {
    p = THEMES[name]().then((t) => h.loadTheme(default_of(t)));
    themes_loading.set(name, p);
  }
  return p;
};
const ensure_lang = (h: HighlighterCore, lang: string) => {
  let p = langs_loading.get(lang);
  if (!p) {
    p = LANGS[lang]().then((g) => h.loadLanguage(default_of(g)));
    langs_loading.set(lang, p);
  }
  return p;
};

/** The highlighting itself, in whichever thread runs it. */
export const render_html = async (lang: string, code: string, pair: Pair): Promise<string | null> => {
  if (!LANGS[lang]) return null;
  return HIGHLIGHTER.use(async (h) => {
    await ensure_lang(h, lang);
    const themes = { light: theme_name(pair.light), dark: theme_name(pair.dark) };
    await Promise.all([ensure_theme(h, themes.light), ensure_theme(h, themes.dark)]);
    return h.codeToHtml(code, { lang, themes, defaultColor: "light", tokenizeMaxLineLength: MAX_LINE_CHARS, tokenizeTimeLimit: NO_TIME_LIMIT });
  });
};


const escape_html = (s: string) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");

const MAX_LINE_CHARS = 2000;
// The tokenizer's own limit (half a second a line) left the rest of a line
// in one colour when the first lines ran on a loaded machine, and the cut
// result stayed cached; the line length above bounds the work instead.
const NO_TIME_LIMIT = 0;
// Token colours as classes: thousands of inline style attributes made every
// scroll step of a large file re-parse them; a class per colour pair is one rule.
const STYLE_CLASSES = new Map<string, string>();
let fresh_rules: [string, string][] = [];
const class_of = (style: string, prefix: string) => {
  let name = STYLE_CLASSES.get(style);
  if (!name) {
    name = `${prefix}${STYLE_CLASSES.size}`;
    STYLE_CLASSES.set(style, name);
    fresh_rules.push([name, style]);
  }
  return name;
};
export type StyledText = Readonly<{ content: string; style: string }>;

// Blank text draws the same in any colour, weight or slant of a monospace face.
const restyles_blank = (style: string) => /text-decoration|background/.test(style);

/**
 * One line's markup, one span per run of a style: a blank token joins its
 * neighbour, and neighbours of one style share a span. Split rows of a
 * 5,000-line diff spent half of each scroll frame on styling, laying out and
 * painting the token spans, a third of them blanks between words.
 */
export const line_markup = (tokens: readonly StyledText[], class_name: (style: string) => string): string => {
  const runs: { content: string; style: string }[] = [];
  for (const t of tokens) {
    if (t.content === "") continue;
    const last = runs[runs.length - 1];
    const blank = t.content.trim() === "";
    if (last && (last.style === t.style || (blank && !restyles_blank(t.style) && !restyles_blank(last.style)))) last.content += t.content;
    else if (last && last.content.trim() === "" && !restyles_blank(last.style) && !restyles_blank(t.style)) runs[runs.length - 1] = { content: last.content + t.content, style: t.style };
    else runs.push({ content: t.content, style: t.style });
  }
  return runs.map((r) => (r.style ? `<span class="${class_name(r.style)}">${escape_html(r.content)}</span>` : escape_html(r.content))).join("");
};

/** The colour rules made since the last call, as [class, declarations]. */
export const take_rules = () => {
  const r = fresh_rules;
  fresh_rules = [];
  return r;
};

const pause = () => new Promise<void>((r) => setTimeout(r, 0));

/**
 * Highlights a whole text piece by piece, pausing between pieces: `size`
 * gives each piece's line count from the last piece's time, `piece` gets
 * the lines done, `go_on` says whether to continue. False when the language
 * is unknown.
 */
export const highlight_pieces = async (
  lang: string,
  pair: Pair,
  lines: readonly string[],
  size: (last_ms: number | null) => number,
  piece: (from: number, html: readonly string[]) => void,
  go_on: () => boolean,
  prefix = "hl",
): Promise<boolean> => {
  if (!LANGS[lang]) return false;
  return HIGHLIGHTER.use(async (h) => {
    await ensure_lang(h, lang);
    const themes = { light: theme_name(pair.light), dark: theme_name(pair.dark) };
    await Promise.all([ensure_theme(h, themes.light), ensure_theme(h, themes.dark)]);
    let grammar: unknown = undefined;
    let last: number | null = null;
    for (let from = 0; from < lines.length && go_on(); ) {
      const n = size(last);
      const t0 = performance.now();
      // a minified line would hold the thread for the whole of it
      const r = h.codeToTokens(lines.slice(from, from + n).join("\n"), { lang, themes, defaultColor: "light", grammarState: grammar as never, tokenizeMaxLineLength: MAX_LINE_CHARS, tokenizeTimeLimit: NO_TIME_LIMIT });
      grammar = r.grammarState;
      piece(
        from,
        r.tokens.map((line) => line_markup(line.map((t) => ({ content: t.content, style: t.htmlStyle ? Object.entries(t.htmlStyle).map(([k, v]) => `${k}:${v}`).join(";") : t.color ? `color:${t.color}` : "" })), (style) => class_of(style, prefix))),
      );
      last = performance.now() - t0;
      from += n;
      await pause();
    }
    return true;
  });
};
