// The settings page's Spaces, Integrations and About tabs against the fake
// back end.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { fake, start, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

const projects = [
  { path: "/home/dev/web", name: "web", space: "work", lastSelected: "2025-01-03T00:00:00.000Z" },
  { path: "/home/dev/api", name: "api", space: null, lastSelected: "2025-01-02T00:00:00.000Z" },
  { path: "/home/dev/docs", name: "docs", space: "home", lastSelected: "2025-01-01T00:00:00.000Z" },
];

// A page still booting has no shortcuts yet and drops the key: pressed until
// Settings shows (a press with Settings open changes nothing).
const open_tab = async (page: Page, name: string) => {
  const tabs = page.getByRole("tablist", { name: "Settings" });
  await expect
    .poll(
      async () => {
        if ((await tabs.count()) === 0) await page.keyboard.press("Control+Comma");
        return tabs.count();
      },
      { timeout: 30_000 },
    )
    .toBe(1);
  await tabs.getByRole("tab", { name }).click();
};
const row_of = (page: Page, name: string) => page.locator(".reorder-row", { has: page.getByRole("button", { name: `Reorder ${name}`, exact: true }) });
const stored_spaces = (page: Page) => page.evaluate(() => JSON.parse(localStorage.getItem("qel.spaces") ?? "null") as unknown);
const row_names = (page: Page, list: number) =>
  page
    .locator(".reorder-list")
    .nth(list)
    .locator(".reorder-row .settings-row-label")
    .allInnerTexts();

test("spaces are created, renamed, reordered and removed; a blank or unchanged name sends nothing", async () => {
  const page = await h.open({ projects }, { storage: { "qel.spaces": JSON.stringify(["work", "home"]) } });
  await open_tab(page, "Spaces");
  await expect.poll(() => row_names(page, 0)).toEqual(["work", "home"]);

  await page.getByRole("button", { name: "Rename work" }).click();
  const field = page.getByPlaceholder("Space name");
  expect(await field.evaluate((el) => el === document.activeElement)).toBe(true);
  await field.fill("  work ");
  await page.getByRole("button", { name: "Save" }).click();
  await field.waitFor({ state: "detached" });
  expect(await fake(page, "calls_of", "retag_space")).toEqual([]);
  await page.getByRole("button", { name: "Rename work" }).click();
  await field.fill("jobs");
  await field.press("Enter");
  await expect.poll(() => row_names(page, 0)).toEqual(["jobs", "home"]);
  expect(await fake(page, "calls_of", "retag_space")).toEqual([{ from: "work", to: "jobs" }]);
  expect(await stored_spaces(page)).toEqual(["jobs", "home"]);

  // Escape leaves the field, not the page
  await page.getByRole("button", { name: "New space" }).click();
  await field.fill("play");
  await field.press("Escape");
  await field.waitFor({ state: "detached" });
  expect(await page.getByRole("tablist", { name: "Settings" }).count()).toBe(1);
  await page.getByRole("button", { name: "New space" }).click();
  await field.fill("  play ");
  await field.press("Enter");
  await expect.poll(() => row_names(page, 0)).toEqual(["jobs", "home", "play"]);

  await page.getByRole("button", { name: "Reorder play" }).press("ArrowUp");
  await expect.poll(() => stored_spaces(page)).toEqual(["jobs", "play", "home"]);
  await page.getByRole("button", { name: "Reorder jobs" }).press("ArrowUp");
  expect(await stored_spaces(page)).toEqual(["jobs", "play", "home"]);

  await page.getByRole("button", { name: "Remove home" }).click();
  expect(await page.getByRole("button", { name: "Rename home" }).count()).toBe(0);
  await page.getByRole("button", { name: "Keep home" }).click();
  expect((await fake<unknown[]>(page, "calls_of", "retag_space")).length).toBe(1);
  await page.getByRole("button", { name: "Remove home" }).click();
  await page.getByRole("button", { name: "Remove home" }).filter({ hasText: "Confirm" }).click();
  await expect.poll(() => row_names(page, 0)).toEqual(["jobs", "play"]);
  expect((await fake<unknown[]>(page, "calls_of", "retag_space")).at(-1)).toEqual({ from: "home", to: null });
});

test("projects are filed into a space, moved by drag and by arrow, and removed after a confirmation", async () => {
  const page = await h.open({ projects }, { storage: { "qel.spaces": JSON.stringify(["work", "home"]) } });
  await open_tab(page, "Spaces");
  await page.getByText("Drag to reorder. The composer and the sidebar filter list projects in this order.").waitFor();
  await expect.poll(() => row_names(page, 1)).toEqual(["web", "api", "docs"]);
  // the path without its leading "/"; the whole path is its tooltip
  const path = row_of(page, "api").locator(".project-path");
  expect(await path.innerText()).toBe("home/dev/api");
  expect(await path.getAttribute("title")).toBe("/home/dev/api");

  // each menu item: its name, whether it is checked, and whether a check mark is drawn
  const items = () =>
    page.getByRole("menuitemradio").evaluateAll((els) =>
      els.map((el) => {
        const mark = el.querySelector("svg");
        return [el.textContent, el.getAttribute("aria-checked"), mark !== null && mark.getBoundingClientRect().width > 0];
      }),
    );
  await page.getByRole("button", { name: "Space of api" }).click();
  await expect.poll(items).toEqual([["No space", "true", true], ["work", "false", false], ["home", "false", false]]);
  await page.getByRole("menuitemradio", { name: "home" }).click();
  await expect.poll(() => fake(page, "calls_of", "set_project_space")).toEqual([{ path: "/home/dev/api", space: "home" }]);
  await expect.poll(async () => (await page.getByRole("button", { name: "Space of api" }).innerText()).trim()).toBe("home");
  await page.getByRole("button", { name: "Space of api" }).click();
  await expect.poll(items).toEqual([["No space", "false", false], ["work", "false", false], ["home", "true", true]]);
  await page.keyboard.press("Escape");
  await expect.poll(() => page.getByRole("menu").count()).toBe(0);

  // dragged by its grip past both rows below it
  const grip = page.getByRole("button", { name: "Reorder web" });
  const from = (await grip.boundingBox())!;
  const last = (await row_of(page, "docs").boundingBox())!;
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await page.mouse.down();
  for (let k = 1; k <= 10; k++) await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2 + ((last.y + last.height - from.y) * k) / 10);
  await page.mouse.up();
  await expect.poll(() => fake(page, "calls_of", "move_project")).toEqual([{ path: "/home/dev/web", delta: 2 }]);
  await expect.poll(() => row_names(page, 1)).toEqual(["api", "docs", "web"]);

  await page.getByRole("button", { name: "Reorder api" }).press("ArrowDown");
  await expect.poll(() => fake<unknown[]>(page, "calls_of", "move_project").then((c) => c.at(-1))).toEqual({ path: "/home/dev/api", delta: 1 });
  await expect.poll(() => row_names(page, 1)).toEqual(["docs", "api", "web"]);

  await page.getByRole("button", { name: "Remove docs" }).click();
  expect(await fake(page, "calls_of", "remove_project")).toEqual([]);
  await page.getByRole("button", { name: "Remove docs" }).filter({ hasText: "Confirm" }).click();
  await expect.poll(() => fake(page, "calls_of", "remove_project")).toEqual([{ path: "/home/dev/docs" }]);
  await expect.poll(() => row_names(page, 1)).toEqual(["api", "web"]);
});

test("with no space yet the sidebar's switcher opens the Spaces tab naming a new one", async () => {
  const page = await h.open();
  await page.locator(".space-switcher").click();
  await page.getByRole("tab", { name: "Spaces", selected: true }).waitFor();
  const field = page.getByPlaceholder("Space name");
  await expect.poll(() => field.evaluate((el) => el === document.activeElement)).toBe(true);
  expect(await page.getByRole("button", { name: "Create" }).isDisabled()).toBe(true);
  // closing forgets the naming: the page opens again on Appearance without the field
  await field.press("Escape");
  await page.keyboard.press("Escape");
  await expect.poll(() => page.getByRole("tablist", { name: "Settings" }).count()).toBe(0);
  await page.keyboard.press("Control+Comma");
  await page.getByRole("tab", { name: "Appearance", selected: true }).waitFor();
  await page.getByRole("tab", { name: "Spaces" }).click();
  await page.getByText("No spaces yet.").waitFor();
  expect(await field.count()).toBe(0);
});

const apps = [
  { kind: "editor", name: "Code", path: "/usr/share/applications/code.desktop", icon: null },
  { kind: "files", name: "Files", path: "/usr/share/applications/org.gnome.Nautilus.desktop", icon: null },
  { kind: "terminal", name: "Console", path: "/usr/share/applications/org.gnome.Console.desktop", icon: null },
];

test("Open files with: the file manager until an editor is chosen, which is stored; with no editor the row is off", async () => {
  const page = await h.open({ answers: { list_open_apps: apps } });
  await open_tab(page, "Integrations");
  await page.getByText("Where a filename in the chat opens. Markdown opens in the panel instead, and the file manager selects a file rather than opening it.").waitFor();
  const button = page.getByRole("button", { name: "Open files with" });
  await expect.poll(async () => (await button.innerText()).trim()).toBe("Files");
  await button.click();
  expect(await page.getByRole("menuitemcheckbox").allInnerTexts()).toEqual(["Code", "Files"]);
  expect(await page.getByRole("menuitemcheckbox", { name: "Files" }).getAttribute("aria-checked")).toBe("true");
  await page.getByRole("menuitemcheckbox", { name: "Code" }).click();
  await expect.poll(async () => (await button.innerText()).trim()).toBe("Code");
  expect(await page.evaluate(() => localStorage.getItem("qel.openFileWith"))).toBe(JSON.stringify("/usr/share/applications/code.desktop"));

  const bare = await h.open({ answers: { list_open_apps: apps.filter((a) => a.kind !== "editor") } });
  await open_tab(bare, "Integrations");
  await bare.getByText("No editor Tolk knows about is installed, so filenames open in the file manager.").waitFor();
  expect(await bare.getByRole("button", { name: "Open files with" }).isDisabled()).toBe(true);
});

test("Browser: the engine's size; a downloaded Chromium is removed after a confirmation, and a failed removal shows in place of the size", async () => {
  const system = await h.open();
  await open_tab(system, "Integrations");
  const engine = system.locator(".settings-row", { hasText: "Browser" });
  await engine.getByText("WebKitGTK 2.50.6, 161 MB on disk.").waitFor();
  // the system's engine is nothing Tolk downloaded: no removal offered
  expect(await engine.getByRole("button", { name: "Remove" }).count()).toBe(0);

  const page = await h.open({ answers: { chromium_status: { state: "ready", version: "151.3.24", sizeBytes: 161_000_000, engine: "Chromium" } } });
  await open_tab(page, "Integrations");
  const row = page.locator(".settings-row", { hasText: "Browser" });
  await row.getByText("Chromium 151.3.24, 161 MB on disk.").waitFor();
  await row.getByRole("button", { name: "Remove" }).click();
  await row.getByRole("button", { name: "Cancel" }).click();
  expect(await row.getByText("downloaded again").count()).toBe(0);
  await row.getByText("Chromium 151.3.24, 161 MB on disk.").waitFor();
  expect(await fake(page, "calls_of", "chromium_remove")).toEqual([]);

  await fake(page, "fail", "chromium_remove", "cannot remove ~/.tolk/cef: Permission denied");
  await row.getByRole("button", { name: "Remove" }).click();
  await row.getByRole("button", { name: "Remove" }).click();
  await row.locator(".error").getByText("cannot remove ~/.tolk/cef: Permission denied").waitFor();
  await row.getByRole("button", { name: "Remove" }).click();
  await row.getByRole("button", { name: "Remove" }).click();
  await expect.poll(() => fake<unknown[]>(page, "calls_of", "chromium_remove").then((c) => c.length)).toBe(2);
});

test("Browser: a missing engine downloads with its progress, and a failed download is retried", async () => {
  const page = await h.open();
  await open_tab(page, "Integrations");
  const row = page.locator(".settings-row", { hasText: "Browser" });
  await row.getByText("WebKitGTK 2.50.6, 161 MB on disk.").waitFor();
  await fake(page, "emit", "chromium_status", { state: "absent" });
  await row.getByText("Chromium isn't downloaded, so the browser is off.").waitFor();
  await row.getByRole("button", { name: "Download" }).click();
  await expect.poll(() => fake(page, "calls_of", "chromium_download")).toEqual([{}]);
  await fake(page, "emit", "chromium_status", { state: "downloading", received: 50, total: 199 });
  await row.getByText("Downloading Chromium for the browser… 25%").waitFor();
  expect(await row.locator(".settings-row-control").innerText()).toBe("25%");
  await fake(page, "emit", "chromium_status", { state: "extracting" });
  await row.getByLabel("Unpacking").waitFor();
  await fake(page, "emit", "chromium_status", { state: "failed", message: "download failed with status 404 Not Found" });
  await row.getByText("Chromium could not be downloaded: download failed with status 404 Not Found").waitFor();
  await row.getByRole("button", { name: "Retry" }).click();
  await expect.poll(() => fake<unknown[]>(page, "calls_of", "chromium_download").then((c) => c.length)).toBe(2);
});

test("a model's languages link to its page on the model hub; About opens the project's pages; a missing agent offers its guide", async () => {
  const model = { id: "small", name: "Small", description: "Fast enough.", repo: "acme/whisper-small", sizeBytes: 466_000_000, languages: "99 languages", speed: 80, accuracy: 60 };
  const page = await h.open({
    answers: {
      transcription_status: { models: [model], installed: [], selectedModel: null, recommended: "small", devices: [], selectedDevice: null, muteWhileRecording: true, ready: false },
      agent_accounts: [{ harness: "codex", label: "Codex", installed: false, accounts: [], providers: [], providerFreeform: false, error: null }],
      agent_availability: [{ harness: "codex", available: false, label: "Codex", reason: "codex was not found on PATH.", installCommand: "npm i -g @openai/codex", docsUrl: "https://example.com/codex" }],
    },
  });
  await open_tab(page, "Transcription");
  await page.getByRole("link", { name: "99 languages" }).click();
  await expect.poll(() => fake(page, "calls_of", "shell:open_url")).toEqual([{ url: "https://huggingface.co/acme/whisper-small" }]);
  expect(await page.getByText("99 languages · 466 MB").count()).toBe(1);
  expect(await page.getByRole("meter", { name: "Speed" }).getAttribute("aria-valuenow")).toBe("80");
  expect(await page.locator(".model-meter").evaluateAll((els) => els.map((e) => e.getAttribute("title")))).toEqual(["Speed 80 of 100", "Accuracy 60 of 100"]);

  await page.getByRole("tablist", { name: "Settings" }).getByRole("tab", { name: "About" }).click();
  await page.getByRole("heading", { name: "Support" }).waitFor();
  await page.getByRole("heading", { name: "Feedback" }).waitFor();
  await page.getByRole("button", { name: "Report an issue" }).click();
  await expect.poll(() => fake<{ url: string }[]>(page, "calls_of", "shell:open_url").then((c) => c.at(-1)?.url)).toMatch(/\/issues\/new$/);

  await page.getByRole("tablist", { name: "Settings" }).getByRole("tab", { name: "Accounts" }).click();
  // a page with no session says so in its own words, not in the reason written for a session starting
  await page.locator(".account-block").getByText("Codex isn't installed.").waitFor();
  await page.getByRole("button", { name: "Copy install" }).waitFor();
  await page.getByRole("button", { name: "Guide" }).click();
  await expect.poll(() => fake<{ url: string }[]>(page, "calls_of", "shell:open_url").then((c) => c.at(-1)?.url)).toBe("https://example.com/codex");
});

test("Share basic analytics: off, disabled and saying why while the run locks it or the build names no service", async () => {
  const ON = "Counts launches, which features get used, and where errors happen, under a random id. Your prompts, code and conversations are never collected.";
  const cases = [
    { view: { analyticsEnabled: true, analyticsLocked: false, analyticsAvailable: true }, checked: "true", disabled: false, text: ON },
    { view: { analyticsEnabled: true, analyticsLocked: false, analyticsAvailable: false }, checked: "false", disabled: true, text: "Unavailable in this build: it names no analytics service, so nothing is sent." },
    { view: { analyticsEnabled: false, analyticsLocked: true, analyticsAvailable: false }, checked: "false", disabled: true, text: "Turned off for this run by TOLK_NO_ANALYTICS." },
  ];
  for (const c of cases) {
    const page = await h.open({ answers: { get_settings: c.view } });
    await open_tab(page, "About");
    const row = page.locator(".settings-row", { hasText: "Share basic analytics" });
    await row.getByText(c.text).waitFor();
    const toggle = row.getByRole("switch", { name: "Share basic analytics" });
    expect([await toggle.getAttribute("aria-checked"), await toggle.isDisabled()], c.text).toEqual([c.checked, c.disabled]);
  }
});

test("a failed install in the About tab says what the sidebar's widget says", async () => {
  const page = await h.open({ serves: ["check_update", "install_update"] });
  await fake(page, "emit", "update_status", { state: "ready", version: "2.0.0", notes: null });
  await open_tab(page, "About");
  const restart = page.getByRole("button", { name: /Restart to update/ });
  for (const [error, text] of [
    [{ stage: "install", message: "disk full" }, "Couldn't install the update."],
    [{ stage: "relaunch", message: "open failed" }, "Update installed. Quit and open Tolk again."],
  ] as const) {
    await fake(page, "fail", "install_update", error);
    await restart.click();
    await page.locator(".settings-cover").getByText(text).waitFor();
  }
});

test("a Tolk a package installed says how it is updated, in the menu's dialog and the About tab, and offers no check", async () => {
  const page = await h.open({ serves: ["check_update", "install_update"] });
  const said = "this Tolk was installed by the Debian package tolk: it is updated with a newer package, not from here";
  const text = "This Tolk was installed by the Debian package tolk: it is updated with a newer package, not from here.";
  await fake(page, "fail", "check_update", { package: "tolk", message: said });
  await fake(page, "emit", "check_update_requested", null);
  const dialog = page.getByRole("dialog", { name: "Check for Updates" });
  const words = dialog.getByText(text, { exact: true });
  await words.waitFor();
  expect(await words.evaluate((e) => e.classList.contains("error"))).toBe(false);
  expect(await page.getByText("Couldn't check", { exact: false }).count()).toBe(0);
  await dialog.getByRole("button", { name: "OK" }).click();
  await expect.poll(() => dialog.count()).toBe(0);

  await open_tab(page, "About");
  const row = page.locator(".settings-row", { hasText: "Updates" });
  await row.getByText(text, { exact: true }).waitFor();
  expect(await row.locator(".error").count()).toBe(0);
  expect(await row.getByRole("button", { name: "Check for updates" }).isDisabled()).toBe(true);
});

test("Transcription: a model this build cannot run or download says so instead of offering it; one put in place by hand is chosen", async () => {
  const base = { description: "A model.", repo: "acme/m", sizeBytes: 200_000_000, languages: "English", speed: 80, accuracy: 80 };
  const models = [
    { ...base, id: "canary", name: "Canary", unavailable: { kind: "notSupported", reason: "the engine has no loader for it" } },
    { ...base, id: "parakeet", name: "Parakeet", unavailable: { kind: "notDownloadable", reason: "nothing is pinned" } },
    { ...base, id: "whisper", name: "Whisper", unavailable: { kind: "notDownloadable", reason: "nothing is pinned" } },
    { ...base, id: "small", name: "Small", unavailable: null },
  ];
  const page = await h.open({
    answers: {
      transcription_status: { models, installed: ["canary", "whisper"], selectedModel: null, recommended: "parakeet", devices: [], selectedDevice: null, muteWhileRecording: true, ready: false },
    },
  });
  await open_tab(page, "Transcription");
  const card = (name: string) => page.getByRole("radio", { name, exact: true });
  await card("Parakeet").getByText("Not downloadable in this build").waitFor();
  expect(await card("Parakeet").innerText()).toContain("Nothing is pinned.");
  expect(await card("Parakeet").getByText("Recommended").count()).toBe(0);
  // installed by hand but without a loader: deletable, never chosen
  expect(await card("Canary").innerText()).toContain("The engine has no loader for it.");
  await card("Canary").click({ force: true });
  // installed by hand and runnable: chosen like any installed model
  expect(await card("Whisper").innerText()).not.toContain("Nothing is pinned.");
  await card("Whisper").click();
  await expect.poll(() => fake(page, "calls_of", "select_transcription_model")).toEqual([{ modelId: "whisper" }]);
  expect(await page.getByRole("button", { name: /^(Download|Delete) / }).evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")))).toEqual([
    "Delete Canary",
    "Delete Whisper",
    "Download Small",
  ]);
}, 40_000); // five cards and a selection round trip: near the default under a loaded machine

test("Transcription: a download that fails says why on its card and offers it again; a refused delete says why too", async () => {
  const base = { description: "A model.", repo: "acme/m", sizeBytes: 700_000_000, languages: "English", speed: 80, accuracy: 80, unavailable: null };
  const models = [
    { ...base, id: "large", name: "Large" },
    { ...base, id: "small", name: "Small" },
  ];
  const page = await h.open({
    answers: {
      transcription_status: { models, installed: ["small"], selectedModel: "small", recommended: "large", devices: [], selectedDevice: null, muteWhileRecording: true, ready: true },
    },
  });
  await open_tab(page, "Transcription");
  const card = (name: string) => page.getByRole("radio", { name, exact: true });
  await card("Large").getByRole("button", { name: "Download Large" }).click();
  await fake(page, "emit", "transcription_download_progress", { modelId: "large", received: 700_000_000, total: 700_000_000, error: "checksum mismatch: the file is not the model", cancelled: false });
  await card("Large").getByRole("alert").getByText("Download failed: checksum mismatch: the file is not the model").waitFor();
  await card("Large").getByRole("button", { name: "Download Large" }).waitFor();
  // a new try clears the old text
  await card("Large").getByRole("button", { name: "Download Large" }).click();
  await expect.poll(() => card("Large").getByRole("alert").count()).toBe(0);

  await fake(page, "fail", "delete_transcription_model", "the model file is busy");
  await card("Small").getByRole("button", { name: "Delete Small" }).click();
  await page.getByRole("button", { name: "Confirm" }).click();
  await card("Small").getByRole("alert").getByText("Could not delete it: the model file is busy").waitFor();
});

test("Transcription: a model under a megabyte reads its size in KB; a sound server out of reach is named as the cause of no microphone", async () => {
  const tiny = { id: "tiny", name: "Tiny", description: "A test model.", repo: "acme/tiny", sizeBytes: 300_000, languages: "English", speed: 90, accuracy: 20 };
  const base = { models: [tiny], installed: [], selectedModel: null, recommended: "tiny", devices: [], selectedDevice: null, muteWhileRecording: true, ready: false };
  const page = await h.open({ answers: { transcription_status: { ...base, devicesError: "could not enumerate input devices: could not reach the sound server: Connection refused" } } });
  await open_tab(page, "Transcription");
  await page.getByText("English · 300 KB").waitFor();
  const microphone = page.locator(".settings-row", { hasText: "Microphone" }).first();
  await microphone.getByText("Could not enumerate input devices: could not reach the sound server: Connection refused.").waitFor();
  expect(await page.getByText("No microphone was found.").count()).toBe(0);
  // with the server reached and no device on it, the list is simply empty
  await fake(page, "answer", "transcription_status", base);
  const tabs = page.getByRole("tablist", { name: "Settings" });
  await tabs.getByRole("tab", { name: "About" }).click();
  await tabs.getByRole("tab", { name: "Transcription" }).click();
  await page.getByText("No microphone was found.").waitFor();
});
