// The sidebar's sections: split groups, then pinned trees, then each
// project's trees, a busy project split by what its trees wait for.
import type { Project } from "../core/choices-state";
import type { SessionIndexItem, SessionStatus } from "../core/events";

export type RowState = "asking" | "completed" | "idle";
export type Row = Readonly<{
  item: SessionIndexItem;
  depth: number;
  /** per level above this row: whether more siblings follow there (tree guides) */
  more: readonly boolean[];
  hasChildren: boolean;
  /** pinned only through an ancestor: no pin button of its own */
  pinnedByAncestor: boolean;
  state: RowState;
}>;
export type Section = Readonly<{ key: string; kind: "group" | "pinned" | "project"; projectPath: string | null; state: RowState; rows: readonly Row[] }>;

export type SectionInput = Readonly<{
  items: readonly SessionIndexItem[];
  /**
   * The list `items` was searched from, in whose order they stand (`items`
   * itself when not given): its parents and its newest-first order are
   * worked out once and serve every search of it, and so are its items'
   * states while `asking`, `status` and `settled` are the same ones.
   */
  base?: readonly SessionIndexItem[];
  projects: readonly Project[];
  /** visible split groups, each its sessions in group order */
  groups: readonly { id: number; sessions: readonly string[] }[];
  asking: ReadonlySet<string>;
  status: (item: SessionIndexItem) => SessionStatus;
  settled: boolean;
}>;

// a project with this many rows splits into one section per tree state
const SPLIT_AT = 3;
const STATE_ORDER: readonly RowState[] = ["asking", "completed", "idle"];

/** The sessions waiting for an answer, and every hidden ancestor's parent above them. */
export const asking_set = (items: readonly SessionIndexItem[], asking: ReadonlySet<string>): Set<string> => {
  const out = new Set(asking);
  // nobody asking is the usual case: no map of the whole list for it
  if (asking.size === 0) return out;
  const by_id = new Map(items.map((i) => [i.sessionId, i]));
  for (const id of asking) {
    let item = by_id.get(id);
    while (item?.hidden && item.parentSessionId && !out.has(item.parentSessionId)) {
      out.add(item.parentSessionId);
      item = by_id.get(item.parentSessionId);
    }
  }
  return out;
};

/** The items without the hidden children whose parent is among them. */
export const without_listed_children = (shown: readonly SessionIndexItem[]): readonly SessionIndexItem[] => {
  // only the parents of hidden children are looked up: no set of every id
  const wanted = new Set<string>();
  for (const i of shown) if (i.hidden && i.parentSessionId !== null) wanted.add(i.parentSessionId);
  if (wanted.size === 0) return shown;
  const present = new Set<string>();
  for (const i of shown) if (wanted.has(i.sessionId)) present.add(i.sessionId);
  return shown.filter((i) => !(i.hidden && i.parentSessionId !== null && present.has(i.parentSessionId)));
};

const STATE_RANK: Readonly<Record<RowState, number>> = { asking: 0, completed: 1, idle: 2 };
const first_of = (a: RowState, b: RowState): RowState => (STATE_RANK[a] <= STATE_RANK[b] ? a : b);

// runs once per tree: with 20,000 sessions a Set per call showed in the sidebar's search profile
const first_state = (rows: readonly { state: RowState }[]): RowState => {
  let best: RowState = "idle";
  for (const r of rows) {
    if (r.state === "asking") return "asking";
    if (r.state === "completed") best = "completed";
  }
  return best;
};

/** `cut`: a root made by breaking a cycle of parents; such roots follow all others */
type Tree = { item: SessionIndexItem; children: Tree[]; reached: boolean; cut: boolean };

const newest_first = (a: Tree, b: Tree) =>
  a.cut !== b.cut ? (a.cut ? 1 : -1) : a.item.modified < b.item.modified ? 1 : a.item.modified > b.item.modified ? -1 : 0;

/** The trees of the items, roots and children unsorted (sorted where they are drawn). */
const build_trees = (items: readonly SessionIndexItem[]): Tree[] => {
  const nodes = new Map<string, Tree>();
  for (const i of items) nodes.set(i.sessionId, { item: i, children: [], reached: false, cut: false });
  const roots: Tree[] = [];
  let edges = 0;
  for (const node of nodes.values()) {
    const parent = node.item.parentSessionId ? nodes.get(node.item.parentSessionId) : undefined;
    if (parent && parent !== node) {
      parent.children.push(node);
      edges++;
    } else roots.push(node);
  }
  // without a parent in the list every node is a root: no cycle to look for
  if (edges === 0) return roots;
  // a cycle leaves its members unreachable from any root: they become roots
  const walk = (t: Tree) => {
    if (t.reached) return;
    t.reached = true;
    t.children.forEach(walk);
  };
  roots.forEach(walk);
  for (const n of nodes.values()) {
    if (n.reached) continue;
    // cut the edge that closes the cycle, or the tree would never end
    const parent = n.item.parentSessionId ? nodes.get(n.item.parentSessionId) : undefined;
    if (parent) parent.children = parent.children.filter((c) => c !== n);
    n.cut = true;
    roots.push(n);
    walk(n);
  }
  return roots;
};

const sorted = (list: Tree[]) => (list.length > 1 ? list.sort(newest_first) : list);

/**
 * The `count` newest trees, newest first, as a stable sort would order them:
 * a long list's first screen without sorting all of it. Ties keep the list's order.
 */
const newest = (trees: readonly Tree[], count: number): Tree[] => {
  if (trees.length <= count) return sorted([...trees]);
  const best: Tree[] = [];
  for (const t of trees) {
    if (best.length === count && newest_first(t, best[count - 1]) >= 0) continue;
    // after every tree at least as new: equals keep their order
    let lo = 0;
    let hi = best.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (newest_first(best[mid], t) <= 0) lo = mid + 1;
      else hi = mid;
    }
    best.splice(lo, 0, t);
    if (best.length > count) best.pop();
  }
  return best;
};

const tree_state = (tree: Tree, state_of: (i: SessionIndexItem) => RowState): RowState => {
  let st = state_of(tree.item);
  for (const c of tree.children) {
    if (st === "asking") return st;
    st = first_of(st, tree_state(c, state_of));
  }
  return st;
};

const tree_size = (tree: Tree): number => {
  let n = 1;
  for (const c of tree.children) n += tree_size(c);
  return n;
};

const NO_MORE: readonly boolean[] = [];
const flatten = (tree: Tree, state_of: (i: SessionIndexItem) => RowState, pinned_root: boolean, out: Row[], depth = 0, more: readonly boolean[] = NO_MORE) => {
  out.push({
    item: tree.item,
    depth,
    more,
    hasChildren: tree.children.length > 0,
    pinnedByAncestor: pinned_root && !tree.item.pinned,
    state: state_of(tree.item),
  });
  sorted(tree.children).forEach((c, k) => flatten(c, state_of, pinned_root, out, depth + 1, [...more, k < tree.children.length - 1]));
  return out;
};

/** The rows of the newest trees, at most `limit` of them. */
const rows_of = (trees: readonly Tree[], limit: number, state_of: (i: SessionIndexItem) => RowState, pinned_root: boolean): Row[] => {
  const out: Row[] = [];
  const list = limit === Infinity ? sorted([...trees]) : newest(trees, limit);
  for (const t of list) {
    if (out.length >= limit) break;
    flatten(t, state_of, pinned_root, out);
  }
  return out.length > limit ? out.slice(0, limit) : out;
};

/**
 * The sidebar's sections. With a `limit` each section keeps only its first
 * `limit` rows, the same rows the whole build begins with: a long list's
 * first screen without making a row of every session.
 */
export const build_sections = (input: SectionInput, limit = Infinity): Section[] => plan_sections(input)(limit);

/**
 * The sections of `input` as a function of the rows each keeps (all when no
 * limit is given): what every session needs is worked out once, so a first
 * screen and the whole list that follows share it.
 */
export const plan_sections = (input: SectionInput): ((limit?: number) => Section[]) =>
  sections_by_order(input) ?? ((limit) => sections_by_trees(input, limit));

/** What a list's sections are made from whatever is searched or asking: made once per list. */
type ListOrder = {
  at: Map<string, number>;
  /** each item's parent's position, -1 for none (or itself) */
  parent: Int32Array;
  /** the positions with a parent */
  with_parent: Int32Array;
  /** 2 for a pinned item, 1 for the others */
  own_pin: Uint8Array;
  /** each position itself */
  identity: Int32Array;
  /** the positions newest first; equal times keep the list's order */
  newest: Int32Array;
  /** each position's place in `newest` */
  age: Int32Array;
  /** each position's project, an index into `paths` */
  project: Int32Array;
  paths: string[];
  /** the states' ranks of the last asking set, status and settled flag it was built with */
  states: { asking: ReadonlySet<string>; status: (item: SessionIndexItem) => SessionStatus; settled: boolean; rank: Uint8Array } | null;
};
const ORDERS = new WeakMap<readonly SessionIndexItem[], ListOrder | null>();

const by_age = (items: readonly SessionIndexItem[]) => (a: number, b: number) => {
  const x = items[a].modified;
  const y = items[b].modified;
  return x < y ? 1 : x > y ? -1 : a - b;
};

// null: two items share an id, which only the tree walk settles as it always has
const list_order = (base: readonly SessionIndexItem[]): ListOrder | null => {
  let order = ORDERS.get(base);
  if (order !== undefined) return order;
  const at = new Map<string, number>();
  base.forEach((i, k) => at.set(i.sessionId, k));
  if (at.size !== base.length) order = null;
  else {
    const parent = new Int32Array(base.length);
    base.forEach((i, k) => {
      const p = i.parentSessionId === null ? undefined : at.get(i.parentSessionId);
      parent[k] = p === undefined || p === k ? -1 : p;
    });
    const newest = Int32Array.from(base.keys()).sort(by_age(base));
    const age = new Int32Array(base.length);
    newest.forEach((k, j) => (age[k] = j));
    const paths: string[] = [];
    const path_at = new Map<string, number>();
    const project = Int32Array.from(base, (i) => {
      let p = path_at.get(i.projectPath);
      if (p === undefined) path_at.set(i.projectPath, (p = paths.push(i.projectPath) - 1));
      return p;
    });
    const with_parent = Int32Array.from(base.keys()).filter((k) => parent[k] >= 0);
    const own_pin = Uint8Array.from(base, (i) => (i.pinned ? 2 : 1));
    order = { at, parent, with_parent, own_pin, identity: Int32Array.from(base.keys()), newest, age, project, paths, states: null };
  }
  ORDERS.set(base, order);
  return order;
};

const RANK_STATE: readonly RowState[] = ["asking", "completed", "idle"];
const IDLE = 2;
const NOT_LISTED = 255;

type Building = { key: string; kind: Section["kind"]; projectPath: string | null; state: RowState; roots: number[] };
type ProjectRows = { path: string; count: number[]; newest: number; of_state: (Building | undefined)[] };

/** The rank of every item's state in the list, kept while the inputs it is read from are the same. */
const state_ranks = (input: SectionInput, base: readonly SessionIndexItem[], order: ListOrder): Uint8Array => {
  const { asking, status, settled } = input;
  const had = order.states;
  if (had && had.asking === asking && had.status === status && had.settled === settled) return had.rank;
  const rank = new Uint8Array(base.length).fill(IDLE);
  if (!settled) for (let k = 0; k < base.length; k++) rank[k] = asking.has(base[k].sessionId) ? 0 : status(base[k]) === "completed" ? 1 : IDLE;
  order.states = { asking, status, settled, rank };
  return rank;
};

/**
 * Gives the positions of the items in the base their states' ranks. A search
 * keeps the base's order, so its items are found walking the base alongside
 * them rather than looked up by id one by one. False when an item is not the
 * base's own.
 */
const mark_listed = (items: readonly SessionIndexItem[], base: readonly SessionIndexItem[], order: ListOrder, states: Uint8Array, rank: Uint8Array): boolean => {
  let k = 0;
  let j = 0;
  for (; j < items.length; j++, k++) {
    while (k < base.length && base[k] !== items[j]) k++;
    if (k === base.length) break;
    rank[k] = states[k];
  }
  for (; j < items.length; j++) {
    const at = order.at.get(items[j].sessionId);
    if (at === undefined || base[at] !== items[j]) return false;
    rank[at] = states[at];
  }
  return true;
};

/**
 * The sections from the list's newest-first order: one pass puts every root
 * in its section and every child under its parent already in order, with no
 * tree built and nothing sorted per search. Null when parents form a cycle
 * or ids repeat: the tree walk settles those.
 */
const sections_by_order = (input: SectionInput): ((limit?: number) => Section[]) | null => {
  const { items, projects, settled } = input;
  const base = input.base ?? items;
  const order = list_order(base);
  if (!order) return null;
  const n = base.length;
  const states = state_ranks(input, base, order);
  // per position of the base: the state's rank of a listed item, NOT_LISTED for the others
  const rank = new Uint8Array(n).fill(NOT_LISTED);
  if (!mark_listed(items, base, order, states, rank)) return null;
  const sections: Section[] = [];
  if (!settled) {
    for (const g of input.groups) {
      const rows: Row[] = [];
      for (const id of g.sessions) {
        const k = order.at.get(id);
        if (k !== undefined && rank[k] !== NOT_LISTED)
          rows.push({ item: base[k], depth: 0, more: [], hasChildren: false, pinnedByAncestor: false, state: RANK_STATE[states[k]] });
      }
      if (rows.length > 0) sections.push({ key: `group:${g.id}`, kind: "group", projectPath: null, state: first_state(rows), rows });
    }
    // a group's sessions leave the rest
    for (const g of input.groups)
      for (const id of g.sessions) {
        const k = order.at.get(id);
        if (k !== undefined) rank[k] = NOT_LISTED;
      }
  }
  // parents among the rest: only the items with a parent in the list can have one
  const up = new Int32Array(n).fill(-1);
  const below = order.with_parent;
  let linked = 0;
  for (let j = 0; j < below.length; j++) {
    const k = below[j];
    const p = order.parent[k];
    if (rank[k] !== NOT_LISTED && rank[p] !== NOT_LISTED) {
      up[k] = p;
      linked++;
    }
  }
  // a cycle of them goes to the tree walk (0 unseen, 1 on this walk, 2 done)
  if (linked > 0) {
    const seen = new Uint8Array(n);
    for (let j = 0; j < below.length; j++) {
      const k = below[j];
      if (up[k] < 0 || seen[k] === 2) continue;
      let at = k;
      for (; at >= 0 && seen[at] === 0; at = up[at]) seen[at] = 1;
      if (at >= 0 && seen[at] === 1) return null;
      for (at = k; at >= 0 && seen[at] === 1; at = up[at]) seen[at] = 2;
    }
  }
  // pinned when the item or an ancestor among the rest is, never in the
  // settled list (0 not known yet, 1 not pinned, 2 pinned)
  const pinned = new Uint8Array(n);
  if (!settled) {
    // each item's own, which is all there is to it without a parent
    pinned.set(order.own_pin);
    for (let j = 0; j < below.length; j++) if (up[below[j]] >= 0 && pinned[below[j]] === 1) pinned[below[j]] = 0;
    for (let j = 0; j < below.length; j++) {
      const k = below[j];
      if (pinned[k] !== 0) continue;
      let at = k;
      while (pinned[at] === 0) at = up[at];
      for (let b = k; b !== at; b = up[b]) pinned[b] = pinned[at];
    }
  }
  // trees keep to the pinned or the unpinned side: a parent on the other is no parent
  const tree_up = (k: number) => {
    const p = up[k];
    return p >= 0 && pinned[p] === pinned[k] ? p : -1;
  };
  const root = order.identity.slice();
  if (linked > 0) {
    const done = new Uint8Array(n);
    for (let j = 0; j < below.length; j++) {
      const k = below[j];
      if (done[k] || tree_up(k) < 0) continue;
      let at = k;
      while (!done[at] && tree_up(at) >= 0) at = tree_up(at);
      const r = root[at];
      for (let b = k; b !== at; b = tree_up(b)) {
        root[b] = r;
        done[b] = 1;
      }
    }
  }
  // a tree's state is the first of its rows'
  const tree_rank = linked > 0 ? rank.slice() : rank;
  for (let j = 0; j < below.length; j++) {
    const k = below[j];
    if (root[k] !== k && rank[k] !== NOT_LISTED && rank[k] < tree_rank[root[k]]) tree_rank[root[k]] = rank[k];
  }

  let pinned_section: Building | null = null;
  // per project of the unpinned roots, in order of first appearance: rows per tree state, and its newest root
  const per_project: ProjectRows[] = [];
  const rows_by_project: (ProjectRows | undefined)[] = new Array(order.paths.length);
  for (let k = 0; k < n; k++) {
    if (rank[k] === NOT_LISTED) continue;
    if (pinned[k] === 2) {
      pinned_section ??= { key: "pinned", kind: "pinned", projectPath: null, state: "idle", roots: [] };
      if (rank[k] < STATE_RANK[pinned_section.state]) pinned_section.state = RANK_STATE[rank[k]];
      continue;
    }
    if (root[k] !== k) continue;
    let p = rows_by_project[order.project[k]];
    if (!p) per_project.push((rows_by_project[order.project[k]] = p = { path: base[k].projectPath, count: [0, 0, 0], newest: k, of_state: [] }));
    // of equal times the first stays, as it comes first newest first too
    else if (order.age[k] < order.age[p.newest]) p.newest = k;
    p.count[tree_rank[k]]++;
  }
  // the rows below the roots count with their trees
  for (let j = 0; j < below.length; j++) {
    const k = below[j];
    if (root[k] !== k && rank[k] !== NOT_LISTED && pinned[k] !== 2) rows_by_project[order.project[root[k]]]!.count[tree_rank[root[k]]]++;
  }
  const project_sections: { section: Building; project: ProjectRows; place: number; newest: number }[] = [];
  for (const p of per_project) {
    const at = projects.findIndex((x) => x.path === p.path);
    const place = at === -1 ? projects.length : at;
    const [asking, completed, idle] = p.count;
    if (asking + completed + idle < SPLIT_AT) {
      const section: Building = { key: `project:${p.path}`, kind: "project", projectPath: p.path, state: RANK_STATE[asking > 0 ? 0 : completed > 0 ? 1 : IDLE], roots: [] };
      p.of_state = [section, section, section];
      project_sections.push({ section, project: p, place, newest: p.newest });
      continue;
    }
    for (let st = 0; st < 3; st++) {
      if (p.count[st] === 0) continue;
      const section: Building = { key: `project:${p.path}:${RANK_STATE[st]}`, kind: "project", projectPath: p.path, state: RANK_STATE[st], roots: [] };
      p.of_state[st] = section;
      project_sections.push({ section, project: p, place, newest: p.newest });
    }
  }
  // roots into their sections and children under their parents, newest first
  const children: (number[] | undefined)[] = new Array(n);
  for (let j = 0; j < n; j++) {
    const k = order.newest[j];
    if (rank[k] === NOT_LISTED) continue;
    const p = tree_up(k);
    if (p >= 0) (children[p] ??= []).push(k);
    else if (pinned[k] === 2) pinned_section!.roots.push(k);
    else rows_by_project[order.project[k]]!.of_state[tree_rank[k]]!.roots.push(k);
  }
  // projects in list order (those it does not know by their newest task), then asking, completed, idle
  project_sections.sort(
    (a, b) => a.place - b.place || (a.newest === b.newest ? 0 : base[a.newest].modified < base[b.newest].modified ? 1 : base[a.newest].modified > base[b.newest].modified ? -1 : 0) || STATE_RANK[a.section.state] - STATE_RANK[b.section.state],
  );
  const shown: { section: Building; pinned_root: boolean; then: readonly number[] }[] = [];
  if (pinned_section) shown.push({ section: pinned_section, pinned_root: true, then: [] });
  for (const { section, project: p } of project_sections) {
    // a lone completed row joins a lone asking row, after it
    const merged = p.count[0] === 1 && p.count[1] === 1 && p.of_state[0] !== p.of_state[1];
    if (merged && section === p.of_state[1]) continue;
    shown.push({ section, pinned_root: false, then: merged && section === p.of_state[0] ? p.of_state[1]!.roots : [] });
  }

  return (limit = Infinity) => {
    const flatten = (k: number, pinned_root: boolean, out: Row[], depth: number, more: readonly boolean[]) => {
      const item = base[k];
      const below = children[k];
      out.push({ item, depth, more, hasChildren: below !== undefined, pinnedByAncestor: pinned_root && !item.pinned, state: RANK_STATE[rank[k]] });
      if (below) for (let c = 0; c < below.length && out.length < limit; c++) flatten(below[c], pinned_root, out, depth + 1, [...more, c < below.length - 1]);
    };
    const out = sections.map((g) => (g.rows.length > limit ? { ...g, rows: g.rows.slice(0, limit) } : g));
    for (const { section: b, pinned_root, then } of shown) {
      const rows: Row[] = [];
      for (const list of [b.roots, then])
        for (const r of list) {
          if (rows.length >= limit) break;
          flatten(r, pinned_root, rows, 0, NO_MORE);
        }
      out.push({ key: b.key, kind: b.kind, projectPath: b.projectPath, state: b.state, rows });
    }
    return out;
  };
};

/** The sections by walking trees of the items: any list, cycles of parents and repeated ids included. */
export const sections_by_trees = (input: SectionInput, limit = Infinity): Section[] => {
  const { items, projects, settled } = input;
  const state_of = (i: SessionIndexItem): RowState =>
    settled ? "idle" : input.asking.has(i.sessionId) ? "asking" : input.status(i) === "completed" ? "completed" : "idle";
  const by_id = input.groups.length > 0 && !settled ? new Map(items.map((i) => [i.sessionId, i])) : new Map<string, SessionIndexItem>();
  const sections: Section[] = [];
  const in_group = new Set<string>();
  if (!settled)
    for (const g of input.groups) {
      const rows = g.sessions.flatMap((id) => {
        const item = by_id.get(id);
        return item ? [{ item, depth: 0, more: [], hasChildren: false, pinnedByAncestor: false, state: state_of(item) }] : [];
      });
      g.sessions.forEach((id) => in_group.add(id));
      if (rows.length > 0) sections.push({ key: `group:${g.id}`, kind: "group", projectPath: null, state: first_state(rows), rows: rows.length > limit ? rows.slice(0, limit) : rows });
    }
  const rest = in_group.size === 0 ? items : items.filter((i) => !in_group.has(i.sessionId));
  const rest_ids = rest.some((i) => i.parentSessionId !== null) ? new Map(rest.map((i) => [i.sessionId, i])) : new Map<string, SessionIndexItem>();
  const pinned_of = (i: SessionIndexItem) => {
    if (settled) return false;
    // a walk longer than the list has met a cycle of parents
    let steps = rest.length;
    let at: SessionIndexItem | undefined = i;
    while (at && steps-- > 0) {
      if (at.pinned) return true;
      at = at.parentSessionId ? rest_ids.get(at.parentSessionId) : undefined;
    }
    return false;
  };
  const pinned: SessionIndexItem[] = [];
  const unpinned: SessionIndexItem[] = [];
  for (const i of rest) (pinned_of(i) ? pinned : unpinned).push(i);
  const pinned_trees = build_trees(pinned);
  if (pinned_trees.length > 0) {
    let state: RowState = "idle";
    for (const t of pinned_trees) if (state !== "asking") state = first_of(state, tree_state(t, state_of));
    sections.push({ key: "pinned", kind: "pinned", projectPath: null, state, rows: rows_of(pinned_trees, limit, state_of, true) });
  }

  // per project its trees, and its newest root (which places a project the list does not know)
  const per_project = new Map<string, { trees: Tree[]; newest: Tree }>();
  for (const t of build_trees(unpinned)) {
    const p = per_project.get(t.item.projectPath);
    if (!p) per_project.set(t.item.projectPath, { trees: [t], newest: t });
    else {
      p.trees.push(t);
      if (newest_first(t, p.newest) < 0) p.newest = t;
    }
  }
  const project_sections: { section: Section; order: number; newest: Tree }[] = [];
  const position = (path: string) => {
    const at = projects.findIndex((p) => p.path === path);
    return at === -1 ? projects.length : at;
  };
  for (const [path, { trees, newest: newest_root }] of per_project) {
    const order = position(path);
    const states = trees.map((t) => tree_state(t, state_of));
    let total = 0;
    for (const t of trees) {
      total += tree_size(t);
      if (total >= SPLIT_AT) break;
    }
    if (total < SPLIT_AT) {
      const state = states.reduce(first_of, "idle" as RowState);
      project_sections.push({ section: { key: `project:${path}`, kind: "project", projectPath: path, state, rows: rows_of(trees, limit, state_of, false) }, order, newest: newest_root });
      continue;
    }
    const by_state = new Map<RowState, Tree[]>();
    trees.forEach((t, k) => {
      const list = by_state.get(states[k]);
      if (list) list.push(t);
      else by_state.set(states[k], [t]);
    });
    const count = (st: RowState) => (by_state.get(st) ?? []).reduce((n, t) => n + tree_size(t), 0);
    const merged = by_state.has("asking") && by_state.has("completed") && count("asking") === 1 && count("completed") === 1;
    for (const st of STATE_ORDER) {
      const list = by_state.get(st);
      if (!list || (merged && st === "completed")) continue;
      let rows = rows_of(list, limit, state_of, false);
      if (merged && st === "asking") rows = [...rows, ...rows_of(by_state.get("completed")!, limit, state_of, false)].slice(0, limit);
      project_sections.push({ section: { key: `project:${path}:${st}`, kind: "project", projectPath: path, state: st, rows }, order, newest: newest_root });
    }
  }
  // projects in list order (those it does not know by their newest task), then asking, completed, idle
  project_sections.sort(
    (a, b) => a.order - b.order || (a.newest === b.newest ? 0 : newest_first(a.newest, b.newest)) || STATE_RANK[a.section.state] - STATE_RANK[b.section.state],
  );
  return [...sections, ...project_sections.map((p) => p.section)];
};

/** "now", minutes, hours, days, then the local short month and day; "" when unreadable. */
export const relative_age = (ts: string, now = Date.now()): string => {
  const t = Date.parse(ts);
  if (Number.isNaN(t)) return "";
  const s = Math.max(0, (now - t) / 1000);
  if (s < 60) return "now";
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 86_400) return `${Math.floor(s / 3600)}h`;
  if (s < 7 * 86_400) return `${Math.floor(s / 86_400)}d`;
  return month_day_text(t);
};

// The page's language, which is also the default locale of Intl in WebKit
// and Chromium; none outside a page (the unit tests' Node).
const page_language = () => (typeof navigator === "undefined" ? "" : navigator.language);

// The first Intl.DateTimeFormat of a page loads the locale data: 44 ms in
// JavaScriptCore, on the first frame of any list with a row older than a
// week. In en-US, Intl's "Jan 5" is made by hand; other languages use Intl.
const EN_US_MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

/** The local short month and day of a time, as Intl writes it in the page's language. */
export const month_day_text = (t: number, language = page_language()): string => {
  const d = new Date(t);
  if (language === "en-US") return `${EN_US_MONTHS[d.getMonth()]} ${d.getDate()}`;
  // by local day: a UTC day spans two local dates in most time zones
  const day = Math.floor((t - d.getTimezoneOffset() * 60_000) / 86_400_000);
  let text = DAY_TEXT.get(day);
  if (text === undefined) {
    text = month_day().format(t);
    if (DAY_TEXT.size >= DAY_TEXT_MAX) DAY_TEXT.delete(DAY_TEXT.keys().next().value as number);
    DAY_TEXT.set(day, text);
  }
  return text;
};

// formatting is the costly part of an old row; a year of days is plenty
const DAY_TEXT_MAX = 400;
const DAY_TEXT = new Map<number, string>();

// toLocaleDateString builds a formatter per call: tens of milliseconds for a
// screenful of old rows. One formatter, made on first use.
let formatter: Intl.DateTimeFormat | null = null;
const month_day = () => (formatter ??= new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric" }));

export const project_name = (path: string, projects: readonly Project[]) => projects.find((p) => p.path === path)?.name || path.split("/").filter(Boolean).pop() || path;

/** What a worktree holds that exists nowhere else: "2 uncommitted files and 1 commit on no other branch". */
/** What would be lost with a worktree; a damaged one (a removal cut short) has no counts to give. */
export const unsaved_text = (files: number, commits: number, damaged = false) =>
  damaged
    ? "Whatever is left of a half-removed worktree"
    : [files ? `${files} uncommitted ${files === 1 ? "file" : "files"}` : "", commits ? `${commits} ${commits === 1 ? "commit" : "commits"} on no other branch` : ""]
        .filter(Boolean)
        .join(" and ");

/** The sessions that still work in a worktree, as the back end names them: `"A" works`, `"A" and "B" work`, `"A" and 2 other sessions work`. */
export const workers_text = (titles: readonly string[]) =>
  titles.length === 1
    ? `"${titles[0]}" works`
    : titles.length === 2
      ? `"${titles[0]}" and "${titles[1]}" work`
      : `"${titles[0]}" and ${titles.length - 1} other sessions work`;

/** What the row menu's Delete says goes with a session's worktree, or null when it has none. */
export const deleted_worktree_text = (name: string, d: Readonly<{ exists: boolean; changedFiles: number; unpushedCommits: number; damaged?: boolean; sharedWith?: readonly string[] }>) => {
  if (!d.exists) return null;
  if (d.sharedWith?.length) return `Its worktree ${name} stays: ${workers_text(d.sharedWith)} in it.`;
  const unsaved = unsaved_text(d.changedFiles, d.unpushedCommits, d.damaged);
  if (!unsaved) return `Its worktree ${name} and its branch go with it. Nothing unsaved is in it.`;
  return `Its worktree ${name} and its branch go with it, with ${d.damaged ? unsaved.charAt(0).toLowerCase() + unsaved.slice(1) : unsaved}.`;
};

// at most this many dots show, so a long list of spaces stays a short row
export const MAX_DOTS = 5;

/** The dots in view for `count` entries: a window of at most five, centred on the active one. */
export const dots_window = (count: number, active: number): { from: number; to: number } => {
  const n = Math.min(count, MAX_DOTS);
  const from = Math.max(0, Math.min(count - n, active - Math.floor(n / 2)));
  return { from, to: from + n };
};
