import { afterAll, beforeAll, expect, test } from "vitest";
import { start, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

const root_state = (page: import("playwright-core").Page) =>
  page.evaluate(() => ({
    theme: document.documentElement.dataset.theme,
    mode: document.documentElement.dataset.mode,
    dark: document.documentElement.classList.contains("dark"),
  }));

test("a dark-only theme paints dark over a stored light mode; cycling reaches a light theme", async () => {
  const page = await h.open({}, { storage: { "qel.theme": "cobalt2", "qel.mode": "light" } });
  await page.getByRole("textbox").waitFor();
  expect(await root_state(page)).toEqual({ theme: "cobalt2", mode: "dark", dark: true });
  await page.keyboard.press("Control+Alt+t");
  expect(await root_state(page)).toEqual({ theme: "one-dark-pro", mode: "dark", dark: true });
  await page.keyboard.press("Control+Alt+t");
  expect(await root_state(page)).toEqual({ theme: "gruvbox", mode: "light", dark: false });
  expect(await page.evaluate(() => [localStorage.getItem("qel.theme"), localStorage.getItem("qel.mode")])).toEqual(["gruvbox", "light"]);
});

test("an unknown stored theme becomes default once the page runs; system mode follows the system", async () => {
  const page = await h.open({}, { storage: { "qel.theme": "nope", "qel.mode": "system" } });
  await page.emulateMedia({ colorScheme: "dark" });
  await page.reload();
  await page.getByRole("textbox").waitFor();
  expect(await root_state(page)).toEqual({ theme: "default", mode: "dark", dark: true });
  expect(await page.evaluate(() => localStorage.getItem("qel.theme"))).toBe("default");
  await page.emulateMedia({ colorScheme: "light" });
  await expect.poll(() => root_state(page)).toEqual({ theme: "default", mode: "light", dark: false });
});

test("each theme swatch shows its own colours in the mode it would take; the active one is marked", async () => {
  const page = await h.open({}, { storage: { "qel.theme": "gruvbox", "qel.mode": "light" } });
  await page.getByRole("textbox").waitFor();
  await page.keyboard.press("Control+Comma");
  const swatches = page.getByRole("radiogroup", { name: "Theme" }).getByRole("radio");
  await swatches.first().waitFor();
  const seen = await swatches.evaluateAll((els) =>
    els.map((e) => ({ mode: e.getAttribute("data-mode"), card: getComputedStyle(e).getPropertyValue("--surface-card").trim(), checked: e.getAttribute("aria-checked") })),
  );
  // default, catppuccin, cobalt2, one-dark-pro, gruvbox
  expect(seen.map((s) => s.mode)).toEqual(["light", "light", "dark", "dark", "light"]);
  expect(seen.map((s) => s.card).slice(2)).toEqual(["#1f4662", "#323842", "#f9f5d7"]);
  expect(seen.map((s) => s.checked)).toEqual(["false", "false", "false", "false", "true"]);
  expect(await swatches.nth(4).evaluate((e) => getComputedStyle(e).outlineStyle)).toBe("solid");
});
