// The rebindable shortcut table, chords, matching and stored bindings.
import { create_emitter } from "../core/store";
import { read_pref, write_pref } from "../core/store";

export type Chord = Readonly<{ key: string; meta: boolean; shift: boolean; alt: boolean; code?: string }>;
export type Group = "General" | "Sessions" | "Panels and views" | "Composer" | "Notifications";
export type Shortcut = Readonly<{ id: string; label: string; group: Group; chord: Chord; alternative?: Chord }>;

const c = (key: string, mods: string, code?: string): Chord => ({
  key,
  meta: mods.includes("Cmd"),
  shift: mods.includes("Shift"),
  alt: mods.includes("Opt"),
  ...(code ? { code } : {}),
});

const ON_MAC = typeof navigator !== "undefined" && /Mac/.test(navigator.platform);
// Ctrl+Alt with T or an arrow belongs to most Linux desktops (a terminal,
// the workspaces) and never reaches the window: there these take Alt+Shift.
const desktop_free = (key: string): Chord => (ON_MAC ? c(key, "Cmd+Opt") : c(key, "Opt+Shift"));

const panes: Shortcut[] = Array.from({ length: 9 }, (_, k) => ({
  id: `pane.${k + 1}`,
  label: `Focus pane ${k + 1}`,
  group: "Sessions",
  chord: c(String(k + 1), "Cmd+Opt", `Digit${k + 1}`),
  alternative: c(String(k + 1), "Cmd"),
}));

export const SHORTCUTS: readonly Shortcut[] = [
  { id: "session.new", label: "New task", group: "Sessions", chord: c("n", "Cmd") },
  { id: "session.prev", label: "Previous session", group: "Sessions", chord: c("ArrowUp", "Cmd+Shift") },
  { id: "session.next", label: "Next session", group: "Sessions", chord: c("ArrowDown", "Cmd+Shift") },
  { id: "group.prev", label: "Previous project", group: "Sessions", chord: desktop_free("ArrowUp") },
  { id: "group.next", label: "Next project", group: "Sessions", chord: desktop_free("ArrowDown") },
  { id: "filter.prev", label: "Previous project filter", group: "Sessions", chord: desktop_free("ArrowLeft") },
  { id: "filter.next", label: "Next project filter", group: "Sessions", chord: desktop_free("ArrowRight") },
  { id: "search", label: "Search sessions", group: "Sessions", chord: c("f", "Cmd") },
  ...panes,
  { id: "tab.close", label: "Close tab or pane", group: "Sessions", chord: c("w", "Cmd") },
  { id: "sidebar.toggle", label: "Toggle sidebar", group: "Panels and views", chord: c("b", "Cmd") },
  { id: "panel.toggle", label: "Toggle right panel", group: "Panels and views", chord: c("e", "Cmd") },
  { id: "crew.toggle", label: "Toggle crew", group: "Panels and views", chord: c("c", "Cmd+Shift") },
  { id: "panel.tab.prev", label: "Previous panel tab", group: "Panels and views", chord: c("{", "Cmd+Shift", "BracketLeft") },
  { id: "panel.tab.next", label: "Next panel tab", group: "Panels and views", chord: c("}", "Cmd+Shift", "BracketRight") },
  { id: "panel.refresh", label: "Refresh panel or reload page", group: "Panels and views", chord: c("r", "Cmd") },
  { id: "browser.newTab", label: "New browser tab", group: "Panels and views", chord: c("t", "Cmd") },
  { id: "doc.save", label: "Save doc", group: "Panels and views", chord: c("s", "Cmd") },
  { id: "subtab.prev", label: "Previous tab in the view or panel", group: "Panels and views", chord: c("ArrowLeft", "Cmd+Shift") },
  { id: "subtab.next", label: "Next tab in the view or panel", group: "Panels and views", chord: c("ArrowRight", "Cmd+Shift") },
  { id: "view.chat", label: "Chat view", group: "Panels and views", chord: c("1", "Cmd"), alternative: c("1", "Cmd+Opt", "Digit1") },
  { id: "view.browser", label: "Browser view", group: "Panels and views", chord: c("2", "Cmd"), alternative: c("2", "Cmd+Opt", "Digit2") },
  { id: "view.changes", label: "Changes view", group: "Panels and views", chord: c("3", "Cmd"), alternative: c("3", "Cmd+Opt", "Digit3") },
  { id: "view.files", label: "Files view", group: "Panels and views", chord: c("4", "Cmd"), alternative: c("4", "Cmd+Opt", "Digit4") },
  { id: "chat.bottom", label: "Scroll chat to bottom", group: "Panels and views", chord: c("ArrowDown", "Cmd") },
  { id: "issues.open", label: "Open issues", group: "Panels and views", chord: c("i", "Cmd") },
  { id: "issues.search", label: "Search issues", group: "Panels and views", chord: c("f", "Cmd+Shift") },
  { id: "dictate", label: "Dictate", group: "Composer", chord: c("d", "Cmd") },
  { id: "attach", label: "Attach files", group: "Composer", chord: c("o", "Cmd+Opt") },
  { id: "model.next", label: "Next model", group: "Composer", chord: c("Tab", "Shift") },
  { id: "effort.next", label: "Next effort level", group: "Composer", chord: c("e", "Cmd+Shift") },
  { id: "composer.fast", label: "Toggle fast mode", group: "Composer", chord: c("f", "Cmd+Shift") },
  { id: "harness.next", label: "Next agent", group: "Composer", chord: c("a", "Cmd+Shift") },
  { id: "worktree.toggle", label: "Toggle worktree", group: "Composer", chord: c("t", "Cmd+Shift") },
  { id: "project.next", label: "Next project in picker", group: "Composer", chord: c("p", "Cmd+Shift") },
  { id: "queue.send", label: "Send queued prompts now", group: "Composer", chord: c("Enter", "Cmd") },
  { id: "notice.take", label: "Open the notification", group: "Notifications", chord: c("g", "Cmd") },
  { id: "notice.delete", label: "Delete worktree from notification", group: "Notifications", chord: c("d", "Cmd+Shift") },
  { id: "settings", label: "Settings", group: "General", chord: c(",", "Cmd") },
  { id: "theme.next", label: "Next theme", group: "General", chord: desktop_free("t") },
  { id: "zoom.in", label: "Zoom in", group: "General", chord: c("=", "Cmd") },
  { id: "zoom.out", label: "Zoom out", group: "General", chord: c("-", "Cmd") },
  { id: "zoom.reset", label: "Actual size", group: "General", chord: c("0", "Cmd") },
];

const BY_ID = new Map(SHORTCUTS.map((s) => [s.id, s]));
export const SUSPENSION_EXEMPT = new Set(["settings", "theme.next", "zoom.in", "zoom.out", "zoom.reset"]);
const RESERVED: readonly Chord[] = ["q", "a", "x", "c", "v", "z"].map((k) => c(k, "Cmd")).concat([c("z", "Cmd+Shift")]);

export const chords_equal = (a: Chord, b: Chord) =>
  a.key.toLowerCase() === b.key.toLowerCase() && a.meta === b.meta && a.shift === b.shift && a.alt === b.alt;

export const is_reserved = (chord: Chord) => RESERVED.some((r) => chords_equal(r, chord));

export type Bindings = Readonly<Record<string, Chord | null>>;

export const effective_chord = (bindings: Bindings, id: string): Chord | null => {
  if (id in bindings) return bindings[id];
  return BY_ID.get(id)?.chord ?? null;
};

export const conflict_of = (bindings: Bindings, chord: Chord, except: string): string | null => {
  for (const s of SHORTCUTS) {
    if (s.id === except) continue;
    const other = effective_chord(bindings, s.id);
    if (other && chords_equal(other, chord)) return s.id;
  }
  return null;
};

/** Reads stored bindings: unknown ids and malformed entries dropped, then migrated. */
export const load_bindings = (raw: unknown): { bindings: Bindings; migrated: boolean } => {
  const bindings: Record<string, Chord | null> = {};
  if (raw !== null && typeof raw === "object" && !Array.isArray(raw)) {
    for (const [id, value] of Object.entries(raw as Record<string, unknown>)) {
      if (!BY_ID.has(id)) continue;
      if (value === null) {
        bindings[id] = null;
        continue;
      }
      if (value && typeof value === "object") {
        const v = value as Record<string, unknown>;
        if (typeof v.key !== "string" || v.key === "") continue;
        bindings[id] = {
          key: v.key,
          meta: v.meta === true,
          shift: v.shift === true,
          alt: v.alt === true,
          ...(typeof v.code === "string" ? { code: v.code } : {}),
        };
      }
    }
  }
  let migrated = false;
  for (const s of SHORTCUTS) {
    if (!s.alternative || s.id in bindings) continue;
    if (conflict_of(bindings, s.chord, s.id)) {
      bindings[s.id] = conflict_of(bindings, s.alternative, s.id) ? null : s.alternative;
      migrated = true;
    }
  }
  return { bindings, migrated };
};

export type KeyPress = Readonly<{ key: string; code: string; metaKey: boolean; ctrlKey: boolean; shiftKey: boolean; altKey: boolean }>;

export const IS_MAC = ON_MAC;

export const chord_matches = (chord: Chord, e: KeyPress, options: { platformOnly?: boolean; mac?: boolean } = {}) => {
  const mac = options.mac ?? IS_MAC;
  const key_ok =
    e.key.toLowerCase() === chord.key.toLowerCase() ||
    (chord.alt && chord.key.length === 1 && e.code === `Key${chord.key.toUpperCase()}`) ||
    (chord.code !== undefined && e.code === chord.code);
  if (!key_ok) return false;
  let meta_ok: boolean;
  if (!chord.meta) meta_ok = !e.metaKey && !e.ctrlKey;
  // Command and Control together (Ctrl+Super here, or a chord the browser
  // view forwards with Control) is a chord of its own, never a Command one
  else if (e.metaKey && e.ctrlKey) meta_ok = false;
  else if (options.platformOnly) meta_ok = mac ? e.metaKey : e.ctrlKey;
  else meta_ok = e.metaKey || e.ctrlKey;
  return meta_ok && e.shiftKey === chord.shift && e.altKey === chord.alt;
};

/** The chord a key press records, or null while only modifiers are held. */
export const chord_from_press = (e: KeyPress): Chord | null => {
  if (["Meta", "Control", "Alt", "Shift", "Escape"].includes(e.key)) return null;
  const meta = e.metaKey || e.ctrlKey;
  let key = e.key;
  let code: string | undefined;
  const physical = /^(?:Key|Digit)(.)$/.exec(e.code);
  if (e.altKey && physical) {
    key = physical[1].toLowerCase();
    code = e.code;
  } else if (e.shiftKey && key.length === 1 && !/[\p{L}\p{N}]/u.test(key)) code = e.code;
  if (key.length === 1) {
    if (!meta && !e.altKey) return null;
    key = key.toLowerCase();
  } else if (!meta && !e.altKey && !e.shiftKey) return null;
  return { key, meta, shift: e.shiftKey, alt: e.altKey, ...(code ? { code } : {}) };
};

const KEY_LABELS: Readonly<Record<string, string>> = {
  ArrowUp: "↑",
  ArrowDown: "↓",
  ArrowLeft: "←",
  ArrowRight: "→",
  Enter: "⏎",
  Escape: "Esc",
  " ": "Space",
  Backspace: "⌫",
  Delete: "⌦",
};

export const key_label = (chord: Chord) => {
  if (chord.code === "BracketLeft") return "[";
  if (chord.code === "BracketRight") return "]";
  return KEY_LABELS[chord.key] ?? (chord.key.length === 1 ? chord.key.toUpperCase() : chord.key);
};

export const modifier_labels = (chord: Chord, mac = IS_MAC) =>
  [chord.meta ? (mac ? "⌘" : "Ctrl") : "", chord.alt ? (mac ? "⌥" : "Alt") : "", chord.shift ? "Shift" : ""].filter(Boolean);

/** Display parts of the chords of several ids, merged when their modifiers agree. */
export const hint_parts = (bindings: Bindings, ids: readonly string[], mac = IS_MAC): string[][] => {
  const chords = ids.map((id) => effective_chord(bindings, id)).filter((ch): ch is Chord => ch !== null);
  if (chords.length === 0) return [];
  const mods = chords.map((ch) => modifier_labels(ch, mac).join("+"));
  if (mods.every((m) => m === mods[0])) return [[...modifier_labels(chords[0], mac), chords.map(key_label).join("")]];
  return chords.map((ch) => [...modifier_labels(ch, mac), key_label(ch)]);
};

// The page-wide binding store: read once, kept in memory, written on change.
const BINDINGS_KEY = "qel.shortcuts";
let bindings: Bindings | null = null;
const changed = create_emitter();

export const get_bindings = (): Bindings => {
  if (bindings === null) {
    const loaded = load_bindings(read_pref<unknown>(BINDINGS_KEY, {}));
    bindings = loaded.bindings;
    if (loaded.migrated) write_pref(BINDINGS_KEY, bindings);
  }
  return bindings;
};
export const subscribe_bindings = changed.subscribe;
export const set_bindings = (next: Bindings) => {
  bindings = next;
  write_pref(BINDINGS_KEY, next);
  changed.emit();
};

let suspended = false;
export const set_shortcuts_suspended = (value: boolean) => {
  suspended = value;
};

export type Registration = Readonly<{ enabled?: boolean; platformOnly?: boolean; skipInTextField?: boolean }>;

const is_text_target = (target: EventTarget | null) => {
  if (!(target instanceof HTMLElement)) return false;
  return target.tagName === "INPUT" || target.tagName === "TEXTAREA" || target.isContentEditable;
};

/** Adds a document key-down matcher for one shortcut; returns its removal. A handler
 *  that returns false did nothing: the key keeps its default (Shift+Tab moves focus back). */
export const register_shortcut = (id: string, handler: (e: KeyboardEvent) => boolean | void, options: Registration = {}): (() => void) => {
  if (options.enabled === false) return () => {};
  const listener = (e: KeyboardEvent) => {
    if (suspended && !SUSPENSION_EXEMPT.has(id)) return;
    const chord = effective_chord(get_bindings(), id);
    if (!chord || !chord_matches(chord, e, { platformOnly: options.platformOnly })) return;
    if (options.skipInTextField && is_text_target(e.target)) return;
    if (handler(e) !== false) e.preventDefault();
  };
  document.addEventListener("keydown", listener);
  return () => document.removeEventListener("keydown", listener);
};

/** A key the embedded browser's native view took, as the page would have seen it. */
export type ForwardedKey = Readonly<{ key: string; code: string; shift: boolean; alt: boolean; ctrl: boolean }>;

/** Replays a forwarded key as a Command chord on the document, so every matcher sees it. */
export const replay_forwarded_key = (k: ForwardedKey) => {
  const key = k.shift && k.key.length === 1 ? k.key.toUpperCase() : k.key;
  document.dispatchEvent(new KeyboardEvent("keydown", { key, code: k.code, metaKey: true, shiftKey: k.shift, altKey: k.alt, ctrlKey: k.ctrl, bubbles: true, cancelable: true }));
};
