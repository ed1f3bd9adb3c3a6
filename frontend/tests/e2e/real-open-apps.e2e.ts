// Opening a session's folder in another application against the real back
// end: tolk-invoke lists the desktop entries of a scratch HOME (and no
// system ones) and launches the chosen one, a fake that records its
// arguments.
import { readFileSync, existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test, vi } from "vitest";
import { start, type Harness } from "./harness";
import { make_repo, new_task, REAL_JOURNEY_MS, REAL_WAIT, REPO, type RealBackend } from "./real-backend";

// Each journey here starts a task's agent and lists the desktop entries
// before its first step: on two busy cores that alone took most of the
// shared budget, so these get twice it.
const JOURNEY_MS = 2 * REAL_JOURNEY_MS;
vi.setConfig({ testTimeout: JOURNEY_MS });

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

// The panel's shortcut does nothing until the task is shown: the click only
// asks the back end for it. On two busy cores beside another journey the
// page's first list can take most of the journey's budget, which alone bounds it.
const UNTIL_SHOWN = { timeout: JOURNEY_MS } as const;
const show_task = async (page: import("playwright-core").Page) => {
  await page.getByRole("button", { name: "Fix login redirect" }).click(UNTIL_SHOWN);
  await expect.poll(() => page.locator(".header-title").innerText(), REAL_WAIT).toBe("Fix login redirect");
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

  await show_task(page);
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
  await show_task(page);
  // a reloaded page opens the task with its panel closed
  await page.keyboard.press("Control+e");
  const again = page.getByRole("complementary", { name: "Panel" }).getByRole("button", { name: "Open", exact: true });
  await again.waitFor();
  expect(await again.getAttribute("title")).toBe("Open in Pelican Edit");
});

// Vim's own entry asks for a terminal; a file manager is the folders' default.
const VIM = `[Desktop Entry]\nType=Application\nName=Vim\nExec=${FAKE_APP} vim %F\nTerminal=true\nCategories=Utility;TextEditor;\n`;
const FILE_MANAGER = `[Desktop Entry]\nType=Application\nName=Folders\nExec=${FAKE_APP} folders %U\nMimeType=inode/directory;\nCategories=System;FileManager;\n`;
const FAKE_TERMINAL = join(REPO, "tests/fixtures/apps/terminal");
const with_vim = (terminal: boolean) => ({
  files: {
    ".local/share/applications/vim.desktop": VIM,
    ".local/share/applications/folders.desktop": FILE_MANAGER,
    ".config/mimeapps.list": "[Default Applications]\ninode/directory=folders.desktop\n",
  },
  env: {
    XDG_DATA_HOME: "${HOME}/.local/share",
    XDG_DATA_DIRS: "${HOME}/.no-system-entries",
    XDG_CONFIG_HOME: "${HOME}/.config",
    XDG_CONFIG_DIRS: "${HOME}/.no-system-config",
    // the fake terminal ends at once either way; a loaded machine may take a while to start it
    TOLK_TERMINAL_SETTLE_MS: "20000",
  },
  // the fake agents' own terminal is left out; the chosen fake is the only one
  without: ["x-terminal-emulator"],
  path: terminal ? [FAKE_TERMINAL] : [],
});

const open_panel = async (page: import("playwright-core").Page) => {
  await show_task(page);
  await page.keyboard.press("Control+e");
  const panel = page.getByRole("complementary", { name: "Panel" });
  const open = panel.getByRole("button", { name: "Open", exact: true });
  await open.waitFor(UNTIL_SHOWN);
  return { panel, open };
};

test("without a terminal Vim is not offered: the Open button uses the file manager", async () => {
  const { page, backend } = await h.open_real({
    ...with_vim(false),
    before: async (b) => {
      const cwd = make_repo(b.home, "marigold").dir;
      await b.invoke("add_project", { path: cwd });
      await new_task(b, cwd, "tidy the parser");
    },
  });
  const apps = await backend.invoke<{ name: string; kind: string }[]>("list_open_apps");
  expect(apps.map((a) => [a.name, a.kind])).toEqual([["Folders", "files"]]);
  const { open } = await open_panel(page);
  expect(await open.getAttribute("title")).toBe("Open in Folders");
});

test("with a terminal Vim is offered but the file manager stays the default; Vim opens in the terminal, and a terminal that fails says why", async () => {
  let cwd = "";
  const { page, backend } = await h.open_real({
    ...with_vim(true),
    before: async (b) => {
      cwd = make_repo(b.home, "marigold").dir;
      await b.invoke("add_project", { path: cwd });
      await new_task(b, cwd, "tidy the parser");
    },
  });
  const apps = await backend.invoke<{ name: string; kind: string; inTerminal?: boolean }[]>("list_open_apps");
  expect(apps.map((a) => [a.name, a.kind, a.inTerminal ?? false])).toEqual([["Vim", "editor", true], ["Folders", "files", false]]);
  const { panel, open } = await open_panel(page);
  expect(await open.getAttribute("title")).toBe("Open in Folders");

  await panel.getByRole("button", { name: "Choose which app to open in" }).click();
  await page.getByRole("menuitem").filter({ hasText: "Vim" }).click();
  await expect.poll(() => open.getAttribute("title"), REAL_WAIT).toBe("Open in Vim");
  await open.click();
  await expect.poll(() => opened(backend), REAL_WAIT).toEqual([`terminal -e ${FAKE_APP} vim ${cwd}`, `vim ${cwd}`]);

  writeFileSync(join(backend.records, "terminal-fails"), "x-terminal-emulator: cannot open display :7\n");
  await open.click();
  const alert = panel.getByRole("alert");
  await expect.poll(() => alert.innerText(), REAL_WAIT).toContain("cannot open display :7");
  expect(await open.getAttribute("title")).toBe("x-terminal-emulator: cannot open display :7");
});
