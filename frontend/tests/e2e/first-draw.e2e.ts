// The sidebar's first drawing, made before the page's modules run: each line
// it draws is where the real sidebar's first frame draws the same text, in
// the states it draws; in the others it draws nothing; and the page takes
// its answers instead of asking again, unless an event came before the page
// listened.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Page, Route } from "playwright-core";
import type { Scenario } from "../fake-backend/index";
import { fake, start, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

// every visible text of the page, with its box, and what the window shows at its middle
const lines_of = (page: Page) =>
  page.evaluate(() => {
    const out: { text: string; x: number; y: number; w: number; h: number; seen: string }[] = [];
    const walk = document.createTreeWalker(document.getElementById("root")!, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      const text = (n.textContent ?? "").trim();
      if (!text) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      const r = range.getBoundingClientRect();
      if (n.parentElement && getComputedStyle(n.parentElement).visibility === "hidden") continue;
      if (r.width === 0 || r.bottom <= 0 || r.top >= innerHeight || r.right <= 0 || r.left >= innerWidth) continue;
      const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      out.push({ text, x: r.left, y: r.top, w: r.width, h: r.height, seen: at?.textContent ?? "" });
    }
    return out;
  });

/** Loads the page again with its entry module held until the returned function is called. */
const load_held = async (page: Page) => {
  let release = () => {};
  const held = new Promise<void>((r) => (release = r));
  await page.route("**/assets/index.js", async (route: Route) => {
    await held;
    await route.continue();
  });
  await page.goto(`${h.origin}/`, { waitUntil: "commit" });
  return release;
};

/** Opens the page with its modules held; returns what was drawn before them and lets them go. */
const open_held = async (scenario: Scenario, storage: Record<string, string>, viewport = { width: 1280, height: 800 }, meanwhile?: () => void) => {
  const page = await h.open(scenario, { viewport, storage });
  const release = await load_held(page);
  // parsed: the first drawing has asked for its answers or given up
  await page.waitForFunction(() => document.readyState !== "loading");
  const drawn = await page.evaluate(() => window.__tolk_early !== undefined);
  if (drawn) await page.waitForFunction(() => (document.getElementById("root")?.childElementCount ?? 0) > 0);
  const before = await lines_of(page);
  if (meanwhile) await page.evaluate(meanwhile);
  release();
  // the real first frame: its effects have run
  await page.waitForFunction(() => (window as unknown as { __tolk_keys?: boolean }).__tolk_keys === true);
  return { page, before, drawn };
};

const session = (id: string, title: string, extra: Record<string, unknown> = {}) => ({ item: { sessionId: id, title, ...extra } });
const hours_ago = (h: number) => new Date(Date.now() - h * 3_600_000).toISOString();

const TWO_PROJECTS: Scenario = {
  projects: [
    { path: "/home/dev/alpha", name: "alpha", space: null, lastSelected: "2025-01-02T00:00:00.000Z" },
    { path: "/home/dev/beta", name: "beta", space: null, lastSelected: "2025-01-01T00:00:00.000Z" },
  ],
  sessions: [
    session("a1", "Fix the parser", { projectPath: "/home/dev/alpha", modified: hours_ago(2) }),
    session("a2", "A title long enough that the sidebar cuts it with an ellipsis before the age", { projectPath: "/home/dev/alpha", modified: hours_ago(30) }),
    session("a3", "Its child", { projectPath: "/home/dev/alpha", parentSessionId: "a1", modified: hours_ago(1) }),
    session("a4", "Done and unread", { projectPath: "/home/dev/alpha", status: "completed", modified: hours_ago(3) }),
    session("a5", "Still working", { projectPath: "/home/dev/alpha", status: "in_progress", modified: hours_ago(0.1) }),
    session("b1", "Pinned one", { projectPath: "/home/dev/beta", pinned: true, modified: hours_ago(200) }),
    session("b2", "In the other project", { projectPath: "/home/dev/beta", modified: hours_ago(5) }),
  ],
};

const MANY: Scenario = {
  sessions: Array.from({ length: 3000 }, (_, k) => session(`m${k}`, `Session number ${k}`, { modified: hours_ago(k / 10) })),
};

test.each<{ name: string; scenario: Scenario; storage: Record<string, string>; viewport: { width: number; height: number } }>([
  { name: "two projects, a pinned one, a child, unread, working, a long title", scenario: TWO_PROJECTS, storage: {}, viewport: { width: 1280, height: 800 } },
  { name: "3,000 sessions in a small window", scenario: MANY, storage: {}, viewport: { width: 1024, height: 700 } },
  { name: "a wider stored sidebar", scenario: TWO_PROJECTS, storage: { "qel.sidebarWidth": "320" }, viewport: { width: 1600, height: 1000 } },
  { name: "no sessions yet", scenario: { sessions: [] }, storage: {}, viewport: { width: 1280, height: 800 } },
])("each line drawn before the modules is where the sidebar's first frame draws it: $name", async ({ scenario, storage, viewport }) => {
  const { page, before, drawn } = await open_held(scenario, storage, viewport);
  expect(drawn).toBe(true);
  expect(before.length).toBeGreaterThan(3);
  const after = await lines_of(page);
  // what the drawing shows (a row under the list's end is clipped)
  for (const line of before.filter((b) => b.seen.includes(b.text))) {
    const same = after.find((a) => a.text === line.text && Math.abs(a.x - line.x) < 1 && Math.abs(a.y - line.y) < 1 && Math.abs(a.h - line.h) < 1);
    expect(same, `"${line.text}" at ${line.x},${line.y}`).toBeDefined();
    // nothing of the real frame covers it
    expect(same!.seen).toContain(line.text);
    expect(Math.abs(same!.w - line.w)).toBeLessThan(1);
  }
  // and the drawing is gone: one sidebar
  expect(await page.locator("nav.sidebar").count()).toBe(1);
});

test.each<{ name: string; storage: Record<string, string> }>([
  { name: "a collapsed sidebar", storage: { "qel.sidebarCollapsed": "true" } },
  { name: "a space", storage: { "qel.space": '"Work"' } },
  { name: "a project filter", storage: { "qel.projectFilter": '"/home/dev/alpha"' } },
  { name: "split groups", storage: { "qel.splitGroups": '[{"id":1,"columns":[["a1"],["b2"]]}]' } },
  { name: "a zoom", storage: { "qel.zoom": "1.2" } },
])("nothing is drawn before the modules with $name, and the page draws as before", async ({ storage }) => {
  const { page, before, drawn } = await open_held(TWO_PROJECTS, storage);
  expect(drawn).toBe(false);
  expect(before).toEqual([]);
  expect(await page.evaluate(() => document.getElementById("root")!.childElementCount)).toBeGreaterThan(0);
  // the page still asks, and lists
  await expect.poll(() => fake<unknown[]>(page, "calls_of", "list_projects").then((c) => c.length)).toBe(1);
});

test("a list that comes after the modules were asked for is still drawn before them, and the page draws over it", async () => {
  const page = await h.open({ ...TWO_PROJECTS, holds: ["first_session_index_items"] });
  const release = await load_held(page);
  // the wait is over: the modules are asked for (and held)
  await page.waitForFunction(() => document.querySelector('link[rel="modulepreload"]') !== null);
  await page.evaluate(() => window.__tolk_fake!.release("first_session_index_items"));
  await page.waitForFunction(() => (document.getElementById("root")?.childElementCount ?? 0) > 0);
  const before = (await lines_of(page)).map((l) => l.text);
  expect(before).toContain("Fix the parser");
  expect(before).toContain("Pinned one");
  release();
  await page.waitForFunction(() => (window as unknown as { __tolk_keys?: boolean }).__tolk_keys === true);
  await page.getByText("Fix the parser").waitFor();
  expect(await page.locator("nav.sidebar").count()).toBe(1);
  // the page took the drawing's answer, the whole of so short a list
  expect((await fake<unknown[]>(page, "calls_of", "first_session_index_items")).length).toBe(1);
  expect(await fake<unknown[]>(page, "calls_of", "list_session_index_items")).toEqual([]);
});

test("the page takes the first drawing's answers, and asks again after an event it could not hear", async () => {
  // the window's own event while the modules load tells nothing of the list
  const quiet = await open_held(TWO_PROJECTS, {}, undefined, () => window.__tolk_event?.("shell:focus", true));
  await quiet.page.getByText("Fix the parser").waitFor();
  expect(await fake<unknown[]>(quiet.page, "calls_of", "first_session_index_items")).toEqual([{ rows: 150 }]);
  expect(await fake<unknown[]>(quiet.page, "calls_of", "list_session_index_items")).toEqual([]);
  expect((await fake<unknown[]>(quiet.page, "calls_of", "list_projects")).length).toBe(1);

  // renamed while the modules load: the event reaches no listener of the page
  const page = await h.open(TWO_PROJECTS);
  const release = await load_held(page);
  await page.getByText("Fix the parser").waitFor();
  await page.evaluate(() => {
    const f = window.__tolk_fake!;
    const s = f.sessions.get("a1")!;
    s.item = { ...s.item, title: "Renamed meanwhile" };
    f.emit("session_title", { sessionId: "a1", title: "Renamed meanwhile" });
  });
  release();
  await page.getByText("Renamed meanwhile").waitFor();
  expect((await fake<unknown[]>(page, "calls_of", "list_session_index_items")).length).toBe(1);
  expect(await page.getByText("Fix the parser").count()).toBe(0);
});

// 2026-12: at 50,000 sessions the whole list's passing and parsing held the
// first drawing back some 250 ms; it now asks for its first screen's rows.
test("a long list's first answer holds the first screen, drawn before the modules, and the rest follows after the page's first frame", async () => {
  const page = await h.open({ ...MANY, holds: ["list_session_index_items"] });
  const release = await load_held(page);
  await page.waitForFunction(() => (document.getElementById("root")?.childElementCount ?? 0) > 0);
  const before = (await lines_of(page)).map((l) => l.text);
  expect(before).toContain("Session number 0");
  expect(before).toContain("Session number 3");
  // the rest is not asked for before the page's own first frame
  expect(await fake<unknown[]>(page, "calls_of", "list_session_index_items")).toEqual([]);
  release();
  await page.waitForFunction(() => (window as unknown as { __tolk_keys?: boolean }).__tolk_keys === true);
  await expect.poll(() => fake<unknown[]>(page, "calls_of", "list_session_index_items")).toEqual([{ archived: false }]);
  const titles = () => page.locator(".sidebar .row-title").allInnerTexts().then((t) => t.slice(0, 3));
  expect(await titles()).toEqual(["Session number 0", "Session number 1", "Session number 2"]);
  // a search meanwhile finds only the first screen's rows, and says the list is loading, never that nothing matches
  await page.getByRole("button", { name: "Search", exact: true }).click();
  const field = page.getByRole("textbox", { name: "Search tasks" });
  await field.fill("Session number 2999");
  await page.getByText("Loading tasks…").waitFor();
  expect(await page.getByText(/No tasks matching/).count()).toBe(0);
  await fake(page, "release", "list_session_index_items");
  await expect.poll(titles).toEqual(["Session number 2999"]);
  await field.press("Escape");
  await expect.poll(titles).toEqual(["Session number 0", "Session number 1", "Session number 2"]);
  expect((await fake<unknown[]>(page, "calls_of", "first_session_index_items")).length).toBe(1);
});
