// Malformed links in an agent's answer, stored and streaming: the window
// stays, the answer reads, and the session opens again.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { AgentEvent, AgentEventPayload } from "../../core/events";
import { fake, start, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

let seq = 0;
const ev = (sessionId: string, payload: AgentEventPayload): AgentEvent => ({
  id: `r-${seq}`, sessionId, harness: "claude_code", seq: seq++, ts: "2025-01-01T00:00:00.000Z", turnId: null, subagent: null, payload,
});
const BAD = "Read [page](https://example.com/caf%E9) and [x](%E0%A4%A) first.";

test("an answer with malformed links draws, and its session opens again; one streaming draws too", async () => {
  seq = 0;
  const page = await h.open({
    sessions: [
      {
        item: { sessionId: "s-bad", title: "Bad links" },
        events: [
          ev("s-bad", { type: "user_message", text: "links?", images: [], issues: [], baseline: null, queued: false, from: null, cwd: null }),
          ev("s-bad", { type: "assistant_text", block: null, text: BAD }),
        ],
      },
      { item: { sessionId: "s-other", title: "Other" }, events: [] },
    ],
  });
  const answer = page.locator(".turn .markdown").filter({ hasText: "first." });
  for (const title of ["Bad links", "Other", "Bad links"]) {
    await page.getByRole("button", { name: title }).click();
    if (title === "Bad links") await answer.waitFor();
  }
  expect(await answer.locator("a").evaluateAll((links) => links.map((a) => a.getAttribute("href")))).toEqual(["https://example.com/caf%E9", "%E0%A4%25A"]);

  const block = { messageId: "m1", index: 0 };
  await fake(page, "agent_event", "s-bad", { type: "delta", delta: "block_start", block, blockType: { type: "text" } });
  for (const piece of BAD.match(/.{1,9}/gs)!) await fake(page, "agent_event", "s-bad", { type: "delta", delta: "text_delta", block, text: piece });
  await page.locator(".live-footer .markdown").getByText("first.").waitFor();
  expect(await page.locator("#root").evaluate((root) => root.childElementCount)).toBeGreaterThan(0);
  await page.getByRole("textbox").waitFor();
});
