import { fnv1a } from "../core/hash";

/** A text's lines, without the empty one after a final line break. */
export const split_lines = (text: string) => {
  if (text === "") return [];
  const lines = text.split("\n");
  if (lines.length > 1 && lines[lines.length - 1] === "") lines.pop();
  return lines;
};

// Texts over this many characters are named by identity, not by a hash.
const HASHED_TEXT_CHARS = 20_000;
// Large texts the caches have seen, newest last; more than the caches hold between them.
const TEXT_ID_LIMIT = 64;
const TEXT_IDS: { text: string; id: number }[] = [];
let next_text_id = 1;

/**
 * A cache key naming a text, equal for equal texts. Hashing each side of a
 * 5,000-line diff took 5-20 ms at every opening; a large text is instead
 * compared with the few remembered ones of its length, which is a pointer
 * check for the same string and a memory compare otherwise.
 */
export const text_key = (text: string): string => {
  if (text.length <= HASHED_TEXT_CHARS) return `h${text.length}:${fnv1a(text)}`;
  const at = TEXT_IDS.findIndex((e) => e.text.length === text.length && e.text === text);
  if (at >= 0) return `t${TEXT_IDS[at].id}`;
  if (TEXT_IDS.length >= TEXT_ID_LIMIT) TEXT_IDS.shift();
  TEXT_IDS.push({ text, id: next_text_id });
  return `t${next_text_id++}`;
};
