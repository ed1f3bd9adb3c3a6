import { afterAll, beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { fake, start, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

const model = (page: Page) => page.getByRole("button", { name: "Model" });
const focused_name = (page: Page) => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent ?? "");
const sends = (page: Page) => fake<Record<string, unknown>[]>(page, "calls_of", "send_msg");

test("Shift+Tab outside the composer moves focus back; in the composer it steps the model", async () => {
  const page = await h.open();
  await expect.poll(() => model(page).innerText()).toMatch(/Opus 5\.5/);
  await page.getByRole("button", { name: "Issues", exact: true }).focus();
  await page.keyboard.press("Shift+Tab");
  expect(await focused_name(page)).toMatch(/^New Task/); // its shortcut hint follows
  expect(await model(page).innerText()).toMatch(/Opus 5\.5/);
  await page.getByRole("textbox").click();
  await page.keyboard.press("Shift+Tab");
  await expect.poll(() => model(page).innerText()).toMatch(/Fable 5\.1/);
});

test("in the issues view the composer's chords do nothing: Ctrl+Shift+F searches issues, fast mode and the agent stay", async () => {
  const page = await h.open({ trackers: { linear: true } });
  await expect.poll(() => model(page).innerText()).toMatch(/Opus 5\.5/);
  await page.keyboard.press("Control+i");
  await page.locator("#issues-search").waitFor();
  await page.getByRole("button", { name: "Issues", exact: true }).focus();
  await page.keyboard.press("Control+Shift+f");
  await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe("issues-search");
  await page.keyboard.press("Control+Shift+a");
  await page.keyboard.press("Control+Shift+t");
  await page.getByRole("button", { name: "New Task", exact: true }).click();
  await page.getByRole("textbox").click();
  await page.keyboard.type("plain");
  await page.keyboard.press("Enter");
  await expect.poll(() => sends(page).then((c) => c.length)).toBe(1);
  expect((await sends(page))[0]).toMatchObject({ harness: "claude_code", model: "opus", fast: false });
});

test("with the sidebar collapsed the session steps still select, previous stops at the first row, and search expands the sidebar", async () => {
  const page = await h.open({
    sessions: [
      { item: { sessionId: "c-1", title: "One", modified: "2025-01-03T00:00:00.000Z" } },
      { item: { sessionId: "c-2", title: "Two", modified: "2025-01-02T00:00:00.000Z" } },
    ],
  });
  await page.getByRole("button", { name: "One", exact: true }).waitFor();
  const title = () => page.locator(".header-title").innerText();
  await page.keyboard.press("Control+b");
  await page.getByRole("navigation", { name: "Sessions" }).waitFor({ state: "detached" });
  await page.keyboard.press("Control+Shift+ArrowDown");
  await expect.poll(title).toBe("One");
  await page.keyboard.press("Control+Shift+ArrowUp");
  await page.keyboard.press("Control+Shift+ArrowDown");
  await expect.poll(title).toBe("Two");
  await page.keyboard.press("Control+Shift+ArrowDown");
  await expect.poll(title).toBe("One");
  await page.keyboard.press("Control+f");
  await page.getByRole("textbox", { name: "Search tasks" }).waitFor();
  await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Search tasks");
});

test("with an agent notice shown Enter sends nothing", async () => {
  const page = await h.open({
    answers: {
      agent_availability: [
        { harness: "claude_code", available: false, label: "Claude Code", reason: "Claude Code isn't installed.", installCommand: null, docsUrl: null, loginCommand: null, loginHint: null },
      ],
    },
  });
  await page.getByRole("note", { name: "Agent notice" }).waitFor();
  await page.getByRole("textbox").click();
  await page.keyboard.type("hello");
  await page.keyboard.press("Enter");
  await page.getByRole("textbox").getByText("hello").waitFor();
  expect(await sends(page)).toEqual([]);
});

test("a tooltip follows its control: the Stop button's goes when the turn ends", async () => {
  const page = await h.open({ sessions: [{ item: { sessionId: "t-1", title: "Running", status: "in_progress" } }] });
  await page.getByRole("button", { name: "Running" }).click();
  await page.getByRole("button", { name: "Stop" }).hover();
  const tip = page.locator(".page-tooltip");
  await expect.poll(() => tip.getAttribute("data-text")).toBe("Stop");
  expect(await tip.isVisible()).toBe(true);
  await fake(page, "agent_event", "t-1", { type: "turn_completed", status: "success", stopReason: null, finalText: null, usage: null, durationMs: 1, head: null, authFailed: false });
  await fake(page, "set_status", "t-1", "idle");
  await page.getByRole("button", { name: "Send" }).waitFor();
  await expect.poll(() => tip.getAttribute("data-text")).not.toBe("Stop");
});

test("the crew toggle acts only in the chat view, with the issues view closed", async () => {
  const page = await h.open(
    {
      sessions: [
        { item: { sessionId: "k-lead", title: "Lead" } },
        { item: { sessionId: "k-mate", title: "Mate", parentSessionId: "k-lead", hidden: true, modified: "2025-01-05T00:00:00.000Z" } },
      ],
    },
    { viewport: { width: 1400, height: 800 } },
  );
  await page.getByRole("button", { name: "Lead", exact: true }).click();
  const crew = page.getByRole("complementary", { name: "Crew" });
  await crew.waitFor();
  await page.keyboard.press("Control+3");
  await page.locator('[data-view="changes"]:not(.hidden)').waitFor();
  await page.keyboard.press("Control+Shift+c");
  await page.keyboard.press("Control+1");
  await crew.waitFor();
  await page.keyboard.press("Control+Shift+c");
  await crew.waitFor({ state: "detached" });
});

test("the quit dialog opens on Cancel, so Enter keeps the window", async () => {
  const page = await h.open();
  await page.getByRole("textbox").waitFor();
  await fake(page, "emit", "quit_requested", null);
  await page.getByRole("dialog", { name: "Quit Tolk?" }).waitFor();
  await expect.poll(() => focused_name(page)).toBe("Cancel");
  await page.keyboard.press("Enter");
  await expect.poll(() => fake<unknown[]>(page, "calls_of", "dismiss_quit").then((c) => c.length)).toBe(1);
  expect(await fake(page, "calls_of", "confirm_quit")).toEqual([]);
});

test("the new-session screen shows the product mark with the composer 13% down the window", async () => {
  const page = await h.open({}, { viewport: { width: 1200, height: 800 } });
  const mark = page.locator(".composer .product-mark");
  await mark.waitFor();
  const slot = (await page.locator(".composer").boundingBox())!;
  const header = (await page.locator(".header").boundingBox())!;
  expect(Math.abs(slot.y - header.y - header.height - 0.13 * 800)).toBeLessThan(24);
  expect((await mark.boundingBox())!.y).toBeLessThan((await page.getByRole("textbox").boundingBox())!.y);
  // the mask image is served with the page
  expect((await page.request.get(`${h.origin}/assets/tolk-logo.svg`)).status()).toBe(200);
});

// The window is drawn only once the first list is there or 200 ms have gone:
// a key pressed as soon as a journey has its page must still reach the
// shortcuts (the harness hands the page over once they listen).
test("a shortcut pressed as soon as the page is handed over acts, also while the first list is awaited, and after a reload", async () => {
  const page = await h.open({ trackers: { linear: true }, holds: ["first_session_index_items", "list_session_index_items"] });
  await page.keyboard.press("Control+i");
  await page.locator("#issues-search").waitFor();
  await page.reload();
  await page.keyboard.press("Control+Comma");
  await page.getByRole("tablist", { name: "Settings" }).waitFor();
});
