// Prompts sent while a turn runs, against the real back end: where each
// agent's follow-up is drawn, fx's "Now", and a long thought streaming in.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, test, vi } from "vitest";
import { draft, start, type Harness } from "./harness";
import { agent_input, open_gate, REAL_JOURNEY_MS, REAL_WAIT } from "./real-backend";
import { acp_chunk, can_use_tool, claude, INIT, message, pick_harness, result, send, stream, tokens, tool_result, with_project } from "./real-road";

vi.setConfig({ testTimeout: REAL_JOURNEY_MS });

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

const top = async (page: Page, selector: string) => (await page.locator(selector).last().boundingBox())!.y;

const RESULT = { ...result("Done."), usage: tokens(3, 2) };

test("a prompt pi takes into the running turn is drawn queued under the streaming answer, with no Now; pi receives it as a steer", async () => {
  const { page, backend } = await h.open_real({ env: { FAKE_PI_MODE: "turns", FAKE_PI_DIALECT: "0.73", FAKE_PI_RUN: "stream" }, before: with_project });
  await pick_harness(page, "pi");
  await send(page, "Count to a million");
  await page.locator(".live-footer").getByText("Counting: 1, 2, 3").waitFor();
  await send(page, "also this");
  const queued = page.getByLabel("Queued prompt");
  await queued.getByText("also this").waitFor();
  expect(await page.locator(".turn .user-bubble").count()).toBe(1);
  expect(await top(page, ".queued")).toBeGreaterThan(await top(page, ".live-footer"));
  // pi keeps no queue of its own to take back or send at once
  expect(await page.getByRole("button", { name: /^Now/ }).count()).toBe(0);
  await expect.poll(() => agent_input(backend).filter((l) => (l as { type?: string }).type === "prompt"), REAL_WAIT).toContainEqual(
    expect.objectContaining({ message: "also this", streamingBehavior: "steer" }),
  );
});

test("a Claude Code prompt sent while a permission card waits is drawn queued under the card, and is the agent's next prompt", async () => {
  const script = claude([
    [
      INIT,
      message("m1", [{ type: "tool_use", id: "toolu_1", name: "Bash", input: { command: "touch f" } }]),
      can_use_tool("perm-1", "Bash", { command: "touch f" }, "toolu_1"),
      { $await: "control_response" },
      tool_result("toolu_1", ""),
      message("m2", [{ type: "text", text: "Touched it." }]),
      { ...RESULT, result: "Touched it." },
    ],
    [message("m3", [{ type: "text", text: "And then done." }]), { ...RESULT, result: "And then done." }],
  ]);
  const { page, backend } = await h.open_real({ ...script, before: with_project });
  await send(page, "Touch the file");
  const card = page.getByRole("group", { name: "Permission request" });
  await card.waitFor();
  await send(page, "and then");
  await page.getByLabel("Queued prompt").getByText("and then").waitFor();
  expect(await top(page, ".queued")).toBeGreaterThan((await card.boundingBox())!.y);
  expect(await page.locator(".turn .user-bubble").count()).toBe(1);
  expect(await draft(page)).toBe("");
  await card.getByRole("button", { name: "Allow once" }).click();
  await page.locator(".turn").getByText("And then done.").waitFor(REAL_WAIT);
  const users = agent_input(backend).filter((l) => (l as { type?: string }).type === "user");
  expect(JSON.stringify(users.at(-1))).toContain("and then");
});

test("fx's queue shows Now and Esc to cancel; Now cancels the running turn and the queued prompt is fx's next", async () => {
  const { page, backend } = await h.open_real({
    env: { FAKE_ACP_SCRIPT: "${HOME}/acp.json", FAKE_FX_MODELS: JSON.stringify({ ids: ["gpt-x"] }) },
    files: { "acp.json": { turns: [[acp_chunk("Working on it"), { wait_cancel: true }, { end: { stopReason: "cancelled" } }], [acp_chunk("Queued one answered.")]] } },
    before: with_project,
  });
  await pick_harness(page, "fx");
  await send(page, "go");
  await page.locator(".live-footer").getByText("Working on it").waitFor();
  await send(page, "queued one");
  await page.getByLabel("Queued prompt").getByText("queued one").waitFor();
  await page.getByText("Esc to cancel").waitFor();
  await page.getByRole("button", { name: /^Now/ }).click();
  await page.locator(".turn").getByText("Queued one answered.").waitFor(REAL_WAIT);
  const methods = agent_input(backend).map((l) => (l as { method?: string }).method);
  expect(methods.filter((m) => m === "session/cancel")).toHaveLength(1);
  expect(methods.filter((m) => m === "session/prompt")).toHaveLength(2);
  expect(methods.lastIndexOf("session/prompt")).toBeGreaterThan(methods.indexOf("session/cancel"));
  await expect.poll(() => page.getByLabel("Queued prompt").count(), REAL_WAIT).toBe(0);
});

test("a long streaming thought shows its first 280 characters and opens whole on a click", async () => {
  const thought = `${"a".repeat(280)}TAIL`;
  const script = claude([
    [
      INIT,
      stream({ type: "message_start", message: { id: "m1" } }),
      stream({ type: "content_block_start", index: 0, content_block: { type: "thinking", thinking: "" } }),
      stream({ type: "content_block_delta", index: 0, delta: { type: "thinking_delta", thinking: thought } }),
      { $gate: "done" },
      stream({ type: "content_block_stop", index: 0 }),
      message("m1", [{ type: "thinking", thinking: thought, signature: "s" }]),
      message("m2", [{ type: "text", text: "Thought it through." }]),
      { ...RESULT, result: "Thought it through." },
    ],
  ]);
  const { page, backend } = await h.open_real({ ...script, before: with_project });
  await send(page, "Think hard");
  const preview = page.locator(".live-footer .thinking");
  await expect.poll(() => preview.innerText(), REAL_WAIT).toContain("…");
  expect(await preview.innerText()).not.toContain("TAIL");
  await preview.click();
  await expect.poll(() => preview.innerText(), REAL_WAIT).toContain("TAIL");
  open_gate(backend, "done");
  await page.locator(".turn").getByText("Thought it through.").waitFor(REAL_WAIT);
});

test("a prompt steered into pi's answer stays between the text streamed before it and the rest, after the turn and after a reload", async () => {
  const { page } = await h.open_real({ env: { FAKE_PI_MODE: "turns", FAKE_PI_DIALECT: "0.73", FAKE_PI_RUN: "steered" }, before: with_project });
  await pick_harness(page, "pi");
  await send(page, "Count to three");
  await page.locator(".live-footer").getByText("Counting: 1,").waitFor();
  await send(page, "and steer");
  await page.locator(".turn").getByText("Steered.").waitFor(REAL_WAIT);
  const order = async () => {
    const y = async (text: string) => (await page.locator(".turn").getByText(text, { exact: true }).last().boundingBox())!.y;
    return [await y("Counting: 1,"), await y("and steer"), await y("2, 3"), await y("Steered.")];
  };
  const ascending = (ys: number[]) => ys.every((v, k) => k === 0 || v > ys[k - 1]);
  await expect.poll(async () => ascending(await order()), REAL_WAIT).toBe(true);
  const title = await page.locator(".header-title").innerText();
  await page.reload();
  await page.getByRole("button", { name: title, exact: true }).click();
  await page.locator(".turn").getByText("Steered.").waitFor(REAL_WAIT);
  await expect.poll(async () => ascending(await order()), REAL_WAIT).toBe(true);
});
