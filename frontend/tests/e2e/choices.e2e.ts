import { afterAll, beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { start, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

const fake = <T>(page: Page, fn: string, ...args: unknown[]) =>
  page.evaluate(([f, a]) => (window.__tolk_fake as unknown as Record<string, (...x: unknown[]) => unknown>)[f as string](...(a as unknown[])), [fn, args]) as Promise<T>;
const send = async (page: Page, text: string) => {
  await page.getByRole("textbox").click();
  await page.keyboard.type(text);
  await page.keyboard.press("Enter");
  return expect.poll(() => fake<Record<string, unknown>[]>(page, "calls_of", "send_msg").then((c) => c.at(-1)?.prompt)).toBe(text);
};
const last_send = (page: Page) => fake<Record<string, unknown>[]>(page, "calls_of", "send_msg").then((c) => c.at(-1)!);

test("model and effort from the picker reach send_msg; the shortlist was seeded", async () => {
  const page = await h.open();
  const trigger = page.getByRole("button", { name: "Model" });
  await expect.poll(() => trigger.innerText()).toMatch(/Opus 5\.5\s*High/);
  await trigger.click();
  const menu = page.getByRole("menu");
  // secondary models are not shortlisted at first
  expect(await menu.getByRole("menuitem").allInnerTexts()).toEqual(expect.arrayContaining([expect.stringContaining("Fable 5.1"), expect.stringContaining("Opus 5.5")]));
  expect(await menu.getByText("Sonnet 5").count()).toBe(0);
  await menu.getByRole("menuitem", { name: /Fable 5\.1/ }).hover();
  await page.getByRole("menuitem", { name: "Extra High" }).click();
  await expect.poll(() => trigger.innerText()).toMatch(/Fable 5\.1\s*Extra High/);
  await send(page, "go");
  expect(await last_send(page)).toMatchObject({ model: "fable", effort: "xhigh", harness: "claude_code", fast: false });
  expect(JSON.parse((await page.evaluate(() => localStorage.getItem("qel.starredModelsByHarness")))!)).toEqual({ claude_code: ["fable", "opus"] });
});

test("plan then Grok sends manual; Shift+Tab cycles the model", async () => {
  const page = await h.open();
  await page.getByRole("button", { name: "Permission mode" }).click();
  await page.getByRole("menuitemradio", { name: "Plan" }).click();
  await page.getByRole("button", { name: "Model" }).click();
  await page.getByRole("menuitemradio", { name: /Grok/ }).click();
  await page.keyboard.press("Escape");
  await expect.poll(() => page.getByRole("button", { name: "Permission mode" }).innerText()).toMatch(/Ask every time/);
  await send(page, "hello grok");
  expect(await last_send(page)).toMatchObject({ harness: "grok", model: "grok-4.7", permissionMode: "manual" });

  await page.getByRole("button", { name: "New task" }).click();
  await page.getByRole("button", { name: "Model" }).click();
  await page.getByRole("menuitemradio", { name: /Claude Code/ }).click();
  await page.keyboard.press("Escape");
  await expect.poll(() => page.getByRole("button", { name: "Model" }).innerText()).toMatch(/Opus 5\.5/);
  await page.getByRole("textbox").click();
  await page.keyboard.press("Shift+Tab");
  await expect.poll(() => page.getByRole("button", { name: "Model" }).innerText()).toMatch(/Fable 5\.1/);
});

test("a dirty branch switch asks, and stashing checks out", async () => {
  const page = await h.open();
  await fake(page, "answer", "list_branches", { branches: ["main", "dev"], current: "main", defaultBase: "main", dirty: 2 });
  await page.getByRole("button", { name: "Branch" }).click();
  await page.getByRole("menuitemradio", { name: "dev" }).click();
  await page.getByText("2 uncommitted files").waitFor();
  await page.getByRole("button", { name: "Stash changes" }).click();
  expect(await fake(page, "calls_of", "checkout_branch")).toEqual([{ cwd: "/home/dev/project", branch: "dev", stash: true }]);
  await expect.poll(() => page.getByRole("button", { name: "Branch" }).innerText()).toMatch(/dev/);
});

test("fx: a provider switch reloads its list and seeds its shortlist once", async () => {
  const page = await h.open();
  const trigger = page.getByRole("button", { name: "Model" });
  await trigger.click();
  await page.getByRole("menuitemradio", { name: /^fx/ }).click();
  await page.getByRole("menuitemradio", { name: "Vercel AI Gateway" }).waitFor();
  expect(await page.getByRole("menuitemradio", { name: "Vercel AI Gateway" }).getAttribute("aria-checked")).toBe("true");
  await page.getByRole("menuitemradio", { name: "Codex subscription" }).click();
  await expect.poll(() => fake(page, "calls_of", "set_fx_provider")).toEqual([{ provider: "codex" }]);
  await expect.poll(() => page.getByRole("menuitemradio", { name: "Codex subscription" }).getAttribute("aria-checked")).toBe("true");
  const stars = () => page.evaluate(() => JSON.parse(localStorage.getItem("qel.starredModelsByHarness") ?? "{}").fx);
  await expect.poll(stars).toEqual(["gateway/gpt-5.6-sol", "gateway/claude-opus-5", "codex/gpt-6-astra", "codex/gpt-5.6-sol"]);
  expect(JSON.parse((await page.evaluate(() => localStorage.getItem("qel.fxStarsSeeded")))!)).toEqual(expect.arrayContaining(["gateway", "codex"]));
});
