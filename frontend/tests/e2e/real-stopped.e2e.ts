// A turn stopped while its answer streams in, against the real back end,
// for every agent: the text that had streamed stays as the turn's answer and
// the turn reads as stopped, also once the session is opened again.
import { afterAll, beforeAll, expect, test, vi } from "vitest";
import { start, type Harness } from "./harness";
import { REAL_JOURNEY_MS, REAL_WAIT } from "./real-backend";
import { acp_chunk, claude, codex_delta, init, pick_harness, send, stream, with_project } from "./real-road";

// A turn, a Stop, a reload and the session opened again: two journeys'
// worth of back-end work (40 s seen at a load average of 60 on 8 cores).
vi.setConfig({ testTimeout: 2 * REAL_JOURNEY_MS });

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

// Claude Code's lines for an answer cut short; 2.1.348 repeats the streamed
// text in an assistant line marked "aborted" before the turn's result.
const claude_turn = (repeats: boolean) => [
  init([]),
  stream({ type: "message_start", message: { id: "m1" } }),
  stream({ type: "content_block_start", index: 0, content_block: { type: "text", text: "" } }),
  stream({ type: "content_block_delta", index: 0, delta: { type: "text_delta", text: "Counting: 1, " } }),
  stream({ type: "content_block_delta", index: 0, delta: { type: "text_delta", text: "2, 3" } }),
  { $await: "control_request:interrupt" },
  ...(repeats
    ? [{ type: "assistant", session_id: "${SESSION_ID}", parent_tool_use_id: null, aborted: true, message: { id: "m1", type: "message", role: "assistant", model: "opus", content: [{ type: "text", text: "Counting: 1, 2, 3" }], stop_reason: null } }]
    : []),
  stream({ type: "content_block_stop", index: 0 }),
  stream({ type: "message_stop" }),
  { type: "user", session_id: "${SESSION_ID}", message: { role: "user", content: [{ type: "text", text: "[Request interrupted by user]" }] } },
  { type: "result", subtype: "error_during_execution", is_error: true, duration_ms: 9, session_id: "${SESSION_ID}", total_cost_usd: 0, usage: { input_tokens: 3, output_tokens: 1, cache_read_input_tokens: 0, cache_creation_input_tokens: 0 }, modelUsage: {}, terminal_reason: "aborted_streaming" },
];

// Codex 0.169: no "item/completed" for the message, the turn ends "interrupted".
const codex = {
  env: { FAKE_CODEX_SCRIPT: "${HOME}/codex.json" },
  files: {
    "codex.json": {
      turns: [
        [
          { method: "turn/started", params: { threadId: "${THREAD_ID}", turn: { id: "${TURN_ID}" } } },
          { method: "item/started", params: { threadId: "${THREAD_ID}", item: { type: "agentMessage", id: "msg-1" } } },
          codex_delta("Counting: 1, "),
          codex_delta("2, 3"),
        ],
      ],
      after: { "turn/interrupt": [{ method: "turn/completed", params: { threadId: "${THREAD_ID}", turn: { id: "${TURN_ID}", status: "interrupted", items: [] } } }] },
    },
  },
};

// fx and Grok answer the prompt "cancelled" once they read session/cancel.
const acp = {
  env: { FAKE_ACP_SCRIPT: "${HOME}/acp.json", FAKE_FX_MODELS: JSON.stringify({ ids: ["gpt-x"] }) },
  files: { "acp.json": { turns: [[acp_chunk("Counting: 1, "), acp_chunk("2, 3"), { wait_cancel: true }, { end: { stopReason: "cancelled" } }]] } },
};
// pi 0.73.1 ends the aborted message with its text and stopReason "aborted".
const pi = { env: { FAKE_PI_MODE: "turns", FAKE_PI_DIALECT: "0.73", FAKE_PI_RUN: "stream" }, files: {} };

test.each([
  { agent: "Claude Code", label: null, script: claude([claude_turn(false)]) },
  { agent: "Claude Code, repeating the text as an aborted message,", label: null, script: claude([claude_turn(true)]) },
  { agent: "Codex", label: "Codex", script: codex },
  { agent: "pi", label: "pi", script: pi },
  { agent: "fx", label: "fx", script: acp },
  { agent: "Grok", label: "Grok Build", script: acp },
])("$agent: the answer streamed before Stop stays, reads as stopped, not failed, and is there when the session is opened again", async ({ label, script }) => {
  const { page } = await h.open_real({ ...script, before: with_project });
  if (label) await pick_harness(page, label);
  await send(page, "Count to a million");
  await page.locator(".live-footer .markdown").getByText("Counting: 1, 2, 3").waitFor();
  await page.getByRole("button", { name: "Stop" }).click();
  await page.locator(".note.stopped").getByText("Stopped").waitFor();
  await page.locator(".turn").getByText("Counting: 1, 2, 3").waitFor();
  expect(await page.locator(".turn").getByText("Counting: 1, 2, 3").count()).toBe(1);
  expect(await page.locator(".turn .error-row").count()).toBe(0);
  await page.reload();
  await page.locator(".session-row").first().click();
  await page.locator(".user-bubble").getByText("Count to a million").waitFor();
  await page.locator(".turn").getByText("Counting: 1, 2, 3").waitFor();
  await page.locator(".note.stopped").getByText("Stopped").waitFor();
  expect(await page.locator(".turn").getByText("Counting: 1, 2, 3").count()).toBe(1);
});

// 2026-12: settling (or removing the worktree of) a task while it answered
// killed its agent and left it working in the window: Stop answered "no
// running session", the next prompt waited behind nothing.
test("a task settled while it answers reads as stopped with the reason, keeps what streamed, and is no longer working", async () => {
  const { page, backend } = await h.open_real({ ...claude([claude_turn(false)]), before: with_project });
  await send(page, "Count to a million");
  await page.locator(".live-footer .markdown").getByText("Counting: 1, 2, 3").waitFor();
  await page.getByRole("button", { name: "Stop" }).waitFor();
  const id = (await backend.invoke<{ sessionId: string }[]>("list_session_index_items", { archived: false }))[0].sessionId;
  await backend.invoke("set_session_flags", { sessionId: id, archived: true, pinned: null, hidden: null });
  await page.locator(".note.stopped").getByText("Stopped").waitFor(REAL_WAIT);
  await page.locator(".turn").getByText("the agent was stopped because the session was archived").waitFor();
  await expect.poll(() => page.getByRole("button", { name: "Stop" }).count(), REAL_WAIT).toBe(0);
  expect(await page.locator(".turn").getByText("Counting: 1, 2, 3").count()).toBe(1);
  // finished, and read at once since it is the one shown
  expect((await backend.invoke<{ status: string }>("session_index_item", { sessionId: id })).status).not.toBe("in_progress");
  await page.reload();
  await page.getByRole("button", { name: "Show settled" }).click();
  await page.locator(".sidebar .session-row").first().click();
  await page.locator(".turn").getByText("Counting: 1, 2, 3").waitFor();
  await page.locator(".note.stopped").getByText("Stopped").waitFor();
});
