// Settings' Spaces tab against the real back end: spaces renamed and removed
// retag the projects it keeps; projects filed, moved and removed as it
// stores them, also after a reload.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, test, vi } from "vitest";
import { start, type Harness } from "./harness";
import { make_repo, new_task, REAL_JOURNEY_MS, REAL_WAIT, type RealBackend } from "./real-backend";
import { each_turn, INIT, result, text } from "./real-road";

vi.setConfig({ testTimeout: REAL_JOURNEY_MS });

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

type Project = { path: string; name: string; space: string | null };

/** Projects web (space work), api and docs (space home), web listed first. */
const three_projects = async (backend: RealBackend) => {
  const dirs = Object.fromEntries(["docs", "api", "web"].map((name) => [name, make_repo(backend.home, name).dir]));
  for (const name of ["web", "api", "docs"]) await backend.invoke("add_project", { path: dirs[name] });
  await backend.invoke("set_project_space", { path: dirs.web, space: "work" });
  await backend.invoke("set_project_space", { path: dirs.docs, space: "home" });
};
const stored = (backend: RealBackend) => backend.invoke<Project[]>("list_projects").then((list) => list.map((p) => [p.name, p.space]));

const open_tab = async (page: Page, name: string) => {
  // the shortcut acts once the page is drawn with the back end's projects
  await expect.poll(() => page.getByRole("button", { name: "Project", exact: true }).innerText(), REAL_WAIT).toMatch(/web|api|docs/);
  await page.keyboard.press("Control+Comma");
  await page.getByRole("tablist", { name: "Settings" }).getByRole("tab", { name }).click();
};
const row_of = (page: Page, name: string) => page.locator(".reorder-row", { has: page.getByRole("button", { name: `Reorder ${name}`, exact: true }) });
const row_names = (page: Page, list: number) => page.locator(".reorder-list").nth(list).locator(".reorder-row .settings-row-label").allInnerTexts();
const composer_project = (page: Page) => page.getByRole("button", { name: "Project", exact: true }).innerText().then((t) => t.trim());
const SPACES = { storage: { "qel.spaces": JSON.stringify(["work", "home"]) } };

test("a space renamed retags its projects in the back end; a blank or unchanged name sends nothing; a removed space leaves its projects without one", async () => {
  const { page, backend } = await h.open_real({ ...SPACES, before: three_projects });
  const order = await backend.invoke<Project[]>("list_projects");
  await open_tab(page, "Spaces");
  await expect.poll(() => row_names(page, 0), REAL_WAIT).toEqual(["work", "home"]);
  await page.getByRole("button", { name: "Rename work" }).click();
  const field = page.getByPlaceholder("Space name");
  await field.fill("  work ");
  await page.getByRole("button", { name: "Save" }).click();
  await field.waitFor({ state: "detached" });
  expect(backend.calls.filter((c) => c.cmd === "retag_space")).toEqual([]);
  await page.getByRole("button", { name: "Rename work" }).click();
  await field.fill("jobs");
  await field.press("Enter");
  await expect.poll(() => row_names(page, 0), REAL_WAIT).toEqual(["jobs", "home"]);
  await expect.poll(() => stored(backend), REAL_WAIT).toEqual(order.map((p) => [p.name, p.name === "web" ? "jobs" : p.space]));

  await page.getByRole("button", { name: "Remove home" }).click();
  await page.getByRole("button", { name: "Remove home" }).filter({ hasText: "Confirm" }).click();
  await expect.poll(() => row_names(page, 0), REAL_WAIT).toEqual(["jobs"]);
  await expect.poll(() => stored(backend), REAL_WAIT).toEqual(order.map((p) => [p.name, p.name === "web" ? "jobs" : null]));
});

test("projects are filed into a space, moved by drag and by arrow, and removed after a confirmation, as the back end then lists them", async () => {
  const { page, backend } = await h.open_real({ ...SPACES, before: three_projects });
  const listed = await backend.invoke<Project[]>("list_projects");
  const names = listed.map((p) => p.name);
  const path_of = (name: string) => listed.find((p) => p.name === name)!.path;
  await open_tab(page, "Spaces");
  await expect.poll(() => row_names(page, 1), REAL_WAIT).toEqual(names);
  expect(await row_of(page, "api").locator(".project-path").innerText()).toBe(path_of("api").slice(1));

  await page.getByRole("button", { name: "Space of api" }).click();
  await page.getByRole("menuitemradio", { name: "home" }).click();
  await expect.poll(async () => (await page.getByRole("button", { name: "Space of api" }).innerText()).trim(), REAL_WAIT).toBe("home");
  await expect.poll(() => stored(backend).then((s) => s.find(([n]) => n === "api")), REAL_WAIT).toEqual(["api", "home"]);

  // the first row dragged by its grip past both rows below it
  const [first, , last] = names;
  const grip = page.getByRole("button", { name: `Reorder ${first}` });
  const from = (await grip.boundingBox())!;
  const end = (await row_of(page, last).boundingBox())!;
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await page.mouse.down();
  for (let k = 1; k <= 10; k++) await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2 + ((end.y + end.height - from.y) * k) / 10);
  await page.mouse.up();
  const dragged = [names[1], names[2], first];
  await expect.poll(() => row_names(page, 1), REAL_WAIT).toEqual(dragged);
  await expect.poll(() => stored(backend).then((s) => s.map(([n]) => n)), REAL_WAIT).toEqual(dragged);

  await page.getByRole("button", { name: `Reorder ${dragged[0]}` }).press("ArrowDown");
  const stepped = [dragged[1], dragged[0], dragged[2]];
  await expect.poll(() => row_names(page, 1), REAL_WAIT).toEqual(stepped);
  await expect.poll(() => stored(backend).then((s) => s.map(([n]) => n)), REAL_WAIT).toEqual(stepped);

  const gone = stepped[0];
  await page.getByRole("button", { name: `Remove ${gone}` }).click();
  expect(backend.calls.filter((c) => c.cmd === "remove_project")).toEqual([]);
  await page.getByRole("button", { name: `Remove ${gone}` }).filter({ hasText: "Confirm" }).click();
  const kept = stepped.slice(1);
  await expect.poll(() => row_names(page, 1), REAL_WAIT).toEqual(kept);
  await expect.poll(() => stored(backend).then((s) => s.map(([n]) => n)), REAL_WAIT).toEqual(kept);
  // kept by the back end, not by the page
  await page.reload();
  await open_tab(page, "Spaces");
  await expect.poll(() => row_names(page, 1), REAL_WAIT).toEqual(kept);
});

test("switching the space replaces the composer's project by the space's first one and a selected task of another space by a new task", async () => {
  const { page } = await h.open_real({
    ...SPACES,
    ...each_turn([INIT, text("m1", "ok"), result("ok")], { docs: "Write the docs" }),
    before: async (backend) => {
      await three_projects(backend);
      const docs = (await backend.invoke<Project[]>("list_projects")).find((p) => p.name === "docs")!;
      await new_task(backend, docs.path, "docs", "Write the docs");
    },
  });
  const switcher = page.locator(".sidebar .space-switcher");
  await expect.poll(() => switcher.innerText(), REAL_WAIT).toBe("All Spaces");
  await page.getByRole("button", { name: "Write the docs", exact: true }).click();
  await expect.poll(() => page.locator(".header-title").innerText(), REAL_WAIT).toContain("Write the docs");
  // All Spaces → work: the docs task belongs to home
  await switcher.click();
  await expect.poll(() => switcher.innerText(), REAL_WAIT).toBe("work");
  await page.getByText("No tasks in work.").waitFor(REAL_WAIT);
  await expect.poll(() => page.locator(".header-title").innerText(), REAL_WAIT).toBe("New session");
  await expect.poll(() => composer_project(page), REAL_WAIT).toBe("web");
  // work → home: the composer's web is not in home either
  await switcher.click();
  await expect.poll(() => composer_project(page), REAL_WAIT).toBe("docs");
}, 90_000);
