// How a turn's outcome reads: a refused call, an answer cut off by Stop, and
// the mode an approval card switched the agent to.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { AgentEvent, AgentEventPayload } from "../../core/events";
import { fake, start, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

const ev = (sessionId: string, seq: number, payload: AgentEventPayload): AgentEvent => ({
  id: `${sessionId}-${seq}`,
  sessionId,
  harness: "claude_code",
  seq,
  ts: "2025-01-01T00:00:00.000Z",
  turnId: null,
  subagent: null,
  payload,
});
const prompt = (text: string): AgentEventPayload => ({ type: "user_message", text, images: [], issues: [], baseline: null, queued: false, from: null, cwd: null });
const result = (text: string, isError: boolean) => ({ text, isError, structured: null, exitCode: null, durationMs: null, images: [] });
const write_call = (callId: string, path: string): AgentEventPayload => ({
  type: "tool_call_started",
  callId,
  name: "Write",
  toolType: "file_edit",
  input: { file_path: path, content: "a\nb\nc\nd\ne\n" },
  rawInput: null,
  title: null,
});
const done = (status: "success" | "error", stopReason: string | null, finalText: string | null): AgentEventPayload => ({
  type: "turn_completed", status, stopReason, finalText, usage: null, durationMs: 5, head: null, authFailed: false,
});

test("a denied write reads as denied with the agent's reason, not as written; a write that ran keeps its counts", async () => {
  const s = "s-denied";
  const events = [
    prompt("add notes"),
    write_call("w1", "/home/dev/ux-repo/NOTES.md"),
    { type: "tool_call_completed", callId: "w1", result: result("The user denied permission to use Write.", true) },
    write_call("w2", "/home/dev/ux-repo/TODO.md"),
    { type: "tool_call_completed", callId: "w2", result: result("File created successfully", false) },
    done("success", null, "I could not write the notes."),
  ].map((p, k) => ev(s, k, p as AgentEventPayload));
  const page = await h.open({ sessions: [{ item: { sessionId: s, title: "Notes" }, events }] });
  await page.getByRole("button", { name: "Notes" }).click();
  const denied = page.locator('.tool-row[data-call="w1"]');
  await expect.poll(() => denied.innerText()).toMatch(/^Denied\s*Write\s*ux-repo\/NOTES\.md\s*The user denied permission to use Write\.$/);
  expect(await denied.innerText()).not.toMatch(/Wrote|\+5/);
  // the refused call is not folded into a group with the write that ran
  await expect.poll(() => page.locator('.tool-row[data-call="w2"]').innerText()).toMatch(/^Wrote\s*TODO\.md\s*\+5$/);
  // the written file is a link to it; the refused one is not
  expect(await page.locator('.tool-row[data-call="w2"] .file-link').getAttribute("data-path")).toBe("/home/dev/ux-repo/TODO.md");
  expect(await denied.locator(".file-link").count()).toBe(0);
});

test("an answer cut off with Stop is marked stopped; a finished one and a failed one are not", async () => {
  const cases = [
    { name: "stopped", completed: done("error", "aborted_streaming", null), stopped: 1, failed: 0 },
    // Codex ends an interrupted turn with success and "interrupted"
    { name: "interrupted", completed: done("success", "interrupted", null), stopped: 1, failed: 0 },
    // fx and Grok answer a cancelled prompt "cancelled"
    { name: "cancelled", completed: done("success", "cancelled", null), stopped: 1, failed: 0 },
    { name: "finished", completed: done("success", null, "All done."), stopped: 0, failed: 0 },
    { name: "failed", completed: done("error", "max_turns", "Ran out of turns"), stopped: 0, failed: 1 },
  ];
  const sessions = cases.map((c) => ({
    item: { sessionId: `s-${c.name}`, title: `Turn ${c.name}` },
    events: [
      prompt("explain the parser"),
      { type: "assistant_text", block: { messageId: "m1", index: 0 }, text: "The parser reads one line at a time and" },
      c.completed,
    ].map((p, k) => ev(`s-${c.name}`, k, p as AgentEventPayload)),
  }));
  const page = await h.open({ sessions });
  for (const c of cases) {
    await page.getByRole("button", { name: `Turn ${c.name}` }).click();
    await page.locator(`[data-turn] .markdown`).getByText("The parser reads one line").first().waitFor();
    expect(await page.locator(".turn .stopped").count(), c.name).toBe(c.stopped);
    if (c.stopped) expect(await page.locator(".turn .stopped").innerText()).toBe("Stopped");
    expect(await page.locator(".turn .error-row").count(), c.name).toBe(c.failed);
  }
});

test("after 'Accept all edits this session' the permission control reads the mode the agent runs with, and the next send carries it", async () => {
  const s = "s-mode";
  const page = await h.open({ sessions: [{ item: { sessionId: s, title: "Edits", status: "in_progress", permissionMode: "manual" } }] });
  await page.getByRole("button", { name: "Edits" }).click();
  const control = page.getByRole("button", { name: "Permission mode" });
  await expect.poll(() => control.innerText()).toMatch(/Ask every time/);
  await fake(page, "agent_event", s, {
    type: "permission_requested", requestId: "p1", toolUseId: "t1", toolName: "Write", displayName: null, title: null, description: null,
    input: { file_path: "/home/dev/project/NOTES.md", content: "x" }, blockedPath: null, decisionReason: null, decisionReasonType: null, agentId: null,
    options: [
      { id: "once", label: "Allow once", kind: "once", behavior: "allow" },
      { id: "suggestion_0", label: "Accept all edits this session", kind: "switch_mode", behavior: "allow" },
      { id: "deny", label: "Deny", kind: "deny", behavior: "deny" },
    ],
  });
  await page.getByRole("group", { name: "Permission request" }).getByRole("button", { name: "Accept all edits this session" }).click();
  await expect.poll(() => fake(page, "calls_of", "respond_permission")).toEqual([{ sessionId: s, requestId: "p1", optionId: "suggestion_0" }]);
  await expect.poll(() => control.innerText()).toMatch(/Auto/);
  await fake(page, "agent_event", s, { type: "permission_decided", requestId: "p1", toolUseId: "t1", behavior: "allow", label: "Accept all edits this session", automatic: false });
  await fake(page, "agent_event", s, done("success", null, "ok"));
  await fake(page, "set_status", s, "idle");
  await page.getByRole("textbox").click();
  await page.keyboard.type("next");
  await page.keyboard.press("Enter");
  await expect.poll(() => fake<Record<string, unknown>[]>(page, "calls_of", "send_msg").then((c) => c.at(-1)?.permissionMode)).toBe("auto");

  // a refused answer leaves the control as it was
  const other = "s-mode-refused";
  const page2 = await h.open({ sessions: [{ item: { sessionId: other, title: "Refused", status: "in_progress", permissionMode: "manual" } }] });
  await fake(page2, "fail", "respond_permission", "no pending permission request p2");
  await page2.getByRole("button", { name: "Refused" }).click();
  await fake(page2, "agent_event", other, {
    type: "permission_requested", requestId: "p2", toolUseId: "t2", toolName: "Write", displayName: null, title: null, description: null,
    input: { file_path: "/home/dev/project/a.md" }, blockedPath: null, decisionReason: null, decisionReasonType: null, agentId: null,
    options: [{ id: "suggestion_0", label: "Accept all edits this session", kind: "switch_mode", behavior: "allow" }],
  });
  await page2.getByRole("button", { name: "Accept all edits this session" }).click();
  await page2.getByRole("alert").getByText("no pending permission request p2").waitFor();
  expect(await page2.getByRole("button", { name: "Permission mode" }).innerText()).toMatch(/Ask every time/);
});
