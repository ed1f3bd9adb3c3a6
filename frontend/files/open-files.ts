// The files each session has open in the Files view, with their target
// line and load state. Page-wide; a load answer lands only if its token is
// still the newest for that file.
import { error_text } from "../core/bridge";
import { invoke, type FileBody } from "../core/commands";
import { create_store, useStore } from "../core/store";

export type FileState = Readonly<{ kind: "loading" }> | Readonly<{ kind: "ready"; body: FileBody }> | Readonly<{ kind: "error"; message: string }>;
export type OpenFile = Readonly<{ path: string; line: number | null; reveal: number; state: FileState }>;
export type SessionFiles = Readonly<{ open: readonly OpenFile[]; active: string | null }>;
export type OpenFiles = Readonly<{ bySession: Readonly<Record<string, SessionFiles>>; opened: number }>;

export const OPEN_FILES = create_store<OpenFiles>({ bySession: {}, opened: 0 });
const NONE: SessionFiles = { open: [], active: null };
const tokens = new Map<string, number>();
let next_token = 1;
const take = (id: string, path: string) => {
  const t = next_token++;
  tokens.set(`${id}\u0000${path}`, t);
  return t;
};
const holds = (id: string, path: string, t: number) => tokens.get(`${id}\u0000${path}`) === t;

const edit = (id: string, fn: (s: SessionFiles) => SessionFiles, raise = false) =>
  OPEN_FILES.set((all) => ({ opened: all.opened + (raise ? 1 : 0), bySession: { ...all.bySession, [id]: fn(all.bySession[id] ?? NONE) } }));
const set_file = (id: string, path: string, fn: (f: OpenFile) => OpenFile) =>
  edit(id, (s) => ({ ...s, open: s.open.map((f) => (f.path === path ? fn(f) : f)) }));

export const files_of = (id: string | null): SessionFiles => (id ? (OPEN_FILES.get().bySession[id] ?? NONE) : NONE);

export const loadFile = (id: string, path: string) => {
  const t = take(id, path);
  invoke("read_file", { path }).then(
    (body) => holds(id, path, t) && set_file(id, path, (f) => ({ ...f, state: { kind: "ready", body } })),
    (e: unknown) => holds(id, path, t) && set_file(id, path, (f) => ({ ...f, state: { kind: "error", message: error_text(e) } })),
  );
};

export const openFile = (id: string | null, path: string, line: number | null) => {
  if (!id) return;
  const known = files_of(id).open.some((f) => f.path === path);
  if (known) {
    edit(id, (s) => ({ active: path, open: s.open.map((f) => (f.path === path ? { ...f, line, reveal: f.reveal + 1 } : f)) }), true);
    return;
  }
  edit(id, (s) => ({ active: path, open: [...s.open, { path, line, reveal: 0, state: { kind: "loading" } }] }), true);
  loadFile(id, path);
};

export const activateFile = (id: string | null, path: string) => id && edit(id, (s) => (s.active === path ? s : { ...s, active: path }));

export const moveFile = (id: string | null, path: string, delta: number) => {
  if (!id || delta === 0) return;
  edit(id, (s) => {
    const from = s.open.findIndex((f) => f.path === path);
    if (from < 0) return s;
    const to = Math.max(0, Math.min(s.open.length - 1, from + delta));
    const open = [...s.open];
    const [f] = open.splice(from, 1);
    open.splice(to, 0, f);
    return { ...s, open };
  });
};

/** Closes a file; the active one hands over to its left neighbour, else its right. */
export const closeFile = (id: string | null, path: string) => {
  if (!id) return;
  take(id, path);
  edit(id, (s) => {
    const at = s.open.findIndex((f) => f.path === path);
    if (at < 0) return s;
    const open = s.open.filter((f) => f.path !== path);
    const active = s.active !== path ? s.active : (open[at - 1] ?? open[at] ?? null)?.path ?? null;
    return { open, active };
  });
};

export const reloadAllFiles = (id: string | null) => {
  if (!id) return;
  for (const f of files_of(id).open) loadFile(id, f.path);
};

export const forgetFiles = (id: string) => {
  for (const key of [...tokens.keys()]) if (key.startsWith(`${id}\u0000`)) tokens.delete(key);
  OPEN_FILES.set((all) => {
    if (!(id in all.bySession)) return all;
    const { [id]: _gone, ...rest } = all.bySession;
    return { ...all, bySession: rest };
  });
};

export const useOpenFiles = (id: string | null) => {
  const all = useStore(OPEN_FILES);
  const s = id ? (all.bySession[id] ?? NONE) : NONE;
  return { open: s.open, active: s.active, opened: all.opened };
};

/** Tab labels: the file name, with its parent directory when two open files share the name. */
export const tab_labels = (paths: readonly string[]): string[] => {
  const name = (p: string) => p.split("/").filter(Boolean).pop() ?? p;
  const counts = new Map<string, number>();
  for (const p of paths) counts.set(name(p), (counts.get(name(p)) ?? 0) + 1);
  return paths.map((p) => {
    const parts = p.split("/").filter(Boolean);
    return (counts.get(name(p)) ?? 0) > 1 && parts.length > 1 ? `${name(p)} — ${parts[parts.length - 2]}` : name(p);
  });
};
