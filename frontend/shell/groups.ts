// Split groups: sessions dragged onto the conversation stand side by side or
// one above the other. Stored as preferences, pruned against the active list.
import { create_store, read_pref, write_pref } from "../core/store";

export type SplitGroup = Readonly<{ id: number; columns: readonly (readonly string[])[]; space: string | null }>;
export type Region = "center" | "left" | "right" | "top" | "bottom";

// nearer an edge than this fraction of the target, the drop goes beside it
export const REGION_EDGE = 0.25;
// only the first nine panes get a number and a shortcut
export const NUMBERED_PANES = 9;

const read_groups = (raw: unknown): SplitGroup[] => {
  if (!Array.isArray(raw)) return [];
  const out: SplitGroup[] = [];
  const seen = new Set<string>();
  for (const g of raw) {
    if (!g || typeof g !== "object") continue;
    const r = g as Record<string, unknown>;
    if (typeof r.id !== "number" || !Number.isInteger(r.id) || r.id <= 0 || out.some((x) => x.id === r.id) || !Array.isArray(r.columns)) continue;
    const columns = r.columns
      .map((c) => (Array.isArray(c) ? c.filter((id): id is string => typeof id === "string" && !seen.has(id)) : []))
      .filter((c) => c.length > 0);
    columns.flat().forEach((id) => seen.add(id));
    if (columns.flat().length < 2) continue;
    out.push({ id: r.id, columns, space: typeof r.space === "string" ? r.space : null });
  }
  return out;
};

export const GROUPS = create_store<readonly SplitGroup[]>(read_groups(read_pref<unknown>("qel.splitGroups", [])));
GROUPS.subscribe(() => {
  write_pref("qel.splitGroups", GROUPS.get());
  if (GROUPS.get().length > 0) write_pref("qel.splitLearned", true);
});

export const region_of = (x: number, y: number): Region => {
  const dx = Math.min(x, 1 - x);
  const dy = Math.min(y, 1 - y);
  if (dx >= REGION_EDGE && dy >= REGION_EDGE) return "center";
  if (dx < dy) return x < 0.5 ? "left" : "right";
  return y < 0.5 ? "top" : "bottom";
};

const members = (g: SplitGroup) => g.columns.flat();

/** Removes sessions from every group, dropping groups left with fewer than two. */
export const without_sessions = (groups: readonly SplitGroup[], ids: ReadonlySet<string>): SplitGroup[] =>
  groups
    .map((g) => ({ ...g, columns: g.columns.map((c) => c.filter((id) => !ids.has(id))).filter((c) => c.length > 0) }))
    .filter((g) => members(g).length >= 2);

export const group_of = (groups: readonly SplitGroup[], id: string, space: string | null) => groups.find((g) => g.space === space && members(g).includes(id)) ?? null;

/** The label over a drop target, or null when that drop does nothing. */
export const drop_label = (groups: readonly SplitGroup[], dragged: string, target: string, region: Region, space: string | null): string | null => {
  if (dragged === target) return null;
  const grouped = group_of(groups, target, space) !== null;
  if (!grouped && region === "center") return null;
  return { center: "Replace", top: "Open above", bottom: "Open below", left: "Open on the left", right: "Open on the right" }[region];
};

/** The groups after dropping `dragged` on `target` at `region`. */
export const apply_drop = (groups: readonly SplitGroup[], dragged: string, target: string, region: Region, space: string | null): SplitGroup[] => {
  if (drop_label(groups, dragged, target, region, space) === null) return [...groups];
  const existing = group_of(groups, target, space);
  const base: SplitGroup = existing ?? { id: Math.max(0, ...groups.map((g) => g.id)) + 1, columns: [[target]], space };
  // out of every other group; the target too when it was not in one
  const removal = new Set(existing ? [dragged] : [dragged, target]);
  const columns = base.columns.map((c) => c.filter((id) => id !== dragged)).filter((c) => c.length > 0);
  const col = columns.findIndex((c) => c.includes(target));
  const row = columns[col].indexOf(target);
  const next = columns.map((c) => [...c]);
  switch (region) {
    case "center":
      next[col][row] = dragged;
      break;
    case "top":
      next[col].splice(row, 0, dragged);
      break;
    case "bottom":
      next[col].splice(row + 1, 0, dragged);
      break;
    case "left":
      next.splice(col, 0, [dragged]);
      break;
    case "right":
      next.splice(col + 1, 0, [dragged]);
      break;
  }
  const group: SplitGroup = { ...base, columns: next };
  const out: SplitGroup[] = [];
  for (const g of groups) {
    if (g === existing) out.push(group);
    else out.push(...without_sessions([g], removal));
  }
  if (!existing) out.push(group);
  return out;
};

/** Groups of the space, reduced to the sessions listed and visible; groups under two left out. */
export const visible_groups = (groups: readonly SplitGroup[], space: string | null, listed: (id: string) => boolean): SplitGroup[] =>
  groups
    .filter((g) => g.space === space)
    .map((g) => ({ ...g, columns: g.columns.map((c) => c.filter(listed)).filter((c) => c.length > 0) }))
    .filter((g) => members(g).length >= 2);

/** Pane order: the first session of every column, then the second, and so on. */
export const pane_order = (g: SplitGroup): string[] => {
  const out: string[] = [];
  const depth = Math.max(...g.columns.map((c) => c.length));
  for (let r = 0; r < depth; r++) for (const c of g.columns) if (r < c.length) out.push(c[r]);
  return out;
};

/** Settled or deleted members leave their groups whenever the active list arrives. */
export const prune_groups = (groups: readonly SplitGroup[], active: ReadonlySet<string>): SplitGroup[] => {
  const gone = new Set(groups.flatMap(members).filter((id) => !active.has(id)));
  return gone.size === 0 ? [...groups] : without_sessions(groups, gone);
};

export const closePane = (sessionId: string) => GROUPS.set((gs) => without_sessions(gs, new Set([sessionId])));
