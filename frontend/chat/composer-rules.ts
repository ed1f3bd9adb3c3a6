// The composer's pure rules: which menu the caret's word opens, what
// picking a row writes, slash-command ranking, list continuation and the
// editor's undo history.
import type { SlashCommand } from "../core/records/harness";
export type { SlashCommand } from "../core/records/harness";

export type MenuKind = "slash" | "files" | "issues" | "tasks";
export type Trigger = Readonly<{ kind: MenuKind; query: string; start: number; end: number }>;

const OPENERS = new Set(["(", "[", "{", '"', "'", "`"]);
const is_space = (c: string | undefined) => c !== undefined && /\s/.test(c);

const word_at = (text: string, caret: number) => {
  let start = caret;
  while (start > 0 && !is_space(text[start - 1])) start--;
  let end = caret;
  while (end < text.length && !is_space(text[end])) end++;
  return { start, end };
};

/** The menu the caret's word opens, or null. */
export const menu_trigger = (text: string, caret: number): Trigger | null => {
  if (text.startsWith("/")) {
    const first = /^\S*/.exec(text)![0];
    if (caret >= 1 && caret <= first.length) return { kind: "slash", query: first.slice(1), start: 0, end: first.length };
  }
  let { start, end } = word_at(text, caret);
  if (start === end) return null;
  const c = text[start];
  if (c === "@") return { kind: "files", query: text.slice(start + 1, end), start, end };
  if (c === "&") return { kind: "tasks", query: text.slice(start + 1, end), start, end };
  while (start < end && OPENERS.has(text[start])) start++;
  if (text[start] === "#") return { kind: "issues", query: text.slice(start + 1, end), start, end };
  return null;
};

export type Edit = Readonly<{ text: string; caret: number }>;

/** Writes a picked row over the trigger's word. */
export const apply_pick = (text: string, trigger: Trigger, replacement: string): Edit => {
  const rest = text.slice(trigger.end);
  if (trigger.kind === "slash") {
    const head = text.slice(0, trigger.start) + replacement;
    const tail = is_space(rest[0]) ? rest : ` ${rest}`;
    return { text: head + tail, caret: head.length + 1 };
  }
  const head = `${text.slice(0, trigger.start)}${replacement} `;
  return { text: head + rest, caret: head.length };
};

export type CommandGroup = Readonly<{ heading: string | null; commands: readonly SlashCommand[] }>;

const is_other = (c: SlashCommand) => c.name.includes(":") || /\((user|project)\)\s*$/.test(c.description);

/** The slash menu's groups for a query; `recent` is newest first. */
export const rank_commands = (commands: readonly SlashCommand[], query: string, recent: readonly string[]): CommandGroup[] => {
  if (query === "") {
    const by_name = new Map(commands.map((c) => [c.name, c]));
    const used = recent.map((n) => by_name.get(n)).filter((c): c is SlashCommand => c !== undefined).slice(0, 4);
    const taken = new Set(used.map((c) => c.name));
    const rest = commands.filter((c) => !taken.has(c.name));
    const groups: CommandGroup[] = [];
    if (used.length) groups.push({ heading: "Recently used", commands: used });
    const own = rest.filter((c) => !is_other(c));
    const other = rest.filter(is_other);
    if (own.length) groups.push({ heading: null, commands: own });
    if (other.length) groups.push({ heading: null, commands: other });
    return groups;
  }
  const q = query.toLowerCase();
  const rank = (c: SlashCommand) => {
    const name = c.name.toLowerCase();
    if (name.startsWith(q)) return 0;
    if (c.aliases.some((a) => a.toLowerCase().startsWith(q))) return 1;
    if (name.includes(":") && name.slice(name.indexOf(":") + 1).startsWith(q)) return 2;
    if (name.includes(q)) return 3;
    if (c.description.toLowerCase().includes(q)) return 4;
    return -1;
  };
  const ranked = commands
    .map((c, k) => ({ c, k, r: rank(c) }))
    .filter((x) => x.r >= 0)
    .sort((a, b) => a.r - b.r || a.k - b.k)
    .map((x) => x.c);
  return ranked.length ? [{ heading: null, commands: ranked }] : [];
};

/** Newest first, no repeats, at most 20. */
export const remember_command = (recent: readonly string[], name: string): string[] => [name, ...recent.filter((n) => n !== name)].slice(0, 20);

const ITEM = /^([ \t]*)([-*+]|(\d+)([.)]))( +)(.*)$/;

const renumber_below = (lines: string[], from: number, indent: string, first: number) => {
  let n = first;
  for (let k = from; k < lines.length; k++) {
    const m = ITEM.exec(lines[k]);
    if (m && m[1] === indent) {
      if (m[3] === undefined) break;
      lines[k] = `${indent}${n}${m[4]}${m[5]}${m[6]}`;
      n++;
      continue;
    }
    // deeper lines belong to the item above
    if (lines[k].startsWith(indent) && /^[ \t]/.test(lines[k].slice(indent.length)) && lines[k].trim() !== "") continue;
    break;
  }
};

/**
 * Shift+Enter on a markdown list item with the caret at its end: continue
 * the list, or end it when the item is empty. Null when it is no such line.
 */
export const continue_list = (text: string, caret: number): Edit | null => {
  const line_start = text.lastIndexOf("\n", caret - 1) + 1;
  const line_end_at = text.indexOf("\n", caret);
  const line_end = line_end_at === -1 ? text.length : line_end_at;
  if (text.slice(caret, line_end).trim() !== "") return null;
  const line = text.slice(line_start, caret);
  const m = ITEM.exec(line) ?? /^([ \t]*)([-*+]|(\d+)([.)]))( *)()$/.exec(line);
  if (!m || (m[5] === "" && m[6] === "")) return null;
  const [, indent, , number, delimiter, gap, body] = m;
  const before = text.slice(0, line_start);
  const lines_after = text.slice(line_end).split("\n").slice(1);
  if (body.trim() === "") {
    // an empty item ends the list: its marker goes
    if (number !== undefined) renumber_below(lines_after, 0, indent, Number(number));
    const after = lines_after.length ? `\n${lines_after.join("\n")}` : "";
    return { text: before + after, caret: before.length };
  }
  const marker = number !== undefined ? `${Number(number) + 1}${delimiter}` : m[2];
  const inserted = `\n${indent}${marker}${gap || " "}`;
  if (number !== undefined) renumber_below(lines_after, 0, indent, Number(number) + 2);
  const head = text.slice(0, caret) + inserted;
  const after = lines_after.length ? `\n${lines_after.join("\n")}` : "";
  return { text: head + text.slice(caret, line_end) + after, caret: head.length };
};

/** Appends to a draft: after a space unless the draft is empty or ends in white space. */
export const append_text = (draft: string, text: string) => {
  const t = text.trim();
  if (!t) return draft;
  return draft === "" || /\s$/.test(draft) ? draft + t : `${draft} ${t}`;
};

/** Cuts a chip label to its limit: one character less and "…". */
export const chip_label = (label: string, limit: number) => (label.length > limit ? `${label.slice(0, limit - 1)}…` : label);

type Run = "type" | "delete" | "other";
export type HistoryState = Readonly<{ text: string; caret: number; run: Run }>;

const run_of = (from: HistoryState, text: string, caret: number): Run => {
  if (text.length === from.text.length + 1 && caret === from.caret + 1) {
    const c = text[from.caret];
    if (!is_space(c) && text.slice(0, from.caret) === from.text.slice(0, from.caret) && text.slice(caret) === from.text.slice(from.caret)) return "type";
  }
  if (text.length === from.text.length - 1 && caret === from.caret - 1 && text === from.text.slice(0, caret) + from.text.slice(from.caret)) return "delete";
  return "other";
};

const HISTORY_LIMIT = 200;

/** Up to 200 editor states; runs of typing or backward deleting share one. */
export class EditorHistory {
  private states: HistoryState[];
  private at = 0;
  constructor(text = "", caret = text.length) {
    this.states = [{ text, caret, run: "other" }];
  }
  get current(): HistoryState {
    return this.states[this.at];
  }
  record(text: string, caret: number) {
    const now = this.current;
    if (text === now.text) {
      this.states[this.at] = { ...now, caret };
      return;
    }
    const run = run_of(now, text, caret);
    this.states = this.states.slice(0, this.at + 1);
    if (run !== "other" && now.run === run && this.at > 0) {
      this.states[this.at] = { text, caret, run };
      return;
    }
    this.states.push({ text, caret, run });
    if (this.states.length > HISTORY_LIMIT) this.states.shift();
    this.at = this.states.length - 1;
  }
  undo(): HistoryState | null {
    if (this.at === 0) return null;
    this.at--;
    return this.current;
  }
  redo(): HistoryState | null {
    if (this.at >= this.states.length - 1) return null;
    this.at++;
    return this.current;
  }
}
