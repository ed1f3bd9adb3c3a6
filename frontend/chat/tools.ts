// How a tool call reads as words: verb, target, counts. Pure.
import { diffLines } from "diff";
import type { FileEdit, ToolCallStarted, ToolType } from "../core/events";
import { fnv1a } from "../core/hash";

type Verb = readonly [present: string, past: string, noun: string];

const VERBS: ReadonlyArray<readonly [Verb, readonly string[]]> = [
  [["Reading", "Read", "file"], ["Read", "read", "read_file"]],
  [["Reading", "Read", "notebook"], ["NotebookRead"]],
  [["Editing", "Edited", "file"], ["Edit", "apply_patch", "edit", "edit_file", "search_replace"]],
  [["Editing", "Edited", "notebook"], ["NotebookEdit"]],
  [["Writing", "Wrote", "file"], ["Write", "write", "write_file"]],
  [["Bash", "Bash", "command"], ["Bash", "shell", "bash", "run_terminal_command"]],
  [["PowerShell", "PowerShell", "command"], ["powershell"]],
  [["Reading output", "Read output", "output"], ["BashOutput", "get_command_or_subagent_output"]],
  [["Reading output", "Read output", "result"], ["read_tool_result"]],
  [["Killing shell", "Killed shell", "shell"], ["KillShell"]],
  [["Searching", "Searched", "pattern"], ["Grep", "Glob", "grep", "find", "glob_files", "grep_files"]],
  [["Searching", "Searched", "capability"], ["capability_search"]],
  [["Fetching", "Fetched", "page"], ["WebFetch", "web_fetch"]],
  [["Searching web", "Searched web", "query"], ["WebSearch", "web_search", "search"]],
  [["Asking", "Asked", "question"], ["AskUserQuestion", "ask_user_question"]],
  [["Reading Skill", "Read Skill", "skill"], ["Skill", "skill"]],
  [["Viewing", "Viewed", "image"], ["view_image"]],
  [["Listing", "Listed", "directory"], ["ls", "list_dir"]],
  [["Delegating", "Delegated", "task"], ["subagent", "spawn_subagent"]],
  [["Stopping", "Stopped", "task"], ["kill_command_or_subagent"]],
  [["Watching", "Watched", "command"], ["monitor"]],
  [["Finding tool", "Found tool", "tool"], ["search_tool"]],
  [["Running", "Ran", "tool"], ["use_tool"]],
  [["Running workflow", "Ran workflow", "workflow"], ["workflow"]],
  [["Scheduling", "Scheduled", "task"], ["scheduler_create"]],
  [["Reading schedule", "Read schedule", "schedule"], ["scheduler_list"]],
  [["Unscheduling", "Unscheduled", "task"], ["scheduler_delete"]],
  [["Todo", "Todo", "todo list"], ["todo_write", "TodoWrite"]],
  [["Entering plan mode", "Entered plan mode", "plan"], ["enter_plan_mode"]],
  [["Presenting plan", "Presented plan", "plan"], ["exit_plan_mode"]],
];
const VERB_TABLE = new Map<string, Verb>(VERBS.flatMap(([verb, names]) => names.map((n) => [n, verb] as const)));

const GROUP_VERBS = new Map<string, readonly [string, string]>([
  ["Bash", ["Running", "Ran"]],
  ["shell", ["Running", "Ran"]],
  ["BashOutput", ["Reading", "Read"]],
  ["read_tool_result", ["Reading", "Read"]],
  ["KillShell", ["Killing", "Killed"]],
  ["WebSearch", ["Searching", "Searched"]],
  ["web_search", ["Searching", "Searched"]],
  ["Skill", ["Reading", "Read"]],
  ["skill", ["Reading", "Read"]],
]);

export type Tense = "present" | "past";

export const tool_verb = (name: string, tense: Tense): string => {
  const verb = VERB_TABLE.get(name);
  if (!verb) return name;
  return tense === "present" ? verb[0] : verb[1];
};

export const group_verb = (name: string, tense: Tense): string => {
  const group = GROUP_VERBS.get(name);
  if (group) return tense === "present" ? group[0] : group[1];
  return tool_verb(name, tense);
};

export const tool_noun = (name: string): string | null => VERB_TABLE.get(name)?.[2] ?? null;

export const pluralize = (noun: string, count: number) => {
  if (count === 1) return noun;
  if (/[^aeiou]y$/i.test(noun)) return `${noun.slice(0, -1)}ies`;
  return `${noun}s`;
};

export const shorten_path = (path: string) => {
  const parts = path.split("/").filter(Boolean);
  return parts.slice(-2).join("/");
};

const record = (value: unknown): Record<string, unknown> =>
  value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
const text = (value: unknown): string | null => (typeof value === "string" && value !== "" ? value : null);

/** The argument box of a permission card: a file path shortened, else the command (whole), pattern, query, address or skill. */
export const permission_target = (raw: unknown): string | null => {
  const input = record(raw);
  for (const key of ["file_path", "path", "notebook_path", "target_file", "target_directory"]) {
    const path = text(input[key]);
    if (path) return shorten_path(path);
  }
  for (const key of ["command", "pattern", "query", "url", "skill"]) {
    const found = text(input[key]);
    if (found) return found;
  }
  return null;
};

/**
 * The card's line under its argument: the agent's reason, else its title,
 * unless that only repeats the argument shown above it (Codex titles an
 * approval with its command), else the tool's name.
 */
export const permission_description = (
  p: Readonly<{ description: string | null; title: string | null; displayName: string | null; toolName: string }>,
  shown: string | null,
): string => {
  const stated = p.description ?? p.title;
  return stated !== null && stated !== shown ? stated : (p.displayName ?? p.toolName);
};

/** The words after the verb, first match wins. */
export const input_target = (name: string, tool_type: ToolType, raw: unknown): string | null => {
  const input = record(raw);
  if (name === "Skill") return text(input.skill);
  if (name === "skill") {
    const location = text(input.location);
    return location ? (location.split("/").filter(Boolean).pop() ?? null) : null;
  }
  if (name === "use_tool") return text(input.tool_name);
  const pattern = text(input.pattern);
  if (pattern) return pattern;
  for (const key of ["file_path", "path", "notebook_path", "target_file", "target_directory"]) {
    const path = text(input[key]);
    if (path) return shorten_path(path);
  }
  const request = input.request;
  if (request && typeof request === "object") {
    const r = record(request);
    const found = text(r.task) ?? text(r.query);
    if (found) return found;
  }
  const by_type: Record<ToolType, readonly string[]> = {
    shell: ["command"],
    search: ["pattern", "query"],
    web: ["url", "query"],
    subagent_spawn: ["description", "subagent_type"],
    file_read: [],
    file_edit: [],
    mcp: [],
    other: [],
  };
  for (const key of by_type[tool_type]) {
    const found = text(input[key]);
    if (found) return found;
  }
  for (const key of ["description", "command", "query", "prompt"]) {
    const found = text(input[key]);
    if (found) return found;
  }
  return null;
};

export const tool_target = (call: Pick<ToolCallStarted, "name" | "toolType" | "input">): string | null =>
  input_target(call.name, call.toolType, call.input);

const readable = (part: string) =>
  part
    .replace(/[_-]+/g, " ")
    .trim()
    .split(" ")
    .map((w) => (w ? w[0].toUpperCase() + w.slice(1) : w))
    .join(" ");

export type McpName = Readonly<{ server: string; method: string; label: string; tooltip: string }>;

/** Server and method of an MCP tool name, readable. */
export const mcp_name = (name: string, title: string | null): McpName | null => {
  let server: string;
  let method: string;
  if (name.startsWith("mcp__")) {
    const parts = name.split("__");
    server = parts[1] ?? "";
    method = parts.slice(2).join("__");
  } else if (title?.includes(" · ")) {
    const at = title.indexOf(" · ");
    server = title.slice(0, at);
    method = title.slice(at + 3);
  } else {
    const m = /^([A-Za-z0-9]\S*?)__([A-Za-z0-9._-]+)$/.exec(name);
    if (!m) return null;
    server = m[1];
    method = m[2];
  }
  const last = method.split(".").pop() ?? method;
  return { server: readable(server), method: readable(last), label: readable(last), tooltip: `${server} · ${method}` };
};

export type DiffCounts = Readonly<{ added: number; removed: number }>;

export type EditSides = Readonly<{ path: string | null; before: string; after: string }>;

/** The old and new text of an edit call, from its input. */
export const edit_sides = (raw: unknown): EditSides | null => {
  const input = record(raw);
  if (raw === null || typeof raw !== "object") return null;
  const path = text(input.file_path) ?? text(input.path) ?? text(input.notebook_path);
  const pair = (r: Record<string, unknown>) => {
    const before = typeof r.old_string === "string" ? r.old_string : typeof r.oldText === "string" ? r.oldText : null;
    const after = typeof r.new_string === "string" ? r.new_string : typeof r.newText === "string" ? r.newText : null;
    return before === null && after === null ? null : { before: before ?? "", after: after ?? "" };
  };
  if (Array.isArray(input.edits)) {
    const pairs = input.edits.map((e) => pair(record(e))).filter((p): p is { before: string; after: string } => p !== null && (p.before !== "" || p.after !== ""));
    if (pairs.length) return { path, before: pairs.map((p) => p.before).join("\n"), after: pairs.map((p) => p.after).join("\n") };
  }
  const one = pair(input);
  if (one) return { path, ...one };
  const content = typeof input.content === "string" ? input.content : typeof input.new_source === "string" ? input.new_source : null;
  if (content !== null) return { path, before: "", after: content };
  return null;
};

const DIFF_CACHE = new Map<string, DiffCounts>();
// Counting re-runs on every redraw of a long transcript; the texts repeat.
const DIFF_CACHE_LIMIT = 500;

export const count_sides = (sides: EditSides): DiffCounts => {
  const key = `${sides.path ?? ""}#${sides.before.length + sides.after.length}:${fnv1a(`${sides.before}\u0000${sides.after}`)}`;
  const cached = DIFF_CACHE.get(key);
  if (cached) return cached;
  let added = 0;
  let removed = 0;
  if (sides.before !== "" || sides.after !== "") {
    for (const change of diffLines(sides.before, sides.after)) {
      if (change.added) added += change.count ?? 0;
      else if (change.removed) removed += change.count ?? 0;
    }
  }
  const counts = { added, removed };
  if (DIFF_CACHE.size >= DIFF_CACHE_LIMIT) DIFF_CACHE.delete(DIFF_CACHE.keys().next().value as string);
  DIFF_CACHE.set(key, counts);
  return counts;
};

export const count_unified = (edits: readonly FileEdit[]): DiffCounts => {
  let added = 0;
  let removed = 0;
  for (const edit of edits) {
    for (const line of (edit.unifiedDiff ?? "").split("\n")) {
      if (line.startsWith("+") && !line.startsWith("+++")) added++;
      else if (line.startsWith("-") && !line.startsWith("---")) removed++;
    }
  }
  return { added, removed };
};

export const diff_counts = (call: ToolCallStarted, edits: readonly FileEdit[]): DiffCounts | null => {
  if (call.toolType !== "file_edit") return null;
  const sides = edit_sides(call.input);
  if (sides) return count_sides(sides);
  return edits.length ? count_unified(edits) : null;
};

const BENIGN = [/is isolated in the worktree/i, /too complex to verify that it stays inside the worktree/i, /no such file or directory/i, /no matches found:/i, /command not found:/i, /^Blocked:/m];
export const is_benign_failure = (text: string) => BENIGN.some((re) => re.test(text));

// Claude Code answers a refused call with an error result in its own words
// ("The user denied permission to use Write."); the row must not read as if
// the call had run.
const DENIED = [/\bdenied\b/i, /\bwas rejected\b/i, /doesn't want to proceed/i];
const DENIAL_PREFIX = 80;

/** The reason of a call the user or the agent refused, or null when it ran. */
export const denial_of = (result: { text: string; isError: boolean } | undefined): string | null => {
  if (!result?.isError) return null;
  const first = result.text.trim().split("\n")[0].trim();
  const head = first.slice(0, DENIAL_PREFIX);
  return DENIED.some((re) => re.test(head)) ? first : null;
};

const STREAM_KEYS = ["file_path", "path", "notebook_path", "command", "pattern", "query", "url", "description", "skill"];

/** A complete string value of `key` in partial JSON text, or null. */
const partial_value = (json: string, key: string): { value: string; complete: boolean } | null => {
  const re = new RegExp(`"${key}"\\s*:\\s*"`);
  const m = re.exec(json);
  if (!m) return null;
  let k = m.index + m[0].length;
  let body = "";
  for (; k < json.length; k++) {
    const c = json[k];
    if (c === "\\") {
      body += json.slice(k, k + 2);
      k++;
      continue;
    }
    if (c === '"') return { value: decode_json_string(body), complete: true };
    body += c;
  }
  return { value: decode_json_string(body.replace(/\\$/, "").replace(/\\u[0-9a-fA-F]{0,3}$/, "")), complete: false };
};

const decode_json_string = (body: string) => {
  try {
    return JSON.parse(`"${body}"`) as string;
  } catch {
    return body;
  }
};

export type StreamingCall = Readonly<{ verb: string; target: string | null; added: number }>;

/** What a tool-use block still arriving shows: verb, target, a growing line count. */
export const streaming_call = (name: string, partial_json: string): StreamingCall => {
  let target: string | null = null;
  for (const key of STREAM_KEYS) {
    const found = partial_value(partial_json, key);
    if (found?.complete) {
      target = key === "file_path" || key === "path" || key === "notebook_path" ? shorten_path(found.value) : found.value;
      break;
    }
  }
  let added = 0;
  const content_key = name === "Write" ? "content" : name === "NotebookEdit" ? "new_source" : null;
  if (content_key) {
    const found = partial_value(partial_json, content_key);
    if (found && found.value !== "") added = found.value.replace(/\n$/, "").split("\n").length;
  }
  let verb: string;
  if (target) verb = tool_verb(name, "present");
  else {
    const present = group_verb(name, "present");
    const noun = tool_noun(name);
    verb = noun ? `${present} ${/^[aeiou]/i.test(noun) ? "an" : "a"} ${noun}` : present;
  }
  return { verb, target, added };
};

export type Todo = Readonly<{ id: string | null; content: string; status: "completed" | "in_progress" | "pending" }>;

const todo_status = (value: unknown): Todo["status"] => (value === "completed" || value === "in_progress" ? value : "pending");

/** The items of a to-do call that have content; the others are not shown. */
export const todo_items = (raw: unknown): Todo[] => {
  const todos = record(raw).todos;
  if (!Array.isArray(todos)) return [];
  return todos.flatMap((t): Todo[] => {
    const r = record(t);
    const content = text(r.content);
    if (!content) return [];
    return [{ id: text(r.id), content, status: todo_status(r.status) }];
  });
};

/** Folds one to-do call into the list so far: a merge call updates items by id and appends new ones, any other call replaces the list. */
export const fold_todos = (list: readonly Todo[] | null, raw: unknown): Todo[] => {
  if (list === null || record(raw).merge !== true) return todo_items(raw);
  const todos = record(raw).todos;
  const next = [...list];
  for (const t of Array.isArray(todos) ? todos : []) {
    const r = record(t);
    const id = text(r.id);
    const content = text(r.content);
    const at = id === null ? -1 : next.findIndex((item) => item.id === id);
    if (at >= 0) next[at] = { id, content: content ?? next[at].content, status: r.status === undefined ? next[at].status : todo_status(r.status) };
    else if (content) next.push({ id, content, status: todo_status(r.status) });
  }
  return next;
};

const SHOWN_KEYS = ["file_path", "path", "notebook_path", "command", "pattern", "query", "url", "description", "timeout", "backend", "location", "request"];
const EDIT_KEYS = ["old_string", "new_string", "oldText", "newText", "content", "new_source", "edits", "replace_all"];
const RANGE_KEYS = ["offset", "limit"];
const SKILL_KEYS = ["skill", "args"];
const TODO_KEYS = ["todos", "merge"];

export const is_todo_call = (name: string) => name === "TodoWrite" || name === "todo_write";

/** A ranged read's text and first line, or null for a plain read. */
export const ranged_read = (call: Pick<ToolCallStarted, "toolType" | "input">, result: { text: string; isError: boolean } | undefined): { text: string; startLine: number } | null => {
  if (call.toolType !== "file_read" || !result || result.isError) return null;
  if (call.input === null || typeof call.input !== "object" || Array.isArray(call.input)) return null;
  const input = record(call.input);
  if (input.offset === undefined && input.limit === undefined) return null;
  const lines = result.text.split("\n");
  const numbered = /^\s*\d+\t/;
  const strip = lines.every((l) => l.trim() === "" || numbered.test(l));
  const text = strip ? lines.map((l) => l.replace(numbered, "")).join("\n") : result.text;
  const offset = typeof input.offset === "number" && input.offset >= 1 ? Math.floor(input.offset) : 1;
  return { text, startLine: offset };
};

/** The input as the body shows it: the raw text, else the JSON without the keys shown elsewhere; null when nothing is left. */
export const input_dump = (call: Pick<ToolCallStarted, "name" | "toolType" | "input" | "rawInput">, ranged: boolean): string | null => {
  if (call.name === "AskUserQuestion") return null;
  if (call.toolType === "file_read" && !ranged) return null;
  if (call.rawInput) return call.rawInput;
  if (call.input === null || typeof call.input !== "object" || Array.isArray(call.input)) return call.input === null || call.input === undefined ? null : JSON.stringify(call.input, null, 2);
  const drop = new Set([
    ...SHOWN_KEYS,
    ...(call.toolType === "file_edit" ? EDIT_KEYS : []),
    ...(ranged ? RANGE_KEYS : []),
    ...(call.name === "Skill" ? SKILL_KEYS : []),
    ...(is_todo_call(call.name) ? TODO_KEYS : []),
  ]);
  const rest = Object.fromEntries(Object.entries(call.input as Record<string, unknown>).filter(([k]) => !drop.has(k)));
  return Object.keys(rest).length ? JSON.stringify(rest, null, 2) : null;
};

/** A subagent spawn's request object: its task text, model (dashes as spaces) and effort. */
export const subagent_request = (call: Pick<ToolCallStarted, "toolType" | "input">): { task: string | null; model: string | null; effort: string | null } | null => {
  if (call.toolType !== "subagent_spawn") return null;
  const request = record(call.input).request;
  if (!request || typeof request !== "object" || Array.isArray(request)) return null;
  const r = record(request);
  const model = text(r.model);
  return { task: text(r.task) ?? text(r.query), model: model ? model.replace(/-/g, " ") : null, effort: text(r.effort) };
};

/** The absolute path a read or an edit targets, shown as a file link. */
export const target_file = (call: Pick<ToolCallStarted, "toolType" | "input">): string | null => {
  if (call.toolType !== "file_read" && call.toolType !== "file_edit") return null;
  const input = record(call.input);
  for (const key of ["file_path", "path", "notebook_path", "target_file"]) {
    const p = text(input[key]);
    if (p) return p.startsWith("/") ? p : null;
  }
  return null;
};

const QUIET_RESULT = new Set(["Skill", "web_fetch", "exit_plan_mode", "enter_plan_mode", "TodoWrite", "todo_write"]);

/** Whether a call's result text is left out of its body. */
export const result_hidden = (call: Pick<ToolCallStarted, "name" | "toolType" | "input">, is_error: boolean, has_sides: boolean): boolean => {
  if (is_error) return false;
  if (call.toolType === "file_edit" && has_sides) return true;
  if (call.toolType === "file_read") return true;
  if (QUIET_RESULT.has(call.name)) return true;
  return subagent_request(call) !== null;
};
