// One tokenizer for prompt text, shared by the composer's editor and the
// user bubble, plus the file-path and address finders used by markdown.

export type TokenKind =
  | "command"
  | "mention"
  | "path"
  | "issue"
  | "session"
  | "url"
  | "strong"
  | "em"
  | "strike"
  | "code"
  | "link"
  | "text";

export type Token = Readonly<{
  kind: TokenKind;
  /** exactly as written */
  text: string;
  inner?: string;
  href?: string;
  sessionId?: string;
  line?: string;
}>;

const ENDINGS = "com|org|net|io|dev|ai|co|me|gg|xyz|info|edu|gov|uk|de|fr|jp|ca|au|in";
const LABEL = "[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?";
const BARE_HOST = new RegExp(
  `^(?:(?:${LABEL}\\.)+(?:${ENDINGS})(?::\\d{2,5})?|localhost:\\d{2,5}|\\d{1,3}(?:\\.\\d{1,3}){3}:\\d{2,5})`,
  "i",
);
const TRAILING = new Set([".", ",", ";", ":", "!", "?", '"', "'", "»", "›"]);
const WORD_OPENERS = new Set(["(", "[", '"', "'"]);
const GITHUB_KEY = /^[A-Za-z0-9][A-Za-z0-9._-]*\/[A-Za-z0-9._-]+#\d+/;
const LINEAR_KEY = /^[A-Za-z][A-Za-z0-9]*-\d+/;
const SESSION_TAG = /^&([^\n]+?) \(([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\)/i;

const is_space = (c: string | undefined) => c !== undefined && /\s/.test(c);
const is_alnum = (c: string | undefined) => c !== undefined && /[\p{L}\p{N}]/u.test(c);

/** Cuts trailing punctuation and closing parentheses that have no partner. */
const trim_address = (text: string) => {
  let end = text.length;
  for (;;) {
    const c = text[end - 1];
    if (c === undefined) break;
    if (TRAILING.has(c)) {
      end--;
      continue;
    }
    if (c === ")") {
      const body = text.slice(0, end);
      const opens = body.split("(").length - 1;
      const closes = body.split(")").length - 1;
      if (closes > opens) {
        end--;
        continue;
      }
    }
    break;
  }
  return text.slice(0, end);
};

/** Every address of plain text, found at word starts by the prompt tokenizer's rule. */
export const find_addresses = (text: string): { start: number; end: number; href: string }[] => {
  const out: { start: number; end: number; href: string }[] = [];
  let i = 0;
  while (i < text.length) {
    const prev = text[i - 1];
    const word_start = i === 0 || is_space(prev) || WORD_OPENERS.has(prev);
    if (word_start && is_alnum(text[i])) {
      const found = match_address(text, i);
      if (found) {
        out.push({ start: i, end: i + found.text.length, href: found.href });
        i += found.text.length;
        continue;
      }
    }
    i++;
  }
  return out;
};

/** An address starting at `at`, which the caller has checked is a word start. */
export const match_address = (text: string, at: number): { text: string; href: string } | null => {
  const rest = text.slice(at);
  const full = /^https?:\/\/\S+/i.exec(rest);
  if (full) {
    const cut = trim_address(full[0]);
    return /^https?:\/\/./i.test(cut) ? { text: cut, href: cut } : null;
  }
  const prev = text[at - 1];
  if (prev !== undefined && /[\p{L}\p{N}@./:-]/u.test(prev)) return null;
  const host = BARE_HOST.exec(rest);
  if (!host) return null;
  let end = host[0].length;
  const next = rest[end];
  if (next !== undefined && (/[\p{L}\p{N}-]/u.test(next) || (next === "." && /\p{L}/u.test(rest[end + 1] ?? "")))) return null;
  if (next === "/" || next === "?" || next === "#") {
    const tail = /^[^\s<>]*/.exec(rest.slice(end));
    end += tail ? tail[0].length : 0;
  }
  const cut = trim_address(rest.slice(0, end));
  if (cut.length === 0) return null;
  const plain = /^localhost/i.test(cut) || /^\d/.test(cut);
  return { text: cut, href: `${plain ? "http" : "https"}://${cut}` };
};

export const issue_key_at = (run: string): string | null => {
  const github = GITHUB_KEY.exec(run);
  if (github) return github[0];
  const linear = LINEAR_KEY.exec(run);
  return linear ? linear[0] : null;
};

/** GitHub keys are kept as written, Linear keys upper-cased. */
export const normalize_issue_key = (key: string) => (key.includes("#") ? key : key.toUpperCase());

export const short_issue_key = (key: string) => (key.includes("#") ? key.slice(key.lastIndexOf("#")) : key);

type Emphasis = { token: Token; end: number } | null;

const find_closing = (line: string, from: number, marker: string): number => {
  for (let i = from; i <= line.length - marker.length; i++) {
    if (line.startsWith(marker, i) && !is_space(line[i - 1])) {
      if (marker.length === 1 && (line[i + 1] === marker || line[i - 1] === marker)) continue;
      return i;
    }
  }
  return -1;
};

export const tokenize_prompt = (text: string): Token[] => {
  const tokens: Token[] = [];
  let plain = "";
  const flush = () => {
    if (plain) tokens.push({ kind: "text", text: plain });
    plain = "";
  };
  const push = (token: Token) => {
    flush();
    tokens.push(token);
  };

  let i = 0;
  const command = /^\/[^/\s]\S*/.exec(text);
  if (command) {
    push({ kind: "command", text: command[0], inner: command[0].slice(1) });
    i = command[0].length;
  }

  let code_spans = true;
  // markers with no closing partner on the current line: not tried again there
  let failed_line = -1;
  let failed = new Set<string>();

  const line_bounds = (at: number) => {
    const start = text.lastIndexOf("\n", at - 1) + 1;
    const end = text.indexOf("\n", at);
    return { start, end: end === -1 ? text.length : end };
  };

  const try_emphasis = (at: number): Emphasis => {
    const { start, end } = line_bounds(at);
    if (failed_line !== start) {
      failed_line = start;
      failed = new Set();
    }
    const line = text.slice(0, end);
    const c = text[at];
    if (c === "`") {
      if (!code_spans) return null;
      const close = text.indexOf("`", at + 1);
      if (close === -1) {
        code_spans = false;
        return null;
      }
      if (close > end || close === at + 1) return null;
      return { token: { kind: "code", text: text.slice(at, close + 1), inner: text.slice(at + 1, close) }, end: close + 1 };
    }
    if (c === "[") {
      const m = /^\[([^\]\n]+)\]\((https?:\/\/[^\s]*)/.exec(line.slice(at));
      if (!m) return null;
      // balanced parentheses inside the address
      const address = m[2];
      let depth = 0;
      let stop = -1;
      for (let k = 0; k < address.length; k++) {
        if (address[k] === "(") depth++;
        else if (address[k] === ")") {
          if (depth === 0) {
            stop = k;
            break;
          }
          depth--;
        }
      }
      if (stop === -1) return null;
      const href = address.slice(0, stop);
      const whole = `[${m[1]}](${href})`;
      return { token: { kind: "link", text: whole, inner: m[1], href }, end: at + whole.length };
    }
    const markers = c === "*" ? ["**", "*"] : c === "_" ? ["__", "_"] : c === "~" ? ["~~"] : [];
    for (const marker of markers) {
      if (!text.startsWith(marker, at) || failed.has(marker)) continue;
      if (marker.length === 1 && text[at + 1] === marker) continue;
      const after = text[at + marker.length];
      if (after === undefined || is_space(after)) continue;
      const close = find_closing(line, at + marker.length + 1, marker);
      if (close === -1) {
        failed.add(marker);
        continue;
      }
      const kind: TokenKind = marker === "~~" ? "strike" : marker.length === 2 ? "strong" : "em";
      const whole = text.slice(at, close + marker.length);
      return { token: { kind, text: whole, inner: text.slice(at + marker.length, close) }, end: close + marker.length };
    }
    return null;
  };

  while (i < text.length) {
    const c = text[i];
    const prev = text[i - 1];
    const at_start = i === 0;
    const after_space = at_start || is_space(prev);
    const word_start = after_space || WORD_OPENERS.has(prev);

    if (word_start && is_alnum(c)) {
      const address = match_address(text, i);
      if (address) {
        push({ kind: "url", text: address.text, href: address.href });
        i += address.text.length;
        continue;
      }
    }
    if (word_start && (c === "*" || c === "_" || c === "~" || c === "`" || c === "[")) {
      const found = try_emphasis(i);
      if (found) {
        push(found.token);
        i = found.end;
        continue;
      }
    }
    if (c === "&" && after_space) {
      const tag = SESSION_TAG.exec(text.slice(i));
      if (tag) {
        push({ kind: "session", text: tag[0], inner: tag[1], sessionId: tag[2] });
        i += tag[0].length;
        continue;
      }
    }
    if ((c === "@" && after_space) || (c === "#" && word_start)) {
      const run = /^\S*/.exec(text.slice(i + 1))![0];
      if (run.length > 0) {
        if (c === "@") {
          push({ kind: "mention", text: `@${run}`, inner: run });
          i += run.length + 1;
          continue;
        }
        const key = issue_key_at(run);
        if (key) {
          push({ kind: "issue", text: `#${key}`, inner: normalize_issue_key(key) });
          i += key.length + 1;
          continue;
        }
      }
    }
    plain += c;
    i++;
  }
  flush();
  return tokens;
};

/**
 * Joins an issue token with the title that follows it ("#ENG-1 Fix login")
 * into one token whose inner is the key and the title.
 */
export const join_issue_titles = (tokens: readonly Token[], title_of: (key: string) => string | undefined): Token[] => {
  const out: Token[] = [];
  for (let k = 0; k < tokens.length; k++) {
    const token = tokens[k];
    const next = tokens[k + 1];
    const title = token.kind === "issue" && token.inner ? title_of(token.inner) : undefined;
    if (title && next?.kind === "text" && next.text.startsWith(` ${title}`)) {
      const after = next.text[title.length + 1];
      if (after === undefined || !/[\p{L}\p{N}_-]/u.test(after)) {
        out.push({ ...token, text: `${token.text} ${title}`, inner: `${token.inner} ${title}` });
        const rest = next.text.slice(title.length + 1);
        if (rest) out.push({ kind: "text", text: rest });
        k++;
        continue;
      }
    }
    out.push(token);
  }
  return out;
};

export type FoundPath = Readonly<{ start: number; end: number; path: string; line: string | null }>;

const PATH_OPENERS = new Set(["(", "[", "{", "<", '"', "'", "`"]);
const PATH_TRAILING = new Set([".", ",", ";", ":", "!", "?", ")", "]", "}", ">", '"', "'", "`"]);
const EXTENSION = /\.[A-Za-z][A-Za-z0-9]{0,9}$/;
const LINE_SUFFIX = /(?::L?(\d+)(?::\d+)?|#L(\d+))$/;
const HOST_LIKE = /^(?:localhost|.+\.[A-Za-z]{2,24}|\d{1,3}(?:\.\d{1,3}){3}|.*:\d+)$/;

const cut_path = (raw: string) => {
  let text = raw;
  for (;;) {
    while (text.length && PATH_TRAILING.has(text[text.length - 1])) text = text.slice(0, -1);
    const suffix = LINE_SUFFIX.exec(text);
    if (suffix && suffix.index > 0) {
      return { path: text.slice(0, suffix.index), line: suffix[1] ?? suffix[2] ?? null, length: text.length };
    }
    return { path: text, line: null, length: text.length };
  }
};

/** File paths in plain text: absolute ones and relative ones with a file extension. */
export const find_paths = (text: string): FoundPath[] => {
  const found: FoundPath[] = [];
  const word_start = (at: number) => at === 0 || is_space(text[at - 1]) || PATH_OPENERS.has(text[at - 1]);
  for (let at = 0; at < text.length; at++) {
    if (!word_start(at) || is_space(text[at])) continue;
    if (text[at] === "/") {
      const raw = /^\S+/.exec(text.slice(at))![0];
      const { path, line, length } = cut_path(raw);
      const parts = path.split("/").slice(1);
      if (path.includes("//") || parts.length < 2 || parts.some((p) => p === "")) continue;
      // "/Users/me/My Files/a.txt": the next word on the line holds a "/",
      // so this run is the head of a path with spaces
      const rest_of_line = text.slice(at + raw.length).split("\n")[0];
      const next_words = rest_of_line.trim().split(/[ \t]+/).filter(Boolean);
      const has_ext = EXTENSION.test(parts[parts.length - 1]);
      const next_is_path = next_words[0]?.startsWith("/") ?? false;
      const spaced = next_words.some((w) => w.includes("/") && !w.startsWith("/"));
      if (spaced && !next_is_path && !has_ext) {
        // the words up to the one that ends the spaced path belong to it;
        // the scan goes on after that word, or at a word starting with "/"
        const line_start = at + raw.length;
        const rest = text.slice(line_start).split("\n")[0];
        let resume = line_start;
        for (const w of rest.matchAll(/\S+/g)) {
          if (w[0].startsWith("/")) {
            resume = line_start + w.index;
            break;
          }
          if (w[0].includes("/")) {
            resume = line_start + w.index + w[0].length;
            break;
          }
        }
        at = resume - 1;
        continue;
      }
      found.push({ start: at, end: at + length, path, line });
      at += raw.length - 1;
      continue;
    }
    const raw = /^[^\s(\[{<"'`]+/.exec(text.slice(at))?.[0];
    if (!raw) continue;
    const { path, line, length } = cut_path(raw);
    const parts = path.replace(/^\.\//, "").split("/");
    if (path.includes("//") || parts.length < 2 || parts.some((p) => p === "")) continue;
    if (parts[0].startsWith("@") || HOST_LIKE.test(parts[0])) continue;
    if (/^https?:$/i.test(parts[0])) continue;
    if (!EXTENSION.test(parts[parts.length - 1])) continue;
    found.push({ start: at, end: at + length, path, line });
    at += raw.length - 1;
  }
  return found;
};

/** Splits text tokens further into "path" tokens. */
export const split_paths = (tokens: readonly Token[]): Token[] =>
  tokens.flatMap((token) => {
    if (token.kind !== "text") return [token];
    const paths = find_paths(token.text);
    if (paths.length === 0) return [token];
    const out: Token[] = [];
    let at = 0;
    for (const p of paths) {
      if (p.start > at) out.push({ kind: "text", text: token.text.slice(at, p.start) });
      out.push({ kind: "path", text: token.text.slice(p.start, p.end), inner: p.path, ...(p.line ? { line: p.line } : {}) });
      at = p.end;
    }
    if (at < token.text.length) out.push({ kind: "text", text: token.text.slice(at) });
    return out;
  });

/** Absolute paths as they are; relative ones under the working directory. */
export const resolve_path = (path: string, cwd: string | null): string | null => {
  if (path.startsWith("/")) return path;
  if (!cwd) return null;
  return `${cwd.replace(/\/+$/, "")}/${path.replace(/^\.\//, "")}`;
};

const INTER_SESSION_PREFIX = /^\[message from the Tolk session "[^"\n]*" \([^)\n]*\)\]\n\n/;
export const strip_inter_session_prefix = (text: string) => text.replace(INTER_SESSION_PREFIX, "");

export const compact_number = (n: number): string => {
  const trim = (v: number) => v.toFixed(1).replace(/\.0$/, "");
  if (n < 1000) return String(n);
  if (n < 1_000_000) return `${trim(n / 1000)}k`;
  return `${trim(n / 1_000_000)}M`;
};
