import { readFileSync } from "node:fs";
import { afterAll, beforeAll, expect, test } from "vitest";
import { parse_jsonl } from "../fake-backend/index";
import { draft, fake, start, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

const fixture = (name: string) => parse_jsonl(readFileSync(new URL(`../fixtures/${name}`, import.meta.url), "utf8"));

test("new task end to end", async () => {
  const page = await h.open();
  await page.getByRole("textbox").fill("Write a hello function");
  await page.keyboard.press("Enter");
  await page.locator(".user-bubble").first().waitFor();
  const calls = await fake<Record<string, unknown>[]>(page, "calls_of", "send_msg");
  expect(Object.keys(calls[0]).sort()).toEqual(
    ["sessionId", "prompt", "attachmentPaths", "harness", "model", "effort", "permissionMode", "fast", "cwd", "branch", "useWorktree", "worktreeName", "isNewSession"].sort(),
  );
  expect(calls[0]).toMatchObject({ prompt: "Write a hello function", isNewSession: true, worktreeName: null, cwd: "/home/dev/project" });
  const id = calls[0].sessionId as string;
  // the back end's user_message replaced the provisional bubble: one bubble, not two
  expect(await page.locator(".user-bubble").count()).toBe(1);
  expect(await page.locator(".user-bubble.provisional").count()).toBe(0);

  const block = { messageId: "m1", index: 0 };
  await fake(page, "agent_event", id, { type: "delta", delta: "block_start", block, blockType: { type: "text" } });
  const answer = "Here it is:\n\n```ts\nexport const hello = () => \"hi\";\n```\n";
  for (const piece of answer.match(/.{1,8}/gs)!) await fake(page, "agent_event", id, { type: "delta", delta: "text_delta", block, text: piece });
  await page.locator(".live-footer .markdown").getByText("Here it is:").waitFor();
  await fake(page, "agent_event", id, { type: "delta", delta: "block_stop", block });
  await fake(page, "agent_event", id, { type: "assistant_text", block, text: answer });
  // The highlighter loads on the first code block: on a loaded 2-core
  // machine its engine and grammar take many seconds.
  await page.locator(".turn .code-block .shiki").waitFor({ timeout: 90_000 });
  await expect.poll(() => page.locator(".turn .code-block .shiki span[style]").count(), { timeout: 30_000 }).toBeGreaterThan(2);
  await fake(page, "agent_event", id, { type: "turn_completed", status: "success", stopReason: null, finalText: answer, usage: null, durationMs: 10, head: null, authFailed: false });
  await fake(page, "set_status", id, "completed");
  await expect.poll(() => fake<unknown[]>(page, "calls_of", "mark_session_read")).toEqual([{ sessionId: id, read: true }]);
}, 150_000); // highlighting under a loaded 2-core machine can take many seconds

// What the page would have made itself: shiki in this process, with the
// chat's own options, for the themes the block was drawn in.
const shiki_html = async (lang: string, code: string, themes: { light: string; dark: string }) => {
  const [{ createHighlighterCore }, { createOnigurumaEngine }] = await Promise.all([import("shiki/core"), import("shiki/engine/oniguruma")]);
  const grammar = { ts: import("shiki/langs/typescript.mjs"), python: import("shiki/langs/python.mjs") }[lang]!;
  const h = await createHighlighterCore({
    themes: [import(`shiki/themes/${themes.light}.mjs`), import(`shiki/themes/${themes.dark}.mjs`)],
    langs: [grammar],
    engine: createOnigurumaEngine(import("shiki/wasm")),
  });
  try {
    return h.codeToHtml(code, { lang: lang === "ts" ? "typescript" : lang, themes, defaultColor: "light", tokenizeMaxLineLength: 2000, tokenizeTimeLimit: 0 });
  } finally {
    h.dispose();
  }
};

test("chat code blocks are highlighted in a worker that ends when idle, in the HTML the page itself made", async () => {
  const blocks = [
    ["Code", "ts", 'export const greet = (name: string) => `hi ${name}`;\n// a "quoted" <tag> & more\n'],
    ["More code", "python", "def greet(name: str) -> str:\n    return f'hi {name}'  # <b>\n"],
  ] as const;
  const session = ([title, lang, code]: (typeof blocks)[number], k: number) => {
    const sessionId = `s-code-${k}`;
    const text = `Here:\n\n\`\`\`${lang}\n${code}\`\`\`\n`;
    const ev = (seq: number, payload: unknown) => ({ id: `${sessionId}-${seq}`, sessionId, harness: "claude_code", seq, ts: "2025-01-01T00:00:00.000Z", turnId: null, subagent: null, payload });
    return {
      item: { sessionId, title },
      events: [
        ev(0, { type: "user_message", text: "show me", images: [], issues: [], baseline: null, queued: false, from: null, cwd: null }),
        ev(1, { type: "assistant_text", block: null, text }),
        ev(2, { type: "turn_completed", status: "success", stopReason: null, finalText: text, usage: null, durationMs: null, head: null, authFailed: false }),
      ],
    };
  };
  const page = await h.open({ sessions: blocks.map(session) as never });
  const workers: { closed: boolean }[] = [];
  page.on("worker", (w) => {
    if (!w.url().includes("highlight-worker")) return;
    const seen = { closed: false };
    workers.push(seen);
    w.on("close", () => (seen.closed = true));
  });
  for (const [k, block] of blocks.entries()) {
    const [title, lang, code] = block;
    await page.getByRole("button", { name: title, exact: true }).click();
    const wrap = page.locator(`.turn .code-block[data-lang="${lang}"] .shiki-wrap`);
    await wrap.waitFor({ timeout: 90_000 });
    // a new worker for each block: the last one ended once it had been idle
    expect(workers.length).toBe(k + 1);
    const themes = await wrap.locator("pre").evaluate((pre) => {
      const [light, dark] = [...pre.classList].filter((c) => c !== "shiki" && c !== "shiki-themes");
      return { light, dark };
    });
    const want = await shiki_html(lang, code.replace(/\n$/, ""), themes);
    // both through the page's own parser, so only the markup can differ
    const same = await wrap.evaluate((el, html) => {
      const probe = document.createElement("div");
      probe.innerHTML = html;
      return probe.innerHTML === el.innerHTML;
    }, want);
    expect([title, same]).toEqual([title, true]);
    if (k < blocks.length - 1) await expect.poll(() => workers[k].closed, { timeout: 60_000 }).toBe(true);
  }
}, 150_000); // highlighting under a loaded 2-core machine can take many seconds

test("a failed send puts the text back into the composer", async () => {
  const page = await h.open();
  await fake(page, "fail", "send_msg", "Claude Code isn't installed, so this session can't start.");
  await page.getByRole("textbox").fill("do the thing");
  await page.keyboard.press("Enter");
  await page.getByRole("alert").getByText("isn't installed").waitFor();
  await expect.poll(() => draft(page)).toBe("do the thing");
  expect(await page.locator(".user-bubble").count()).toBe(0);
});

test("tool calls", async () => {
  const page = await h.open({ sessions: [{ item: { sessionId: "s-tools", title: "Tools" }, events: fixture("tool-calls.jsonl") }] });
  await page.getByRole("button", { name: "Tools" }).click();
  const group = page.locator(".tool-group").first();
  await expect.poll(() => group.innerText()).toMatch(/Read\s*3 files/);
  const bash = page.locator('.tool-row[data-call="sh1"]');
  await expect.poll(() => bash.innerText()).toMatch(/Bash\s*npm test[\s\S]*exit 1/);
  await expect.poll(() => page.locator('.tool-row[data-call="ed1"]').innerText()).toMatch(/\+2\s*-1/);
  const gone = page.locator('.tool-row[data-call="gone"]');
  await gone.locator(".tool-head").click();
  await gone.getByText("No result — the session ended before this call finished.").waitFor();
});

test("a permission card and a two-question stepper", async () => {
  const page = await h.open({ sessions: [{ item: { sessionId: "s1", title: "Asks", status: "in_progress" } }] });
  await page.getByRole("button", { name: "Asks" }).click();
  await page.locator(".conversation").waitFor();
  await fake(page, "agent_event", "s1", {
    type: "permission_requested", requestId: "p1", toolUseId: "t1", toolName: "Bash", displayName: null, title: null, description: "Run the migrations",
    input: { command: "make migrate" }, blockedPath: null, decisionReason: null, decisionReasonType: null, agentId: null,
    options: [
      { id: "deny", label: "Deny", kind: "deny", behavior: "deny" },
      { id: "once", label: "Allow once", kind: "once", behavior: "allow" },
    ],
  });
  const card = page.getByRole("group", { name: "Permission request" });
  expect(await card.locator("button").allInnerTexts()).toEqual(["Allow once", "Deny"]);
  await card.getByRole("button", { name: "Allow once" }).click();
  expect(await fake(page, "calls_of", "respond_permission")).toEqual([{ sessionId: "s1", requestId: "p1", optionId: "once" }]);
  await fake(page, "agent_event", "s1", { type: "permission_decided", requestId: "p1", toolUseId: "t1", behavior: "allow", label: "Allow once", automatic: false });

  await fake(page, "agent_event", "s1", {
    type: "questions_asked", requestId: "q1", toolUseId: "t2",
    questions: [
      { question: "Which database?", header: null, multiSelect: false, freeText: true, options: [{ label: "Postgres", description: null, preview: null }, { label: "SQLite", description: null, preview: null }] },
      { question: "Add tests?", header: null, multiSelect: false, freeText: false, options: [{ label: "Yes", description: null, preview: null }, { label: "No", description: null, preview: null }] },
    ],
  });
  const q = page.getByRole("group", { name: "Questions" });
  await q.getByText("Question 1 of 2").waitFor();
  await q.getByText("SQLite").click();
  await q.getByRole("button", { name: "Next" }).click();
  await q.getByText("Question 2 of 2").waitFor();
  await q.getByText("Yes").click();
  await q.getByRole("button", { name: "Send" }).click();
  expect(await fake(page, "calls_of", "answer_questions")).toEqual([{ sessionId: "s1", requestId: "q1", answers: { "Which database?": "SQLite", "Add tests?": "Yes" } }]);
});

test("a busy follow-up is queued and cancelled back into the draft", async () => {
  const page = await h.open({ sessions: [{ item: { sessionId: "s1", title: "Busy", status: "in_progress" } }] });
  await page.getByRole("button", { name: "Busy" }).click();
  const box = page.getByRole("textbox");
  await box.fill("also update the docs");
  await page.keyboard.press("Enter");
  await page.locator(".queued").getByText("also update the docs").waitFor();
  expect(await page.locator(".user-bubble").count()).toBe(0);
  expect(await draft(page)).toBe("");
  await page.keyboard.press("Escape");
  await expect.poll(() => draft(page)).toBe("also update the docs");
  expect(await page.locator(".queued").count()).toBe(0);
});

test("a long session pages older turns on scroll and keeps the reading position", async () => {
  const page = await h.open({ sessions: [{ item: { sessionId: "s-long", title: "Long" }, events: fixture("long-session.jsonl") }] });
  await page.getByRole("button", { name: "Long" }).click();
  await page.getByText("Answer number 119.").first().waitFor();
  const first_page = await fake<Record<string, unknown>[]>(page, "calls_of", "get_session_by_id");
  expect(first_page[0]).toEqual({ sessionId: "s-long", turns: 8 });
  const top_of = (key: string) =>
    page.evaluate((k) => {
      const el = document.querySelector<HTMLElement>(`[data-turn="${k}"]`)!;
      return el.getBoundingClientRect().top;
    }, key);
  // scroll to the top of what is loaded and note the turn in view
  await page.evaluate(() => (document.querySelector(".conversation")!.scrollTop = 0));
  await page.mouse.wheel(0, -100);
  await expect.poll(() => fake<unknown[]>(page, "calls_of", "get_session_page").then((c) => c.length)).toBeGreaterThan(0);
  const page_call = (await fake<Record<string, unknown>[]>(page, "calls_of", "get_session_page"))[0];
  expect(page_call).toMatchObject({ sessionId: "s-long", turns: 16 });
  // the page's 16 turns are laid out above; the turn read before stays put
  await expect.poll(() => page.locator(".conversation").getAttribute("data-turns")).toBe("24");
  const anchor = "s-long-336"; // the prompt of turn 112, the first one loaded
  const before = await top_of(anchor);
  await page.waitForTimeout(300);
  expect(Math.abs((await top_of(anchor)) - before)).toBeLessThan(2);
  // the turn just above it is in the page, the oldest ones come as the view nears them
  await page.getByText("question 111", { exact: true }).waitFor();
  await page.evaluate(() => (document.querySelector(".conversation")!.scrollTop = 0));
  await page.getByText("question 96", { exact: true }).waitFor();
});
