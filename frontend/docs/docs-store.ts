// The Markdown documents each session has open in the Docs tab: read, edited
// and saved against the text they were read as. A per-(session, path) token
// lets only the newest read, save or close apply its answer.
import { error_text } from "../core/bridge";
import { invoke } from "../core/commands";
import { create_store, useStore } from "../core/store";

export type DocBody =
  | Readonly<{ kind: "loading" }>
  | Readonly<{ kind: "ready"; base: string; draft: string; stale: boolean; saving: boolean; saveError: string | null }>
  | Readonly<{ kind: "error"; message: string }>;
export type Doc = Readonly<{ path: string; mode: "view" | "edit"; body: DocBody }>;
export type SessionDocs = Readonly<{ docs: readonly Doc[]; activePath: string | null }>;
export type Docs = Readonly<{ bySession: Readonly<Record<string, SessionDocs>>; opened: number }>;

export const DOCS = create_store<Docs>({ bySession: {}, opened: 0 });
const NONE: SessionDocs = { docs: [], activePath: null };

export const is_markdown = (path: string) => /\.(md|markdown)$/.test((path.split("/").pop() ?? "").toLowerCase());
export const is_dirty = (d: Doc | undefined) => d?.body.kind === "ready" && d.body.draft !== d.body.base;

const tokens = new Map<string, number>();
let next_token = 1;
const take = (id: string, path: string) => {
  const t = next_token++;
  tokens.set(`${id}\u0000${path}`, t);
  return t;
};
const holds = (id: string, path: string, t: number) => tokens.get(`${id}\u0000${path}`) === t;

export const docs_of = (id: string | null): SessionDocs => (id ? (DOCS.get().bySession[id] ?? NONE) : NONE);
const doc_of = (id: string, path: string) => docs_of(id).docs.find((d) => d.path === path);

const edit = (id: string, fn: (s: SessionDocs) => SessionDocs, raise = false) =>
  DOCS.set((all) => ({ opened: all.opened + (raise ? 1 : 0), bySession: { ...all.bySession, [id]: fn(all.bySession[id] ?? NONE) } }));
const set_body = (id: string, path: string, fn: (b: DocBody) => DocBody) =>
  edit(id, (s) => ({ ...s, docs: s.docs.map((d) => (d.path === path ? { ...d, body: fn(d.body) } : d)) }));

const ready = (text: string): DocBody => ({ kind: "ready", base: text, draft: text, stale: false, saving: false, saveError: null });

export const openDoc = (id: string | null, path: string) => {
  if (!id) return;
  if (doc_of(id, path)) {
    edit(id, (s) => ({ ...s, activePath: path }), true);
    return;
  }
  edit(id, (s) => ({ docs: [...s.docs, { path, mode: "view", body: { kind: "loading" } }], activePath: path }), true);
  const t = take(id, path);
  invoke("read_doc", { path }).then(
    (text) => holds(id, path, t) && set_body(id, path, () => ready(text)),
    (e: unknown) => holds(id, path, t) && set_body(id, path, () => ({ kind: "error", message: error_text(e) })),
  );
};

export const activateDoc = (id: string | null, path: string) => id && edit(id, (s) => (s.activePath === path ? s : { ...s, activePath: path }));
export const setDocMode = (id: string | null, path: string, mode: "view" | "edit") =>
  id && edit(id, (s) => ({ ...s, docs: s.docs.map((d) => (d.path === path ? { ...d, mode } : d)) }));
export const setDraft = (id: string | null, path: string, draft: string) =>
  id && set_body(id, path, (b) => (b.kind === "ready" ? { ...b, draft } : b));

/** Closes a document; the active one hands over to the one after it, else the one before. */
export const closeDoc = (id: string | null, path: string) => {
  if (!id) return;
  take(id, path);
  edit(id, (s) => {
    const at = s.docs.findIndex((d) => d.path === path);
    if (at < 0) return s;
    const docs = s.docs.filter((d) => d.path !== path);
    const activePath = s.activePath !== path ? s.activePath : (docs[at] ?? docs[at - 1] ?? null)?.path ?? null;
    return { docs, activePath };
  });
};

/** What a fresh read of the disk does to a document. */
export const merge_read = (b: DocBody, text: string): DocBody => {
  if (b.kind !== "ready") return ready(text);
  if (text === b.base) return b.stale ? { ...b, stale: false } : b;
  if (b.draft === b.base) return { ...b, base: text, draft: text };
  return { ...b, stale: true };
};

export const reloadDoc = (id: string | null, path: string) => {
  if (!id) return;
  const d = doc_of(id, path);
  if (!d || d.body.kind === "loading" || (d.body.kind === "ready" && d.body.saving)) return;
  const t = take(id, path);
  invoke("read_doc", { path }).then(
    (text) => holds(id, path, t) && set_body(id, path, (b) => merge_read(b, text)),
    (e: unknown) =>
      holds(id, path, t) && set_body(id, path, (b) => (b.kind === "ready" ? { ...b, saveError: error_text(e) } : { kind: "error", message: error_text(e) })),
  );
};

export const reloadActiveDoc = (id: string | null) => {
  const active = docs_of(id).activePath;
  if (id && active) reloadDoc(id, active);
};

export const discardDoc = (id: string | null, path: string) => {
  if (!id) return;
  const d = doc_of(id, path);
  if (d?.body.kind !== "ready" || d.body.saving) return;
  const t = take(id, path);
  invoke("read_doc", { path }).then(
    (text) => holds(id, path, t) && set_body(id, path, () => ready(text)),
    (e: unknown) => holds(id, path, t) && set_body(id, path, (b) => (b.kind === "ready" ? { ...b, saveError: error_text(e) } : b)),
  );
};

export const saveDoc = async (id: string | null, path: string, force = false): Promise<"stale" | "saved" | null> => {
  if (!id) return null;
  const d = doc_of(id, path);
  if (d?.body.kind !== "ready" || d.body.saving) return null;
  if (d.body.stale && !force) return "stale";
  const text = d.body.draft;
  const expect = force ? null : d.body.base;
  set_body(id, path, (b) => (b.kind === "ready" ? { ...b, saving: true, saveError: null } : b));
  const t = take(id, path);
  try {
    const answer = await invoke("save_doc", { path, text, expect });
    if (holds(id, path, t))
      set_body(id, path, (b) =>
        b.kind !== "ready" ? b : answer === "stale" ? { ...b, saving: false, stale: true } : { ...b, saving: false, base: text, stale: false, saveError: null },
      );
    return answer;
  } catch (e) {
    if (holds(id, path, t)) set_body(id, path, (b) => (b.kind === "ready" ? { ...b, saving: false, saveError: error_text(e) } : b));
    return null;
  }
};

export const saveActiveDoc = (id: string | null) => {
  const s = docs_of(id);
  const d = s.docs.find((x) => x.path === s.activePath);
  if (id && d && is_dirty(d)) void saveDoc(id, d.path);
};

export const forgetDocs = (id: string) => {
  for (const key of [...tokens.keys()]) if (key.startsWith(`${id}\u0000`)) tokens.delete(key);
  DOCS.set((all) => {
    if (!(id in all.bySession)) return all;
    const { [id]: _gone, ...rest } = all.bySession;
    return { ...all, bySession: rest };
  });
};

export const useDocs = (id: string | null) => {
  const all = useStore(DOCS);
  const s = id ? (all.bySession[id] ?? NONE) : NONE;
  return { docs: s.docs, activePath: s.activePath, opened: all.opened };
};

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const HEADING = /^#{1,6}(\s|$)/;

/** Sections to render one after another: split at headings outside fences, unless the text is one piece. */
export const doc_sections = (text: string): string[] => {
  const lines = text.split("\n");
  if (lines[0] === "---") return [text];
  const sections: string[][] = [[]];
  let fence: { ch: string; n: number } | null = null;
  for (const line of lines) {
    if (fence) {
      const m = /^ {0,3}(`+|~+)\s*$/.exec(line);
      if (m && m[1][0] === fence.ch && m[1].length >= fence.n) fence = null;
    } else {
      const f = FENCE.exec(line);
      if (f) fence = { ch: f[1][0], n: f[1].length };
      else if (/^ {0,3}\[[^\]]*\]:/.test(line) || /^ {0,3}</.test(line)) return [text];
      else if (HEADING.test(line) && sections[sections.length - 1].length > 0) sections.push([]);
    }
    sections[sections.length - 1].push(line);
  }
  return sections.map((s) => s.join("\n"));
};
