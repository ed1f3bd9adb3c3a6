// Prompts sent while a turn runs: where they are drawn for each agent, and
// the keys that go with an agent's own queue.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import type { AgentEvent } from "../../core/events";
import { fake, start, type Harness } from "./harness";
import { call, ev, user } from "../unit/events";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

const follow_up = async (page: Page, text: string) => {
  await page.getByRole("textbox").click();
  await page.keyboard.type(text);
  await page.keyboard.press("Enter");
  await expect.poll(() => fake<Record<string, unknown>[]>(page, "calls_of", "send_msg").then((c) => c.at(-1)?.prompt)).toBe(text);
};
const top = async (page: Page, selector: string) => (await page.locator(selector).last().boundingBox())!.y;
const as_session = (id: string, events: AgentEvent[]) => events.map((e) => ({ ...e, sessionId: id, id: `${id}-${e.id}` }));

test("a prompt Pi takes into the running turn is drawn as queued, under the streaming answer", async () => {
  const id = "q-pi";
  const page = await h.open({ sessions: [{ item: { sessionId: id, title: "Pi work", harness: "pi", status: "in_progress" }, events: as_session(id, [ev(user("go"), { harness: "pi" })]) }] });
  await page.getByRole("button", { name: "Pi work" }).click();
  const block = { messageId: "m1", index: 0 };
  await fake(page, "agent_event", id, { type: "delta", delta: "block_start", block, blockType: { type: "text" } });
  await fake(page, "agent_event", id, { type: "delta", delta: "text_delta", block, text: "Partial answer" });
  await page.locator(".live-footer").getByText("Partial answer").waitFor();
  await follow_up(page, "also this");
  const queued = page.getByLabel("Queued prompt");
  await queued.getByText("also this").waitFor();
  expect(await page.locator(".turn .user-bubble").count()).toBe(1);
  expect(await top(page, ".queued")).toBeGreaterThan(await top(page, ".live-footer"));
  // Pi keeps no queue of its own to take back or send at once
  expect(await page.getByRole("button", { name: /^Now/ }).count()).toBe(0);
});

test("a Claude Code prompt flushed during a permission wait is drawn queued under the card", async () => {
  const id = "q-cc";
  const page = await h.open({
    sessions: [{ item: { sessionId: id, title: "Claude work", status: "in_progress", permissionMode: "manual" }, events: as_session(id, [ev(user("go")), ev(call("t1", "Bash", { command: "touch f" }, "shell"))]) }],
  });
  await page.getByRole("button", { name: "Claude work" }).click();
  await fake(page, "agent_event", id, {
    type: "permission_requested", requestId: "p1", toolUseId: "t1", toolName: "Bash", displayName: null, title: null, description: null,
    input: { command: "touch f" }, blockedPath: null, decisionReason: null, decisionReasonType: null, agentId: null,
    options: [{ id: "once", label: "Allow once", kind: "once", behavior: "allow" }, { id: "deny", label: "Deny", kind: "deny", behavior: "deny" }],
  });
  const card = page.getByRole("group", { name: "Permission request" });
  await card.waitFor();
  await follow_up(page, "and then");
  await page.getByLabel("Queued prompt").getByText("and then").waitFor();
  expect(await top(page, ".queued")).toBeGreaterThan((await card.boundingBox())!.y);
  expect(await page.locator(".turn .user-bubble").count()).toBe(1);
});

test("fx's queue shows Now and Esc to cancel; Now interrupts the turn so the queue goes", async () => {
  const id = "q-fx";
  const page = await h.open({ sessions: [{ item: { sessionId: id, title: "Fx work", harness: "fx", model: "gateway/other", status: "in_progress" }, events: as_session(id, [ev(user("go"), { harness: "fx" })]) }] });
  await page.getByRole("button", { name: "Fx work" }).click();
  await follow_up(page, "queued one");
  await page.getByLabel("Queued prompt").getByText("queued one").waitFor();
  await page.getByText("Esc to cancel").waitFor();
  await page.getByRole("button", { name: /^Now/ }).click();
  await expect.poll(() => fake<unknown[]>(page, "calls_of", "interrupt_session").then((c) => c.length)).toBe(1);
});

test("a long streaming thought shows its first 280 characters and expands on a click", async () => {
  const id = "q-think";
  const page = await h.open({ sessions: [{ item: { sessionId: id, title: "Thinker", status: "in_progress" }, events: as_session(id, [ev(user("go"))]) }] });
  await page.getByRole("button", { name: "Thinker" }).click();
  const block = { messageId: "m1", index: 0 };
  const thought = `${"a".repeat(280)}TAIL`;
  await fake(page, "agent_event", id, { type: "delta", delta: "block_start", block, blockType: { type: "thinking" } });
  await fake(page, "agent_event", id, { type: "delta", delta: "text_delta", block, text: thought });
  const preview = page.locator(".live-footer .thinking");
  await expect.poll(() => preview.innerText()).toContain("…");
  expect(await preview.innerText()).not.toContain("TAIL");
  await preview.click();
  await expect.poll(() => preview.innerText()).toContain("TAIL");
});
