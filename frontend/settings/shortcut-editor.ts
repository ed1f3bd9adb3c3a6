// The shortcut editor's rules: what one key press does while a row
// captures, and what resetting a row does.
import { chord_from_press, chords_equal, conflict_of, effective_chord, is_reserved, SHORTCUTS, type Bindings, type Chord, type KeyPress } from "../app/shortcuts";

export type CaptureResult = Readonly<{ bindings: Bindings | null; message: string | null; done: boolean }>;

const label_of = (id: string) => SHORTCUTS.find((s) => s.id === id)?.label ?? id;
const default_of = (id: string) => SHORTCUTS.find((s) => s.id === id)?.chord ?? null;

/** The bindings with `id` set to `chord`; a chord equal to the default drops the binding. */
export const with_chord = (bindings: Bindings, id: string, chord: Chord | null): Bindings => {
  const next: Record<string, Chord | null> = { ...bindings };
  const fallback = default_of(id);
  if (chord && fallback && chords_equal(chord, fallback)) delete next[id];
  else next[id] = chord;
  return next;
};

export const capture_press = (bindings: Bindings, id: string, e: KeyPress): CaptureResult => {
  const plain = !e.metaKey && !e.ctrlKey && !e.altKey && !e.shiftKey;
  if (e.key === "Escape") return { bindings: null, message: null, done: true };
  if ((e.key === "Backspace" || e.key === "Delete") && plain) return { bindings: with_chord(bindings, id, null), message: null, done: true };
  const chord = chord_from_press(e);
  if (!chord) return { bindings: null, message: null, done: false };
  if (is_reserved(chord)) return { bindings: null, message: "Reserved for a system shortcut.", done: false };
  const other = conflict_of(bindings, chord, id);
  if (other) return { bindings: null, message: `Already used by ${label_of(other)}.`, done: false };
  return { bindings: with_chord(bindings, id, chord), message: null, done: true };
};

export const reset_row = (bindings: Bindings, id: string): CaptureResult => {
  const fallback = default_of(id);
  const other = fallback ? conflict_of(bindings, fallback, id) : null;
  if (other) return { bindings: null, message: `Default is used by ${label_of(other)}.`, done: true };
  const next: Record<string, Chord | null> = { ...bindings };
  delete next[id];
  return { bindings: next, message: null, done: true };
};

export const is_unbound = (bindings: Bindings, id: string) => effective_chord(bindings, id) === null;
