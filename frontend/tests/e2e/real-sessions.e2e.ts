// Sessions against the real back end: tolk-invoke with the fake agents of
// tests/fixtures on PATH, a scratch HOME and a scratch repository per journey.
import { afterAll, beforeAll, expect, test, vi } from "vitest";
import { draft, start, type Harness } from "./harness";
import { readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { agent_input, make_repo, REAL_JOURNEY_MS, REAL_WAIT } from "./real-backend";
import { acp_chunk, can_use_tool, claude, codex_delta, INIT, message, pick_harness, result, send, sends, stream, text, tokens, tool_result, with_project } from "./real-road";

// Each journey starts its own back end and real child processes (git, the
// fake agents and their title run): 8-10 s here when idle, up to 20 s with
// a load average of 40 on 8 cores, where the fake road's journeys take 12-18 s.
vi.setConfig({ testTimeout: REAL_JOURNEY_MS });

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

test("a new task with Claude Code: the prompt goes to the agent, its answer shows, the session reopens after a reload", async () => {
  const { page, backend } = await h.open_real({ before: with_project });
  await send(page, "Say hello");
  await page.locator(".user-bubble").getByText("Say hello").waitFor();
  // the fake agent answers "ok"; its title run names the task
  await page.locator(".turn").getByText("ok", { exact: true }).waitFor();
  await page.getByRole("button", { name: "Fix login redirect" }).waitFor();
  expect(await page.locator(".user-bubble").count()).toBe(1);
  expect(agent_input(backend)).toContainEqual(expect.objectContaining({ type: "user" }));
  await page.reload();
  await page.getByRole("button", { name: "Fix login redirect" }).click();
  await page.locator(".user-bubble").getByText("Say hello").waitFor();
  await page.locator(".turn").getByText("ok", { exact: true }).waitFor();
  expect(await draft(page)).toBe("");
});

const RESULT = { ...result("Done."), total_cost_usd: 0.01, usage: tokens(3, 2) };

test("an answer streams in; a follow-up sent meanwhile waits in the queue and comes back on Escape; Stop ends the turn", async () => {
  const script = claude([
    [
      INIT,
      stream({ type: "message_start", message: { id: "m1" } }),
      stream({ type: "content_block_start", index: 0, content_block: { type: "text", text: "" } }),
      stream({ type: "content_block_delta", index: 0, delta: { type: "text_delta", text: "Counting: 1, " } }),
      stream({ type: "content_block_delta", index: 0, delta: { type: "text_delta", text: "2, 3" } }),
      { $await: "control_request:interrupt" },
      { type: "user", session_id: "${SESSION_ID}", message: { role: "user", content: [{ type: "text", text: "[Request interrupted by user]" }] } },
      { type: "result", subtype: "error_during_execution", duration_ms: 9, session_id: "${SESSION_ID}", total_cost_usd: 0, usage: { input_tokens: 3, output_tokens: 1, cache_read_input_tokens: 0, cache_creation_input_tokens: 0 }, modelUsage: {}, terminal_reason: "aborted_streaming" },
    ],
  ]);
  const { page, backend } = await h.open_real({ ...script, before: with_project });
  await send(page, "Count to a million");
  await page.locator(".live-footer .markdown").getByText("Counting: 1, 2, 3").waitFor();
  await send(page, "also say the time");
  await page.locator(".queued").getByText("also say the time").waitFor();
  expect(await draft(page)).toBe("");
  await page.keyboard.press("Escape");
  await expect.poll(() => draft(page), REAL_WAIT).toBe("also say the time");
  expect(await page.locator(".queued").count()).toBe(0);
  // with a draft the button sends; emptied, it stops
  await page.getByRole("textbox").fill("");
  await page.getByRole("button", { name: "Stop" }).click();
  await page.locator(".note.stopped").getByText("Stopped").waitFor();
  expect(agent_input(backend)).toContainEqual(expect.objectContaining({ type: "control_request", request: expect.objectContaining({ subtype: "interrupt" }) }));
});

test("a permission card answers the agent's request, a question card its question, and the turn goes on to its answer", async () => {
  const questions = { questions: [{ question: "Which colour?", header: "Colour", options: [{ label: "Red" }, { label: "Blue", description: "calm" }] }] };
  const script = claude([
    [
      INIT,
      message("m1", [{ type: "tool_use", id: "toolu_1", name: "Bash", input: { command: "npm test" } }]),
      can_use_tool("perm-1", "Bash", { command: "npm test" }, "toolu_1"),
      { $await: "control_response" },
      tool_result("toolu_1", "12 passed"),
      message("m2", [{ type: "tool_use", id: "toolu_q", name: "AskUserQuestion", input: questions }]),
      can_use_tool("ask-1", "AskUserQuestion", questions, "toolu_q"),
      { $await: "control_response" },
      tool_result("toolu_q", "User answered: Blue"),
      text("m3", "Tests pass, and blue it is."),
      // as Claude Code sends it: the result repeats the turn's last text
      { ...RESULT, result: "Tests pass, and blue it is." },
    ],
  ]);
  const { page, backend } = await h.open_real({ ...script, before: with_project });
  await send(page, "Run the tests, then paint the button");
  const card = page.getByRole("group", { name: "Permission request" });
  await card.getByRole("button", { name: "Allow once" }).click();
  await expect.poll(() => page.getByRole("group", { name: "Permission request" }).count(), REAL_WAIT).toBe(0);
  const q = page.getByRole("group", { name: "Questions" });
  await q.getByText("Which colour?").waitFor();
  await q.getByText("Blue", { exact: true }).click();
  await q.getByRole("button", { name: "Send" }).click();
  await page.locator(".turn").getByText("Tests pass, and blue it is.").waitFor();
  const answers = agent_input(backend).filter((line) => (line as { type?: string }).type === "control_response") as { response: { request_id: string; response: Record<string, unknown> } }[];
  expect(answers.map((a) => [a.response.request_id, a.response.response.behavior])).toEqual([
    ["perm-1", "allow"],
    ["ask-1", "allow"],
  ]);
  expect(JSON.stringify(answers[1].response.response)).toContain("Blue");
});

test("Codex: the answer streams, Stop interrupts the turn and it reads as stopped, not failed", async () => {
  const codex = {
    turns: [
      [
        { method: "turn/started", params: { threadId: "${THREAD_ID}", turn: { id: "${TURN_ID}" } } },
        { method: "item/started", params: { threadId: "${THREAD_ID}", item: { type: "agentMessage", id: "msg-1" } } },
        codex_delta("Counting: 1, "),
        codex_delta("2, 3"),
      ],
    ],
    after: { "turn/interrupt": [{ method: "turn/completed", params: { threadId: "${THREAD_ID}", turn: { id: "${TURN_ID}", status: "interrupted" } } }] },
  };
  const { page, backend } = await h.open_real({
    env: { FAKE_CODEX_SCRIPT: "${HOME}/codex.json" },
    files: { "codex.json": codex },
    before: with_project,
  });
  await pick_harness(page, "Codex");
  await send(page, "Count to a million");
  await page.locator(".live-footer .markdown").getByText("Counting: 1, 2, 3").waitFor();
  await page.getByRole("button", { name: "Stop" }).click();
  await page.locator(".note.stopped").getByText("Stopped").waitFor();
  expect(await page.locator(".turn .error-row").count()).toBe(0);
  expect(agent_input(backend)).toContainEqual(expect.objectContaining({ method: "turn/interrupt" }));
});

const acp_answer = (words: string) => ({ turns: [[acp_chunk(words)]] });

test.each<{ agent: string; words: string; env: Record<string, string>; files: Record<string, unknown> }>([
  // pi 0.73's dialect, as installed
  { agent: "pi", words: "Hello", env: { FAKE_PI_MODE: "turns", FAKE_PI_DIALECT: "0.73" }, files: {} },
  { agent: "fx", words: "Hi from fx.", env: { FAKE_ACP_SCRIPT: "${HOME}/acp.json", FAKE_FX_MODELS: JSON.stringify({ ids: ["gpt-x"] }) }, files: { "acp.json": acp_answer("Hi from fx.") } },
  { agent: "Grok Build", words: "Hi from Grok.", env: { FAKE_ACP_SCRIPT: "${HOME}/acp.json" }, files: { "acp.json": acp_answer("Hi from Grok.") } },
])("$agent: a new task's prompt reaches the agent and its answer shows", async ({ agent, words, env, files }) => {
  const { page, backend } = await h.open_real({ env, files, before: with_project });
  await pick_harness(page, agent);
  await send(page, "Say hello");
  await page.locator(".user-bubble").getByText("Say hello").waitFor();
  await page.locator(".turn, .live-footer").getByText(words, { exact: true }).first().waitFor();
  expect(JSON.stringify(agent_input(backend))).toContain("Say hello");
});

test("after 'Accept all edits this session' the permission control reads the mode the agent now runs with, and the next prompt carries it", async () => {
  const write = { file_path: "/w/NOTES.md", content: "x" };
  const script = claude([
    [
      INIT,
      message("m1", [{ type: "tool_use", id: "toolu_w", name: "Write", input: write }]),
      { type: "control_request", request_id: "perm-w", request: { subtype: "can_use_tool", tool_name: "Write", input: write, tool_use_id: "toolu_w", permission_suggestions: [{ type: "setMode", mode: "acceptEdits", destination: "session" }] } },
      { $await: "control_response" },
      tool_result("toolu_w", "File created successfully"),
      text("m2", "Wrote the notes."),
      { ...RESULT, result: "Wrote the notes." },
    ],
  ]);
  const { page, backend } = await h.open_real({ ...script, before: with_project });
  const control = page.getByRole("button", { name: "Permission mode" });
  await control.click();
  await page.getByRole("menuitemradio", { name: "Ask every time" }).click();
  await expect.poll(() => control.innerText(), REAL_WAIT).toMatch(/Ask every time/);
  await send(page, "Write the notes");
  const card = page.getByRole("group", { name: "Permission request" });
  await card.getByRole("button", { name: "Accept all edits this session" }).click();
  await expect.poll(() => control.innerText(), REAL_WAIT).toMatch(/Auto/);
  await page.locator(".turn").getByText("Wrote the notes.").waitFor(REAL_WAIT);
  const answer = agent_input(backend).find((l) => (l as { type?: string }).type === "control_response") as { response: { request_id: string; response: Record<string, unknown> } };
  expect(answer.response.request_id).toBe("perm-w");
  expect(answer.response.response).toMatchObject({ behavior: "allow", updatedPermissions: [{ type: "setMode", mode: "acceptEdits", destination: "session" }] });
  await send(page, "next");
  await expect.poll(() => sends(backend).at(-1), REAL_WAIT).toMatchObject({ prompt: "next", permissionMode: "auto" });
  expect(await control.innerText()).toMatch(/Auto/);
});

test("a task another client deleted after this window had opened it says Session not found. when opened again, and leaves the sidebar", async () => {
  const { page, backend } = await h.open_real({ before: with_project });
  await send(page, "Say hello");
  await page.locator(".turn").getByText("ok", { exact: true }).waitFor();
  const row = page.getByRole("button", { name: "Fix login redirect" });
  await row.waitFor();
  const [item] = await backend.invoke<{ sessionId: string }[]>("list_session_index_items", { archived: false });
  // the transcript stays in this window's cache while the new-task screen shows
  await page.getByRole("button", { name: "New Task", exact: true }).click();
  expect(await backend.invoke("delete_session", { sessionId: item.sessionId })).toBe(true);
  await row.click();
  await page.getByRole("alert").getByText("Session not found.").waitFor(REAL_WAIT);
  await expect.poll(() => row.count(), REAL_WAIT).toBe(0);
});

// A log as the back end writes it: a prompt, an answer, and the item's record.
const logged = (id: string, cwd: string, title: string) => {
  const line = (seq: number, payload: Record<string, unknown>) =>
    JSON.stringify({ id: `${id.slice(0, -4)}${seq}000`, sessionId: id, harness: "claude_code", seq, ts: "2026-12-01T10:00:00.000Z", turnId: null, subagent: null, payload });
  return [
    line(0, { type: "user_message", text: "first prompt", images: [], issues: [], baseline: null, queued: false, from: null, cwd: null }),
    line(1, { type: "assistant_text", block: null, text: "Done." }),
    line(2, {
      type: "index_record", cwd, projectPath: cwd, branch: "main", worktreeName: null, worktreeRemoved: false, title, model: "opus", effort: "high",
      permissionMode: "plan", fast: false, threadId: null, forkFrom: null, parentSessionId: null, created: "2026-12-01T10:00:00.000Z", archived: false, pinned: false, hidden: false,
    }),
  ].join("\n") + "\n";
};

test("a session list that could not be read is made again from the logs and the window says so once, naming the kept file", async () => {
  const first = "0190a5b2-7c1e-7000-8000-00000000d0a1";
  const second = "0190a5b2-7c1e-7000-8000-00000000d0a2";
  let sessions = "";
  const { page, backend } = await h.open_real({
    before: async (backend) => {
      const { dir } = make_repo(backend.home, "project");
      await backend.invoke("add_project", { path: dir });
      sessions = join(backend.home, ".tolk", "sessions");
      writeFileSync(join(sessions, `${first}.jsonl`), logged(first, dir, "Fix the login page"));
      writeFileSync(join(sessions, `${second}.jsonl`), logged(second, dir, "Tidy the readme"));
      // cut short before the page is up: the next read mends it
      writeFileSync(join(sessions, "index.json"), `[{"sessionId":"${first}","harn`);
      await backend.invoke("list_session_index_items", { archived: false });
    },
  });
  const kept = () => readdirSync(sessions).filter((n) => n.startsWith("index.json.damaged-")).map((n) => join(sessions, n));
  const notice = page.getByRole("status").filter({ hasText: "Session list made again" });
  expect(kept()).toHaveLength(1);
  await notice.getByText(`The damaged file is kept as ${kept()[0]}.`, { exact: false }).waitFor();
  await page.getByRole("button", { name: "Fix the login page" }).waitFor();
  await page.getByRole("button", { name: "Tidy the readme" }).waitFor();
  await notice.getByRole("button", { name: "Got it" }).click();
  await expect.poll(() => notice.count()).toBe(0);
  // told once: a reload finds nothing more to tell
  await page.reload();
  await page.getByRole("button", { name: "Fix the login page" }).waitFor();
  await expect.poll(() => backend.calls.filter((c) => c.cmd === "take_list_rebuilt").length).toBe(2);
  expect(await notice.count()).toBe(0);

  // damaged while the window is open: mended at the next read, with no restart, and said
  writeFileSync(join(sessions, "index.json"), "");
  await backend.invoke("list_session_index_items", { archived: false });
  await expect.poll(() => kept().length).toBe(2);
  const newest = kept().sort().at(-1) as string;
  await notice.getByText(`The damaged file is kept as ${newest}.`, { exact: false }).waitFor();
  await page.getByRole("button", { name: "Tidy the readme" }).waitFor();
});
