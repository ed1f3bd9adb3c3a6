import { afterAll, beforeAll, expect, test } from "vitest";
import type { AgentEvent, AgentEventPayload } from "../../core/events";
import { fake, start, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());


let seq = 0;
const ev = (payload: AgentEventPayload, subagent: AgentEvent["subagent"] = null): AgentEvent => ({
  id: `c-${seq}`, sessionId: "s1", harness: "claude_code", seq: seq++, ts: "2025-01-01T00:00:00.000Z", turnId: null, subagent, payload,
});
const user = (text: string, images: { path: string | null; url: string | null; mimeType: string | null }[] = []) =>
  ev({ type: "user_message", text, images, issues: [], baseline: null, queued: false, from: null, cwd: null });
const PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";

test("images as sent: three thumbnails and a more button; the viewer switches and closes", async () => {
  seq = 0;
  const images = Array.from({ length: 5 }, () => ({ path: null, url: PNG, mimeType: "image/png" }));
  const page = await h.open({ sessions: [{ item: { sessionId: "s1", title: "Pics" }, events: [user("look", images)] }] });
  await page.getByRole("button", { name: "Pics" }).click();
  const strip = page.locator(".user-bubble .image-strip");
  await expect.poll(() => strip.locator("button.thumb img").count()).toBe(3);
  await strip.getByRole("button", { name: "Show 2 more images" }).click();
  await page.getByRole("button", { name: "Show image 4" }).waitFor();
  expect(await page.locator(".viewer-strip .current").getAttribute("aria-label")).toBe("Show image 4");
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("ArrowRight");
  expect(await page.locator(".viewer-strip .current").getAttribute("aria-label")).toBe("Show image 1");
  await page.keyboard.press("Escape");
  await expect.poll(() => page.locator(".viewer").count()).toBe(0);
});

test("a subagent row, background tasks, compaction and a retry at the bottom", async () => {
  seq = 0;
  const events = [
    user("research it"),
    ev({ type: "tool_call_started", callId: "agent-1", name: "Task", toolType: "subagent_spawn", input: { description: "Look around" }, rawInput: null, title: null }),
    ev({ type: "subagent_started", agentId: "t1", label: "explorer", description: "Look around the repo", prompt: null }, { id: "agent-1", label: "explorer" }),
    ev({ type: "subagent_progress", agentId: "t1", description: "Reading files", lastTool: "Read", usage: null }, { id: "agent-1", label: "explorer" }),
  ];
  const page = await h.open({ sessions: [{ item: { sessionId: "s1", title: "Work", status: "in_progress" }, events }] });
  await page.getByRole("button", { name: "Work" }).click();
  await page.locator('.subagent-row[data-run="agent-1"]').getByText("Reading files").waitFor();
  await fake(page, "agent_event", "s1", { type: "background_tasks_changed", tasks: [{ taskId: "b1", taskType: "shell", description: "dev server" }] });
  await page.getByRole("button", { name: "Show 1 background task in the subagent panel" }).waitFor();
  await fake(page, "agent_event", "s1", { type: "context_compaction_started" });
  await page.getByText("Compacting context").waitFor();
  await fake(page, "agent_event", "s1", { type: "context_compacted", trigger: "auto", preTokens: 5000, postTokens: 1000, durationMs: 10 });
  await expect.poll(() => page.getByText("Compacting context").count()).toBe(0);
  await page.getByText("Compacted Saved 4k tokens").waitFor();
  await fake(page, "agent_event", "s1", { type: "api_retry", attempt: 2, maxRetries: 5, status: 529, reason: "overloaded" });
  await page.getByText("Retrying — attempt 2 of 5 (529 overloaded)").waitFor();
});

test("links ask before opening; file paths in answers are file links; scroll to bottom", async () => {
  seq = 0;
  const events: AgentEvent[] = [];
  for (let k = 0; k < 12; k++) {
    events.push(user(`question ${k} see example.com`));
    events.push(ev({ type: "assistant_text", block: null, text: `Edited src/main.ts:${k + 1} and [docs](https://example.org/d).\n\n${"More words. ".repeat(40)}` }));
    events.push(ev({ type: "turn_completed", status: "success", stopReason: null, finalText: null, usage: null, durationMs: 1, head: null, authFailed: false }));
  }
  const page = await h.open({ sessions: [{ item: { sessionId: "s1", title: "Links" }, events }] }, { viewport: { width: 1000, height: 600 } });
  await page.getByRole("button", { name: "Links" }).click();
  const link = page.locator('.file-link[data-path="/home/dev/project/src/main.ts"]').last();
  await link.waitFor();
  expect(await link.getAttribute("title")).toBe("src/main.ts");
  await page.getByRole("button", { name: "example.com" }).last().click();
  const dialog = page.getByRole("dialog", { name: "Open this link?" });
  await dialog.getByText("https://example.com").waitFor();
  await dialog.getByRole("button", { name: "System browser" }).click();
  expect(await fake(page, "calls_of", "shell:open_url")).toEqual([{ url: "https://example.com" }]);
  await page.getByRole("link", { name: "docs" }).last().click({ modifiers: ["Control"] });
  expect(await fake(page, "calls_of", "shell:open_url")).toEqual([{ url: "https://example.com" }, { url: "https://example.org/d" }]);
  expect(await page.getByRole("dialog").count()).toBe(0);

  expect(await page.getByRole("button", { name: "Scroll to bottom" }).count()).toBe(0);
  await page.locator(".conversation").evaluate((el) => el.scrollTo({ top: 0 }));
  await page.getByRole("button", { name: "Scroll to bottom" }).click();
  await expect.poll(() => page.locator(".conversation").evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight)).toBeLessThan(41);
  await expect.poll(() => page.getByRole("button", { name: "Scroll to bottom" }).count()).toBe(0);
});

test("the question card answers from the keyboard", async () => {
  seq = 0;
  const page = await h.open({ sessions: [{ item: { sessionId: "s1", title: "Keys", status: "in_progress" }, events: [user("set it up")] }] });
  await page.getByRole("button", { name: "Keys" }).click();
  await page.locator(".conversation").waitFor();
  const option = (label: string) => ({ label, description: null, preview: null });
  await fake(page, "agent_event", "s1", {
    type: "questions_asked", requestId: "q1", toolUseId: "t1",
    questions: [
      { question: "Which database?", header: null, multiSelect: false, freeText: true, options: [option("Postgres"), option("SQLite")] },
      { question: "Which tests?", header: null, multiSelect: true, freeText: false, options: [option("Unit"), option("E2E"), option("Bench")] },
    ],
  });
  const card = page.getByRole("group", { name: "Questions" });
  const focused = () => page.evaluate(() => document.activeElement?.closest("label")?.querySelector(".label")?.textContent ?? document.activeElement?.getAttribute("aria-label") ?? null);
  await expect.poll(focused).toBe("Postgres");
  // forward only once answered
  await page.keyboard.press("ArrowRight");
  await card.getByText("Question 1 of 2").waitFor();
  await page.keyboard.press("2");
  expect(await card.getByRole("radio", { name: "SQLite" }).isChecked()).toBe(true);
  await page.keyboard.press("Enter");
  await card.getByText("Question 2 of 2").waitFor();
  await page.keyboard.press("ArrowLeft");
  await card.getByText("Question 1 of 2").waitFor();
  expect(await card.getByRole("radio", { name: "SQLite" }).isChecked()).toBe(true);
  await page.keyboard.press("Control+Enter");
  await card.getByText("Question 2 of 2").waitFor();
  await page.keyboard.press("1");
  await page.keyboard.press("3");
  expect(await focused()).toBe("Bench");
  // Up moves between the answers without choosing one
  await page.keyboard.press("ArrowUp");
  expect(await focused()).toBe("E2E");
  expect(await card.getByRole("checkbox", { name: "E2E" }).isChecked()).toBe(false);
  await page.keyboard.press("Enter");
  await expect.poll(() => fake(page, "calls_of", "answer_questions")).toEqual([
    { sessionId: "s1", requestId: "q1", answers: { "Which database?": "SQLite", "Which tests?": "Unit, Bench" } },
  ]);
  expect(await card.getByRole("button", { name: "Send" }).isDisabled()).toBe(true);
});

test("the checkpoint rail marks each prompt and jumps to turns not yet in the page", async () => {
  seq = 0;
  const events: AgentEvent[] = [];
  const prompts: string[] = [];
  for (let k = 0; k < 30; k++) {
    const prompt = user(`step ${k + 1}\nwith a second line\nthird\nfourth\nfifth line`);
    prompts.push(prompt.id);
    events.push(prompt);
    events.push(ev({ type: "assistant_text", block: null, text: `Done ${k + 1}. ${"Words and more words. ".repeat(30)}` }));
    events.push(ev({ type: "turn_completed", status: "success", stopReason: null, finalText: null, usage: null, durationMs: 1, head: null, authFailed: false }));
  }
  const page = await h.open({ sessions: [{ item: { sessionId: "s1", title: "Rail" }, events }] }, { viewport: { width: 1000, height: 600 } });
  // the whole log at once, as after paging
  await page.evaluate(() => {
    const f = window.__tolk_fake as unknown as { on: (c: string, fn: (a: { sessionId: string }) => unknown) => void; sessions: Map<string, { item: object; events: unknown[] }> };
    f.on("get_session_by_id", ({ sessionId }) => {
      const s = f.sessions.get(sessionId);
      return s ? { ...s.item, events: [...s.events], olderBefore: null } : null;
    });
  });
  await page.getByRole("button", { name: "Rail" }).click();
  const rail = page.getByRole("navigation", { name: "Messages" });
  await rail.getByRole("button", { name: "Jump to message 30" }).waitFor();
  expect(await rail.getByRole("button").count()).toBe(30);
  await expect.poll(() => rail.locator('[aria-current="true"]').getAttribute("aria-label"), { timeout: 10_000 }).toBe("Jump to message 30");

  await rail.getByRole("button", { name: "Jump to message 2", exact: true }).hover();
  // the preview is cut to four lines
  expect(await page.getByRole("tooltip").innerText()).toBe("step 2\nwith a second line\nthird\nfourth");

  const turn = page.locator(`[data-turn="${prompts[1]}"]`);
  expect(await turn.count()).toBe(0);
  await rail.getByRole("button", { name: "Jump to message 2", exact: true }).click();
  const offset = () =>
    page.evaluate((key) => {
      const el = document.querySelector(`[data-turn="${key}"]`);
      const view = document.querySelector(".conversation")!;
      return el ? el.getBoundingClientRect().top - view.getBoundingClientRect().top : null;
    }, prompts[1]);
  await expect.poll(async () => Math.abs(((await offset()) ?? Infinity) - 12), { timeout: 5_000 }).toBeLessThan(2);
  await expect.poll(() => rail.locator('[aria-current="true"]').getAttribute("aria-label")).toBe("Jump to message 2");
  // the jump unstuck the view; the turn stays where it landed
  await page.getByRole("button", { name: "Scroll to bottom" }).waitFor();
  await page.waitForTimeout(300);
  expect(Math.abs((await offset())! - 12)).toBeLessThan(2);
});

test("the user bubble joins a carried issue with its title into a chip that opens the issue, tints review prompts and clamps long text", async () => {
  const issue = { tracker: "linear", id: "id-7", identifier: "TLK-7", title: "Crash on start", url: "https://linear.app/acme/issue/TLK-7" };
  const long = Array.from({ length: 40 }, (_, k) => `line ${k + 1}`).join("\n");
  const prompt = (text: string, issues: Record<string, unknown>[] = []) => ev({ type: "user_message", text, images: [], issues, baseline: null, queued: false, from: null, cwd: null });
  const page = await h.open({
    trackers: { linear: true },
    issues: [{ ...issue, state: { id: "s1", name: "Todo", kind: "unstarted" }, labels: [], priority: 0 }],
    sessions: [{ item: { sessionId: "b1", title: "Bubbles" }, events: [prompt("fix #TLK-7 Crash on start please", [issue]), prompt("/greptile: look"), prompt(long)].map((e) => ({ ...e, sessionId: "b1" })) }],
  });
  await page.getByRole("button", { name: "Bubbles" }).click();
  const chip = page.locator(".user-bubble").getByRole("button", { name: "#Crash on start" });
  await chip.waitFor();
  expect(await page.locator(".user-bubble .bubble.tinted").count()).toBe(1);
  const more = page.getByRole("button", { name: "Show more" });
  await more.waitFor();
  const clamped = (await page.locator(".user-bubble .bubble-text").last().boundingBox())!.height;
  await more.click();
  await page.getByRole("button", { name: "Show less" }).waitFor();
  expect((await page.locator(".user-bubble .bubble-text").last().boundingBox())!.height).toBeGreaterThan(clamped * 1.5);
  await chip.click();
  await expect.poll(() => page.locator(".header-title").innerText()).toBe("Issues");
  await page.getByRole("heading", { name: "Details" }).waitFor();
});
