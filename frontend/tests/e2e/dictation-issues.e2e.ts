import { afterAll, beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { draft, fake, start, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

const field = (page: Page) => page.getByRole("textbox");

const linear_issue = (n: number, title: string, kind = "unstarted") => ({
  tracker: "linear",
  id: `id-${n}`,
  identifier: `TLK-${n}`,
  title,
  url: `https://linear.app/acme/issue/TLK-${n}`,
  state: { id: kind, name: kind, kind, color: "" },
  priority: "medium",
  assignee: null,
  author: null,
  labels: [],
  team: "TLK",
  project: null,
  createdAt: "2025-01-01T00:00:00.000Z",
  updatedAt: "2025-01-01T00:00:00.000Z",
  pullRequests: [],
});

test("# lists the tracker's issues and picking one inserts its tag", async () => {
  const page = await h.open({ trackers: { linear: true }, issues: [linear_issue(7, "Crash on start"), linear_issue(8, "Slow search")] });
  await expect.poll(() => field(page).getAttribute("aria-label")).toContain("#issues.");
  await field(page).click();
  await page.keyboard.type("fix #slo");
  const menu = page.getByRole("listbox", { name: "Issues" });
  await expect.poll(() => menu.getByRole("option").allInnerTexts()).toEqual([expect.stringContaining("Slow search")]);
  // the typed text goes to the tracker once the typing pauses (later on a loaded machine)
  await expect
    .poll(async () => (await fake<Record<string, unknown>[]>(page, "calls_of", "list_issues")).at(-1))
    .toEqual({
      query: { tracker: "linear", text: "slo", scope: "assigned", teamId: null, projectId: null, label: null, settled: false },
      limit: 100,
    });
  await page.keyboard.press("Enter");
  await field(page).locator(".chip").first().waitFor();
  await page.keyboard.press("Enter");
  await expect.poll(async () => (await fake<Record<string, unknown>[]>(page, "calls_of", "send_msg")).map((c) => c.prompt)).toEqual(["fix #TLK-8 Slow search"]);
});

test("a picked issue shows its title once, in its chip, while the field has focus and after", async () => {
  const page = await h.open({ trackers: { linear: true }, issues: [linear_issue(8, "Slow search")] });
  await expect.poll(() => field(page).getAttribute("aria-label")).toContain("#issues.");
  await field(page).click();
  await page.keyboard.type("fix #slo");
  await page.getByRole("listbox", { name: "Issues" }).getByRole("option", { name: /Slow search/ }).waitFor();
  await page.keyboard.press("Enter");
  const chip = field(page).locator(".chip");
  await chip.first().waitFor();
  // the chip stands for the key and the title: no second copy of the title beside it
  expect(await draft(page)).toBe("fix #Slow search ");
  expect(await chip.allInnerTexts()).toEqual(["#Slow search"]);
  await page.keyboard.type("now");
  await expect.poll(() => draft(page)).toBe("fix #Slow search now");
  await page.locator(".header-title").click();
  await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("role"))).not.toBe("textbox");
  expect(await draft(page)).toBe("fix #Slow search now");
  // the key written without its title is drawn as the key
  await field(page).click();
  await page.keyboard.press("End");
  await page.keyboard.type(" after #TLK-8 ok");
  await expect.poll(() => chip.allInnerTexts()).toEqual(["#Slow search", "#TLK-8"]);
  await field(page).press("Enter");
  await expect.poll(async () => (await fake<Record<string, unknown>[]>(page, "calls_of", "send_msg")).map((c) => c.prompt)).toEqual(["fix #TLK-8 Slow search now after #TLK-8 ok"]);
});

test("# with no tracker connected opens no menu", async () => {
  const page = await h.open();
  await field(page).click();
  await expect.poll(async () => (await fake<unknown[]>(page, "calls_of", "get_integrations")).length).toBeGreaterThan(0);
  await page.keyboard.type("see #12");
  expect(await page.getByRole("listbox", { name: "Issues" }).count()).toBe(0);
  expect(await fake(page, "calls_of", "list_issues")).toEqual([]);
});

test("dictation: start, level, stop appends the transcript", async () => {
  const page = await h.open();
  const sounds: string[] = [];
  page.on("response", (r) => {
    const path = new URL(r.url()).pathname;
    // the notice sounds load at start too, whenever the page gets to them
    if (path.startsWith("/dictation-") && path.endsWith(".wav")) sounds.push(`${path} ${r.status()} ${r.headers()["content-type"]}`);
  });
  await field(page).click();
  await page.keyboard.type("note:");
  await page.getByRole("button", { name: "Dictate" }).click();
  const meter = page.getByRole("meter", { name: "Microphone level" });
  await expect.poll(async () => Number(await meter.getAttribute("aria-valuenow"))).toBeGreaterThan(0.5);
  await page.getByRole("button", { name: "Stop and transcribe" }).click();
  await expect.poll(() => draft(page)).toBe("note: dictated words");
  expect((await fake<unknown[]>(page, "calls_of", "stop_transcription")).length).toBe(1);
  await expect.poll(() => sounds).toEqual(["/dictation-start.wav 200 audio/wav", "/dictation-stop.wav 200 audio/wav"]);
  await page.getByRole("button", { name: "Dictate" }).waitFor();
});

test("a failed transcription is offered again, and the retry removes the offer", async () => {
  const page = await h.open();
  await fake(page, "answer", "stop_transcription", { kind: "failed", value: { message: "engine crashed", audioPath: "/tmp/rec-1.wav" } });
  await page.getByRole("button", { name: "Dictate" }).click();
  await page.getByRole("button", { name: "Stop and transcribe" }).click();
  await page.getByRole("alert").getByText("Transcription failed: engine crashed").waitFor();
  await page.getByRole("button", { name: "Transcribe the recording again" }).click();
  await expect.poll(() => draft(page)).toBe("dictated words");
  expect(await fake(page, "calls_of", "retry_transcription")).toEqual([{ path: "/tmp/rec-1.wav" }]);
  expect(await page.getByRole("button", { name: "Transcribe the recording again" }).count()).toBe(0);
});

test("Escape while recording discards the recording", async () => {
  const page = await h.open();
  await page.getByRole("button", { name: "Dictate" }).click();
  await page.getByRole("button", { name: "Discard recording" }).waitFor();
  await page.keyboard.press("Escape");
  await page.getByRole("button", { name: "Dictate" }).waitFor();
  expect((await fake<unknown[]>(page, "calls_of", "cancel_transcription")).length).toBe(1);
  expect((await fake<unknown[]>(page, "calls_of", "stop_transcription")).length).toBe(0);
});
