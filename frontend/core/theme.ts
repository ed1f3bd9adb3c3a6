// Colour themes, the light/dark/system mode, the code-theme pair, and the
// attributes on the root element that select the stylesheet's tokens.
import { useEffect, useSyncExternalStore } from "react";
import { set_window_theme } from "./bridge";
import { create_emitter } from "./store";

export type ThemeId = "default" | "catppuccin" | "cobalt2" | "one-dark-pro" | "gruvbox";
export type Mode = "light" | "dark" | "system";
export type Resolved = "light" | "dark";
export type Theme = Readonly<{ id: ThemeId; label: string; darkOnly: boolean; flatInFullscreen: boolean }>;

export const THEMES: readonly Theme[] = [
  { id: "default", label: "Tolk", darkOnly: false, flatInFullscreen: true },
  { id: "catppuccin", label: "Catppuccin", darkOnly: false, flatInFullscreen: true },
  { id: "cobalt2", label: "Cobalt2", darkOnly: true, flatInFullscreen: true },
  { id: "one-dark-pro", label: "One Dark Pro", darkOnly: true, flatInFullscreen: true },
  { id: "gruvbox", label: "Gruvbox", darkOnly: false, flatInFullscreen: true },
];

export type CodePair = Readonly<{ light: string; dark: string }>;
export const CODE_THEMES: ReadonlyArray<readonly [string, string, CodePair | null]> = [
  ["auto", "Match app theme", null],
  ["pierre", "Pierre", { light: "pierre-light", dark: "pierre-dark" }],
  ["github", "GitHub", { light: "github-light", dark: "github-dark" }],
  ["vitesse", "Vitesse", { light: "vitesse-light", dark: "vitesse-dark" }],
  ["one", "One", { light: "one-light", dark: "one-dark-pro" }],
  ["material", "Material", { light: "material-theme-lighter", dark: "material-theme-palenight" }],
  ["rose-pine", "Rosé Pine", { light: "rose-pine-dawn", dark: "rose-pine-moon" }],
  ["catppuccin", "Catppuccin", { light: "catppuccin-latte", dark: "catppuccin-mocha" }],
  ["nord", "Nord", { light: "min-light", dark: "nord" }],
  ["night-owl", "Night Owl", { light: "night-owl-light", dark: "night-owl" }],
  ["gruvbox", "Gruvbox", { light: "gruvbox-light-medium", dark: "gruvbox-dark-medium" }],
  ["tokyo-night", "Tokyo Night", { light: "min-light", dark: "tokyo-night" }],
  ["solarized", "Solarized", { light: "solarized-light", dark: "solarized-dark" }],
];

const AUTO_CODE: Readonly<Record<string, string>> = { catppuccin: "catppuccin", gruvbox: "gruvbox", "one-dark-pro": "one", cobalt2: "night-owl" };

export const valid_theme = (id: unknown): ThemeId => (THEMES.some((t) => t.id === id) ? (id as ThemeId) : "default");
export const valid_mode = (mode: unknown): Mode => (mode === "dark" || mode === "system" ? mode : "light");
export const valid_code_theme = (id: unknown): string => (CODE_THEMES.some(([k]) => k === id) ? (id as string) : "auto");

export const effective_mode = (theme: ThemeId, mode: Mode): Mode => (THEMES.find((t) => t.id === theme)?.darkOnly ? "dark" : mode);
export const resolve_mode = (theme: ThemeId, mode: Mode, system_dark: boolean): Resolved => {
  const m = effective_mode(theme, mode);
  return m === "system" ? (system_dark ? "dark" : "light") : m;
};

/** The highlighter pair of a code-theme id under an app theme. */
export const code_pair = (code_theme: string, app_theme: ThemeId): CodePair => {
  const id = code_theme === "auto" ? (AUTO_CODE[app_theme] ?? "pierre") : code_theme;
  return CODE_THEMES.find(([k]) => k === id)?.[2] ?? CODE_THEMES[1][2]!;
};

export const next_theme = (id: ThemeId): ThemeId => THEMES[(THEMES.findIndex((t) => t.id === id) + 1) % THEMES.length].id;

const QUERY = "(prefers-color-scheme: dark)";
const media = () => (typeof matchMedia === "function" ? matchMedia(QUERY) : null);

export type ThemeState = Readonly<{ name: ThemeId; mode: Mode; resolvedMode: Resolved; codeTheme: string }>;

const changed = create_emitter();
let state: ThemeState | null = null;
let unwatch: (() => void) | null = null;

const read = (key: string) => {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
};
const write = (key: string, value: string) => {
  try {
    localStorage.setItem(key, value);
  } catch {
    // the choice still applies for this run
  }
};

const apply = (name: ThemeId, mode: Mode): Resolved => {
  const resolved = resolve_mode(name, mode, media()?.matches ?? false);
  const root = document.documentElement;
  root.setAttribute("data-theme", name);
  root.setAttribute("data-mode", resolved);
  root.classList.toggle("dark", resolved === "dark");
  root.style.colorScheme = resolved;
  write("qel.theme", name);
  write("qel.mode", mode);
  void set_window_theme(effective_mode(name, mode) === "system" ? null : resolved);
  return resolved;
};

const arm_watch = () => {
  unwatch?.();
  unwatch = null;
  const m = media();
  if (!m || state?.mode !== "system") return;
  const on_change = () => {
    if (!state) return;
    const resolved = apply(state.name, state.mode);
    if (resolved !== state.resolvedMode) {
      state = { ...state, resolvedMode: resolved };
      changed.emit();
    }
  };
  m.addEventListener("change", on_change);
  unwatch = () => m.removeEventListener("change", on_change);
};

export const theme_state = (): ThemeState => {
  if (state === null) {
    const name = valid_theme(read("qel.theme"));
    const mode = valid_mode(read("qel.mode"));
    let code = "auto";
    try {
      code = valid_code_theme(JSON.parse(read("qel.codeTheme") ?? '"auto"'));
    } catch {
      // an unreadable code theme is "auto"
    }
    state = { name, mode, resolvedMode: apply(name, mode), codeTheme: code };
    arm_watch();
  }
  return state;
};

export const set_theme = (fields: Partial<Pick<ThemeState, "name" | "mode">>) => {
  const now = theme_state();
  const name = fields.name ?? now.name;
  const mode = fields.mode ?? now.mode;
  if (name === now.name && mode === now.mode) return;
  state = { ...now, name, mode, resolvedMode: apply(name, mode) };
  arm_watch();
  changed.emit();
};

export const cycle_theme = () => set_theme({ name: next_theme(theme_state().name) });

export const useTheme = () => {
  const s = useSyncExternalStore(changed.subscribe, theme_state, theme_state);
  return {
    theme: s.name,
    mode: s.mode,
    resolvedMode: s.resolvedMode,
    setTheme: (name: ThemeId) => set_theme({ name }),
    setMode: (mode: Mode) => set_theme({ mode }),
  };
};

export const useCodeTheme = () => {
  const s = useSyncExternalStore(changed.subscribe, theme_state, theme_state);
  return { id: s.codeTheme, pair: code_pair(s.codeTheme, s.name), resolvedMode: s.resolvedMode };
};

/** Surfaces go flat in full screen; vibrancy exists only where the pre-paint script set it. */
export const useGlass = (fullscreen: boolean) => {
  useEffect(() => {
    const root = document.documentElement;
    const vibrancy = typeof navigator !== "undefined" && navigator.platform.includes("Mac");
    const flat = THEMES.find((t) => t.id === theme_state().name)?.flatInFullscreen ?? true;
    const translucent = !fullscreen || (theme_state().resolvedMode === "dark" && !flat);
    root.toggleAttribute("data-transparency", translucent);
    if (vibrancy) root.toggleAttribute("data-vibrancy", !fullscreen);
  }, [fullscreen]);
};
