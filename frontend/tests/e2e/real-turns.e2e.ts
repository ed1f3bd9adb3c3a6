// Turns against the real back end: what the page asks at start,
// and how an agent's answer is drawn once it has crossed the real road.
import { createServer } from "node:http";
import { gunzipSync } from "node:zlib";
import { afterAll, beforeAll, expect, test, vi } from "vitest";
import { start, type Harness } from "./harness";
import { open_gate, REAL_JOURNEY_MS, REAL_WAIT } from "./real-backend";
import { claude, init, message, result, send, stream, text, tokens, tool_result, with_project } from "./real-road";

vi.setConfig({ testTimeout: REAL_JOURNEY_MS });

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

const INIT = init([]);
const answer = (words: string) => [INIT, text("m1", words), { ...result(words), usage: tokens(3, 2) }];

test("the session list is asked once, before the modules run, which first ask for the window's focus and the analytics identity; the notice sounds load after the sidebar's text and no media player is made before a sound plays", async () => {
  const sounds: string[] = [];
  const { page, backend } = await h.open_real({ before: with_project });
  page.on("request", (r) => {
    if (r.url().endsWith(".wav")) sounds.push(new URL(r.url()).pathname);
  });
  // players made, and each sound's fetch
  await page.addInitScript(() => {
    const made: string[] = [];
    (window as unknown as { __players: string[] }).__players = made;
    const Plain = window.Audio;
    window.Audio = function (src?: string) {
      made.push(src ?? "");
      return new Plain(src);
    } as unknown as typeof Audio;
    // when the sidebar's list (or its empty text) is first in a frame, and when each sound is asked for
    const seen = { text: Infinity, sounds: [] as number[] };
    (window as unknown as { __seen: typeof seen }).__seen = seen;
    const look = () => {
      if (document.querySelector(".sidebar .session-row, .sidebar .empty-list")) seen.text = performance.now();
      else requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
    const plain_fetch = window.fetch;
    window.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
      if (String(input instanceof Request ? input.url : input).endsWith(".wav")) seen.sounds.push(performance.now());
      return plain_fetch(input, init);
    };
  });
  const from = backend.calls.length;
  // the first load's own sounds may still be on their way on a busy machine;
  // how many the reloaded page fetched is counted in the page (`__seen`)
  sounds.length = 0;
  await page.reload();
  await page.getByRole("textbox").waitFor();
  await expect.poll(() => [...new Set(sounds)].sort(), REAL_WAIT).toEqual(["/celebration.wav", "/notification.wav"]);
  // a player brings up the whole media engine: none is made before a sound plays
  await expect.poll(() => page.evaluate(() => (window as unknown as { __seen: { sounds: number[] } }).__seen.sounds.length), REAL_WAIT).toBe(2);
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))));
  expect(await page.evaluate(() => (window as unknown as { __players: string[] }).__players)).toEqual([]);
  const order = backend.calls.slice(from).map((c) => c.cmd);
  // the list is asked once, by the sidebar's first drawing before the modules run
  // (its first screen, which holds the whole of so short a list); the
  // modules' own first asks are the focus and the identity
  expect(order.filter((c) => c === "first_session_index_items")).toHaveLength(1);
  expect(order.filter((c) => c === "list_session_index_items")).toHaveLength(0);
  const choices = order.indexOf("agent_availability");
  expect(choices).toBeGreaterThan(0);
  expect(order.slice(order.indexOf("list_projects") + 1, choices)).toEqual(expect.arrayContaining(["shell:window_state", "analytics_identity"]));
  // the sounds wait for the sidebar's text: fetched before it, they slowed the first frame
  const seen = await page.evaluate(() => (window as unknown as { __seen: { text: number; sounds: number[] } }).__seen);
  expect(seen.sounds.length).toBe(2);
  for (const at of seen.sounds) expect(at).toBeGreaterThan(seen.text);
});

/** An analytics service on 127.0.0.1: what the page's client sent, decoded; the back end's own reports are left out. */
const analytics_service = async () => {
  const batches: unknown[] = [];
  const server = createServer((request, response) => {
    const parts: Buffer[] = [];
    request.on("data", (c: Buffer) => parts.push(c));
    request.on("end", () => {
      response.writeHead(200, { "content-type": "application/json", "access-control-allow-origin": "*", "access-control-allow-headers": "*" });
      response.end("{}");
      if (request.method !== "POST" || (request.headers["user-agent"] ?? "").startsWith("Tolk/")) return;
      let body = Buffer.concat(parts);
      if (body[0] === 0x1f && body[1] === 0x8b) body = gunzipSync(body);
      let text = body.toString("utf8");
      if (text.startsWith("data=")) text = Buffer.from(decodeURIComponent(text.slice(5)), "base64").toString("utf8");
      try {
        batches.push(JSON.parse(text));
      } catch {
        batches.push(text);
      }
    });
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const address = server.address();
  const port = typeof address === "object" && address ? address.port : 0;
  return { host: `http://127.0.0.1:${port}`, sent: () => JSON.stringify(batches), close: () => new Promise((done) => server.close(done)) };
};

test("the analytics client reports the identity the back end names to its service; the settings switch stops it and starts it again", async () => {
  const service = await analytics_service();
  try {
    const { page, backend } = await h.open_real({ env: { TOLK_ANALYTICS_HOST: service.host, TOLK_ANALYTICS_KEY: "phc_journey" }, before: with_project });
    const identity = (await backend.invoke<{ distinctId: string }>("analytics_identity")).distinctId;
    // the person properties the back end gave, under the install id, with the project key
    await expect.poll(() => service.sent(), REAL_WAIT).toContain(identity);
    expect(service.sent()).toContain("phc_journey");
    expect(service.sent()).toContain("session_count");
    expect(service.sent()).not.toContain("$pageview");
    expect(service.sent()).not.toContain("$autocapture");
    await page.keyboard.press("Control+Comma");
    await page.getByRole("tab", { name: "About" }).click();
    const toggle = page.getByRole("switch", { name: "Share basic analytics" });
    await expect.poll(() => toggle.getAttribute("aria-checked"), REAL_WAIT).toBe("true");
    await toggle.click();
    await expect.poll(() => toggle.getAttribute("aria-checked"), REAL_WAIT).toBe("false");
    // the library's own record of the opt-out, under its own name
    const opted = () => page.evaluate(() => localStorage.getItem("__ph_opt_in_out_phc_journey"));
    await expect.poll(opted, REAL_WAIT).toBe("0");
    const before = service.sent().length;
    await toggle.click();
    await expect.poll(() => toggle.getAttribute("aria-checked"), REAL_WAIT).toBe("true");
    // capturing again, under the same install id
    await expect.poll(opted, REAL_WAIT).toBe("1");
    await expect.poll(() => service.sent().slice(before), REAL_WAIT).toContain(identity);
  } finally {
    await service.close();
  }
});

test("an answer's raw HTML, bare addresses and table are drawn; a link or an image the sanitiser refuses is its text alone", async () => {
  const words = [
    "See example.com. Then [run](javascript:alert(1)) and ![a chart](http://host/c.png).",
    "",
    "<details><summary>Sum</summary>Body</details>",
    "",
    "| a | b |",
    "|---|---|",
    "| x\\|y | 2 |",
  ].join("\n");
  const { page } = await h.open_real({ ...claude([answer(words)]), before: with_project });
  await send(page, "Show me");
  const md = page.locator(".turn .markdown").last();
  await md.getByText("Sum").waitFor(REAL_WAIT);
  expect(await md.locator("summary").textContent()).toBe("Sum");
  expect(await md.getByRole("link", { name: "example.com" }).getAttribute("href")).toBe("https://example.com");
  // refused: no link, no image, the words stay
  expect(await md.getByText("run", { exact: false }).count()).toBeGreaterThan(0);
  expect(await md.locator("a", { hasText: "run" }).count()).toBe(0);
  expect(await md.locator("img").count()).toBe(0);
  expect(await md.textContent()).toContain("and a chart.");
  await md.getByRole("button", { name: "Copy table" }).waitFor();
});

test("a turn's live parts: the working word, the streamed thought, then a folded turn with its thought, its tool group and the usage limit's reset day", async () => {
  const thought = `Weighing the options. ${"The cache may be stale. ".repeat(14)}`;
  // Three days ahead: "tomorrow" or today would read no date, whatever the hour.
  const resets = Math.floor(Date.now() / 1000) + 72 * 3600;
  const turn = [
    INIT,
    { $gate: "think" },
    stream({ type: "message_start", message: { id: "m1" } }),
    stream({ type: "content_block_start", index: 0, content_block: { type: "thinking", thinking: "" } }),
    stream({ type: "content_block_delta", index: 0, delta: { type: "thinking_delta", thinking: thought } }),
    { $gate: "done" },
    stream({ type: "content_block_stop", index: 0 }),
    message("m1", [{ type: "thinking", thinking: thought, signature: "s" }]),
    ...["a", "b", "c"].flatMap((k) => [message(`m-${k}`, [{ type: "tool_use", id: `t-${k}`, name: "Bash", input: { command: `ls ${k}` } }]), tool_result(`t-${k}`, "ok")]),
    { type: "rate_limit_event", session_id: "${SESSION_ID}", rate_limit_info: { status: "rejected", resetsAt: resets, rateLimitType: "five_hour", isUsingOverage: false, overageDisabledReason: "org_level_disabled" } },
    message("m2", [{ type: "text", text: "Checked the three folders." }]),
    { ...result("Checked the three folders."), usage: tokens(3, 2) },
  ];
  const { page, backend } = await h.open_real({ ...claude([turn]), before: with_project });
  await send(page, "Check the folders");
  // nothing streams yet: the working indicator with one of its words
  const working = page.locator(".live-footer").getByText(/^(Working|Cooking|Brewing|Thinking)$/);
  await working.waitFor(REAL_WAIT);
  open_gate(backend, "think");
  const preview = page.locator(".live-footer").getByText(/^Weighing the options/);
  await preview.waitFor(REAL_WAIT);
  expect(await preview.textContent()).toMatch(/…$/);
  open_gate(backend, "done");
  const turn_view = page.locator(".turn").last();
  await turn_view.getByText("Checked the three folders.").waitFor(REAL_WAIT);
  // folded: the summary counts the calls; the final text stays in view
  const summary = turn_view.getByRole("button", { name: "3 tool calls" });
  await summary.waitFor(REAL_WAIT);
  await summary.click();
  // the thought is collapsed under "Thought" and opens in full
  const text = turn_view.locator(".thought-text");
  expect(await text.isVisible()).toBe(false);
  await turn_view.getByText("Thought", { exact: true }).click();
  await expect.poll(() => text.isVisible(), REAL_WAIT).toBe(true);
  expect(await text.textContent()).toBe(thought);
  const limit = await turn_view.getByText(/^Usage limit reached\./).textContent();
  const when = new Date(resets * 1000);
  const day = when.toLocaleDateString(undefined, { month: "short", day: "numeric" });
  expect(limit).toContain(` on ${day}.`);
  expect(limit).toContain("Your organization has overage turned off.");
}, 90_000);
