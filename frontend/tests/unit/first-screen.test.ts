// The back end's first screen against the sidebar's own sections: for lists
// of every shape (trees, loops of parents, pins, states, hidden children,
// settled items, repeated ids and times, several projects, one the project
// list does not know), the rows the build's tolk-invoke hands out first must
// give the sidebar the same first rows of every section as the whole list.
import { mkdirSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { SessionIndexItem } from "../../core/events";
import type { Project } from "../../core/records/projects";
import { asking_set, plan_sections, without_listed_children } from "../../shell/sections";
import { start_backend, type RealBackend } from "../e2e/real-backend";

const LIMIT_MS = 120_000;

let backend: RealBackend;
beforeAll(async () => {
  backend = await start_backend();
}, LIMIT_MS);
afterAll(async () => backend?.stop());

const PROJECTS: Project[] = [
  { path: "/home/dev/alpha", name: "alpha", space: null, lastSelected: "2026-01-02T00:00:00.000Z" },
  { path: "/home/dev/beta", name: "beta", space: null, lastSelected: "2026-01-01T00:00:00.000Z" },
];
// the third is no project of the list: placed by its newest tree
const PATHS = ["/home/dev/alpha", "/home/dev/beta", "/home/dev/gamma"];

const item = (k: number, over: Partial<SessionIndexItem>): SessionIndexItem => ({
  sessionId: `0190a0b0-0000-7000-8000-${String(k).padStart(12, "0")}`,
  harness: "claude_code",
  cwd: PATHS[0],
  projectPath: PATHS[0],
  branch: null,
  worktreeName: null,
  worktreeRemoved: false,
  title: `Task ${k}`,
  model: "opus",
  effort: null,
  permissionMode: "auto",
  fast: false,
  status: "idle",
  forkFrom: null,
  threadId: null,
  issues: [],
  parentSessionId: null,
  created: "2026-01-01T00:00:00.000Z",
  modified: "2026-01-01T00:00:00.000Z",
  archived: false,
  pinned: false,
  hidden: false,
  ...over,
});

// a small seeded generator: a failing seed is a case to replay
const random = (seed: number) => () => {
  seed = (seed + 0x6d2b79f5) | 0;
  let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
  t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
};

const list_of = (seed: number): SessionIndexItem[] => {
  const r = random(seed);
  const n = 5 + Math.floor(r() * 60);
  const chance = (p: number) => r() < p;
  const items: SessionIndexItem[] = [];
  for (let k = 0; k < n; k++) {
    const path = PATHS[Math.floor(r() * PATHS.length)];
    // few distinct times: ties are the list order's to settle
    const minute = String(Math.floor(r() * 20)).padStart(2, "0");
    items.push(
      item(k, {
        projectPath: path,
        cwd: path,
        modified: `2026-01-01T10:${minute}:00.000Z`,
        pinned: chance(0.08),
        status: chance(0.08) ? "completed" : chance(0.05) ? "in_progress" : "idle",
        hidden: chance(0.15),
        archived: chance(0.08),
      }),
    );
  }
  // parents anywhere in the list (loops included), now and then a missing one or itself
  return items.map((i) => {
    if (!chance(0.4)) return i;
    const to = chance(0.1) ? "0190a0b0-0000-7000-8000-999999999999" : chance(0.05) ? i.sessionId : items[Math.floor(r() * n)].sessionId;
    return { ...i, parentSessionId: to, title: `${i.title} under ${to.slice(-3)}` };
  }).concat(chance(0.05) && n > 2 ? [{ ...items[1], title: "the same id again", modified: "2026-01-01T10:30:00.000Z" }] : []);
};

const write_index = (items: readonly SessionIndexItem[]) => {
  const dir = join(backend.home, ".tolk", "sessions");
  mkdirSync(dir, { recursive: true });
  const tmp = join(dir, "index.json.writing");
  writeFileSync(tmp, JSON.stringify(items));
  renameSync(tmp, join(dir, "index.json"));
};

// the sections' first `rows` rows, as the sidebar draws them
const screen_of = (items: readonly SessionIndexItem[], rows: number) => {
  const listed = without_listed_children(items);
  const sections = plan_sections({ items: listed, base: listed, projects: PROJECTS, groups: [], asking: asking_set(items, new Set()), status: (i) => i.status, settled: false })(rows);
  return sections.map((s) => ({ key: s.key, state: s.state, rows: s.rows.map((r) => [r.item.title, r.item.modified, r.depth, r.more.join(""), r.hasChildren, r.pinnedByAncestor, r.state].join(" ")) }));
};

const check = async (items: SessionIndexItem[], rows: number) => {
  write_index(items);
  const whole = await backend.invoke<SessionIndexItem[]>("list_session_index_items", { archived: false });
  const first = await backend.invoke<{ items: SessionIndexItem[]; total: number }>("first_session_index_items", { rows });
  expect(first.total).toBe(whole.length);
  // items of the list, in its own order
  const text = whole.map((w) => JSON.stringify(w));
  const at = first.items.map((i) => text.indexOf(JSON.stringify(i)));
  expect(at.every((k, j) => k >= 0 && (j === 0 || k > at[j - 1]))).toBe(true);
  expect(screen_of(first.items, rows)).toEqual(screen_of(whole, rows));
  return first.items.length;
};

test.each([
  {
    name: "an old root with a new child, a pinned old one, a completed old one, a hidden child's own child",
    rows: 2,
    items: [
      item(0, { modified: "2026-01-01T10:09:00.000Z" }),
      item(1, { modified: "2026-01-01T10:08:00.000Z" }),
      item(2, { modified: "2026-01-01T10:07:00.000Z" }),
      item(3, { modified: "2026-01-01T09:00:00.000Z" }),
      item(4, { modified: "2026-01-01T10:10:00.000Z", parentSessionId: item(3, {}).sessionId }),
      item(5, { modified: "2026-01-01T08:00:00.000Z", pinned: true }),
      item(6, { modified: "2026-01-01T08:00:00.000Z", status: "completed" }),
      item(7, { modified: "2026-01-01T07:00:00.000Z", hidden: true, parentSessionId: item(0, {}).sessionId }),
      item(8, { modified: "2026-01-01T07:30:00.000Z", parentSessionId: item(7, {}).sessionId }),
      item(9, { modified: "2026-01-01T06:00:00.000Z", projectPath: PATHS[2] }),
    ],
  },
  {
    name: "two items that are each other's parent, beside newer ones",
    rows: 1,
    items: [
      ...[0, 1, 2, 3, 4].map((k) => item(k, { modified: `2026-01-01T10:0${k}:00.000Z` })),
      item(5, { modified: "2026-01-01T01:00:00.000Z", parentSessionId: item(6, {}).sessionId }),
      item(6, { modified: "2026-01-01T01:00:00.000Z", parentSessionId: item(5, {}).sessionId }),
    ],
  },
])("the first screen's rows draw the whole list's first screen: $name", async ({ items, rows }) => {
  const taken = await check(items, rows);
  // and it is a part of the list
  expect(taken).toBeLessThan(items.length);
}, LIMIT_MS);

test("the first screen's rows draw the whole list's first screen, for 300 lists of every shape", async () => {
  let cut = 0;
  for (let seed = 1; seed <= 300; seed++) {
    const items = list_of(seed);
    const rows = 1 + (seed % 6);
    const taken = await check(items, rows).catch((error: unknown) => {
      throw new Error(`seed ${seed}: ${String(error)}`);
    });
    cut += Number(taken < items.filter((i) => !i.archived).length);
  }
  // most lists were cut: the table tests the cut, not the whole list handed back
  expect(cut).toBeGreaterThan(150);
}, LIMIT_MS);
