// Opening a session's folder in another application against the real back
// end: tolk-invoke lists the desktop entries of a scratch HOME (and no
// system ones) and launches the chosen one, a fake that records its
// arguments.
import { readFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test, vi } from "vitest";
import { start, type Harness } from "./harness";
import { make_repo, new_task, REAL_JOURNEY_MS, REAL_WAIT, REPO, type RealBackend } from "./real-backend";

vi.setConfig({ testTimeout: REAL_JOURNEY_MS });

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

const FAKE_APP = join(REPO, "tests/fixtures/apps/fake-app");
const entry = (name: string, word: string) =>
  `[Desktop Entry]\nType=Application\nName=${name}\nExec=${FAKE_APP} ${word} %f\nCategories=Development;TextEditor;\n`;
const opened = (backend: RealBackend) => {
  const file = join(backend.records, "opened");
  return existsSync(file) ? readFileSync(file, "utf8").trim().split("\n") : [];
};

test("the panel's Open button opens the task's folder in the first editor listed; the one chosen from its menu is used from then on", async () => {
  let cwd = "";
  const { page, backend } = await h.open_real({
    files: {
      ".local/share/applications/heron-edit.desktop": entry("Heron Edit", "heron"),
      ".local/share/applications/pelican-edit.desktop": entry("Pelican Edit", "pelican"),
    },
    // only the scratch HOME's entries
    env: { XDG_DATA_HOME: "${HOME}/.local/share", XDG_DATA_DIRS: "${HOME}/.no-system-entries" },
    before: async (b) => {
      cwd = make_repo(b.home, "marigold").dir;
      await b.invoke("add_project", { path: cwd });
      await new_task(b, cwd, "tidy the parser");
    },
  });
  const apps = await backend.invoke<{ name: string; kind: string }[]>("list_open_apps");
  expect(apps.map((a) => [a.name, a.kind])).toEqual([["Heron Edit", "editor"], ["Pelican Edit", "editor"]]);

  await page.getByRole("button", { name: "Fix login redirect" }).click();
  await page.keyboard.press("Control+e");
  const panel = page.getByRole("complementary", { name: "Panel" });
  const open = panel.getByRole("button", { name: "Open", exact: true });
  await open.waitFor();
  expect(await open.getAttribute("title")).toBe("Open in Heron Edit");
  await open.click();
  await expect.poll(() => opened(backend), REAL_WAIT).toEqual([`heron ${cwd}`]);

  await panel.getByRole("button", { name: "Choose which app to open in" }).click();
  const items = page.getByRole("menuitem");
  expect((await items.allInnerTexts()).map((t) => t.trim())).toEqual(["Heron Edit", "Pelican Edit"]);
  await expect.poll(() => items.filter({ hasText: "Heron Edit" }).getByLabel("in use").count()).toBe(1);
  // choosing stores it and opens nothing
  await items.filter({ hasText: "Pelican Edit" }).click();
  await expect.poll(() => open.getAttribute("title"), REAL_WAIT).toBe("Open in Pelican Edit");
  expect(opened(backend)).toHaveLength(1);
  const stored = await page.evaluate(() => localStorage.getItem("qel.openWith"));
  expect(stored).toContain("pelican-edit.desktop");
  await open.click();
  await expect.poll(() => opened(backend), REAL_WAIT).toEqual([`heron ${cwd}`, `pelican ${cwd}`]);

  // kept across a reload
  await page.reload();
  await page.getByRole("button", { name: "Fix login redirect" }).click();
  await page.getByRole("textbox").waitFor();
  // a reloaded page opens the task with its panel closed
  await page.keyboard.press("Control+e");
  const again = page.getByRole("complementary", { name: "Panel" }).getByRole("button", { name: "Open", exact: true });
  await again.waitFor();
  expect(await again.getAttribute("title")).toBe("Open in Pelican Edit");
});
