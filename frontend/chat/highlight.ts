// Syntax highlighting with shiki's JavaScript regex engine: no WASM, and
// every grammar and theme is a chunk of our own bundle, never fetched.
import type { HighlighterCore } from "shiki/core";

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
const ALIASES: Readonly<Record<string, string>> = { ts: "typescript", js: "javascript", sh: "bash", shell: "bash", zsh: "bash", py: "python", yml: "yaml", md: "markdown", rs: "rust", "c++": "cpp" };

// Pierre's themes do not ship with shiki; GitHub's pair stands in for them.
const THEMES: Readonly<Record<string, () => Promise<unknown>>> = {
  "github-light": () => import("shiki/themes/github-light.mjs"),
  "github-dark": () => import("shiki/themes/github-dark.mjs"),
};
export const CODE_THEMES = { light: "github-light", dark: "github-dark" } as const;

let highlighter: Promise<HighlighterCore> | null = null;
const loaded_langs = new Set<string>();

const get_highlighter = () => {
  highlighter ??= (async () => {
    const [{ createHighlighterCore }, { createJavaScriptRegexEngine }] = await Promise.all([import("shiki/core"), import("shiki/engine/javascript")]);
    return createHighlighterCore({
      themes: [THEMES["github-light"](), THEMES["github-dark"]()] as never,
      langs: [],
      engine: createJavaScriptRegexEngine(),
    });
  })();
  return highlighter;
};

export const language_of = (raw: string | undefined) => {
  const name = (raw ?? "").trim().toLowerCase() || "text";
  return ALIASES[name] ?? name;
};

// The 8 newest results, keyed by language and code.
const RESULTS = new Map<string, string>();
const RESULT_LIMIT = 8;

export const cached_html = (lang: string, code: string) => RESULTS.get(`${lang}:${code.length}:${code.slice(0, 100)}`) ?? null;

/** Highlighted HTML with both themes as CSS variables, or null for unknown languages. */
export const highlight = async (raw_lang: string | undefined, code: string): Promise<string | null> => {
  const lang = language_of(raw_lang);
  const key = `${lang}:${code.length}:${code.slice(0, 100)}`;
  const cached = RESULTS.get(key);
  if (cached) return cached;
  const loader = LANGS[lang];
  if (!loader) return null;
  const h = await get_highlighter();
  if (!loaded_langs.has(lang)) {
    await h.loadLanguage((await loader()) as never);
    loaded_langs.add(lang);
  }
  const html = h.codeToHtml(code, { lang, themes: CODE_THEMES, defaultColor: "light" });
  if (RESULTS.size >= RESULT_LIMIT) RESULTS.delete(RESULTS.keys().next().value as string);
  RESULTS.set(key, html);
  return html;
};
