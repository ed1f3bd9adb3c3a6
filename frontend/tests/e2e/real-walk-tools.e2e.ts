// Tool call rows and the hand-off strip against the real back end: Codex's
// commands and MCP call as its parser maps them, Claude Code's streamed
// write and empty edit, and the strip over a branch gh reports a pull request for.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test, vi } from "vitest";
import { fake, start, type Harness } from "./harness";
import { FAKE_GH, new_task, open_gate, REAL_JOURNEY_MS, REAL_WAIT } from "./real-backend";
import { claude, init, message, open_session, pick_harness, project, result, send, stream, text, tokens, tool_result, with_project } from "./real-road";

vi.setConfig({ testTimeout: REAL_JOURNEY_MS });

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

test("Codex: three commands make one group row that ran them, a failing one shows its exit code, a missing command is no error; an MCP call names its server and method; a viewed image shows in its row; a patch of two files opens each diff", async () => {
  const t = "${THREAD_ID}";
  const command = (id: string, cmd: string, status: string, exitCode: number, output: string) => [
    { method: "item/started", params: { threadId: t, item: { type: "commandExecution", id, command: cmd, status: "inProgress" } } },
    { method: "item/completed", params: { threadId: t, item: { type: "commandExecution", id, command: cmd, status, exitCode, aggregatedOutput: output } } },
  ];
  const mcp = { type: "mcpToolCall", id: "mcp-1", server: "github", tool: "create_issue", arguments: { title: "Broken build" } };
  const change = (path: string) => ({ path, kind: "update", diff: "@@ -1,2 +1,2 @@\n-old\n+new\n kept" });
  const patch = { type: "fileChange", id: "patch-1", status: "inProgress", changes: [change("/w/src/a.ts"), change("/w/src/b.ts")] };
  const codex = {
    turns: [
      [
        { method: "turn/started", params: { threadId: t, turn: { id: "${TURN_ID}" } } },
        { method: "item/started", params: { threadId: t, item: { type: "commandExecution", id: "cmd-0", command: "sleep 1", status: "inProgress" } } },
        { $sleep: 2 },
        { method: "item/completed", params: { threadId: t, item: { type: "commandExecution", id: "cmd-0", command: "sleep 1", status: "completed", exitCode: 0, aggregatedOutput: "" } } },
        { method: "item/completed", params: { threadId: t, item: { type: "agentMessage", id: "msg-0", text: "Now the checks." } } },
        ...command("cmd-1", "git status", "completed", 0, "clean\n"),
        ...command("cmd-2", "npm test", "failed", 1, "1 failing\n"),
        ...command("cmd-3", "frobnicate", "failed", 127, "zsh: command not found: frobnicate\n"),
        { method: "item/started", params: { threadId: t, item: { ...mcp, status: "inProgress" } } },
        { method: "item/completed", params: { threadId: t, item: { ...mcp, status: "completed", result: { content: [{ type: "text", text: "#9" }] } } } },
        ...["a.png", "b.png"].flatMap((name, k) => [
          { method: "item/started", params: { threadId: t, item: { type: "imageView", id: `img-${k}`, path: `/w/${name}` } } },
          { method: "item/completed", params: { threadId: t, item: { type: "imageView", id: `img-${k}`, path: `/w/${name}` } } },
        ]),
        { method: "item/started", params: { threadId: t, item: patch } },
        { method: "item/completed", params: { threadId: t, item: { ...patch, status: "completed" } } },
        { method: "item/completed", params: { threadId: t, item: { type: "agentMessage", id: "msg-1", text: "Filed it." } } },
        { method: "turn/completed", params: { threadId: t, turn: { id: "${TURN_ID}", status: "completed" } } },
      ],
    ],
  };
  const { page } = await h.open_real({ env: { FAKE_CODEX_SCRIPT: "${HOME}/codex.json" }, files: { "codex.json": codex }, before: with_project });
  await pick_harness(page, "Codex");
  await send(page, "Check and file it");
  // running: the verb of the table, drawn shimmering, with its command
  const live = page.locator('.tool-row[data-call="cmd-0"]');
  await live.locator(".verb.shimmer").getByText("Bash", { exact: true }).waitFor(REAL_WAIT);
  expect(await live.locator(".target").innerText()).toBe("sleep 1");
  const turn = page.locator(".turn").last();
  await turn.getByText("Filed it.").waitFor(REAL_WAIT);
  const folded = turn.getByRole("button", { name: /^\d+ tool calls/ });
  if (await folded.count()) await folded.click();
  const group = turn.locator(".tool-group").filter({ hasText: "3 commands" });
  await group.waitFor(REAL_WAIT);
  expect(await group.locator(".tool-head").innerText()).toMatch(/^Ran\s*3 commands/);
  await group.locator(".tool-head").click();
  // the open marker turns with the row
  await group.locator(":scope > .tool-head > .open-marker.open").waitFor(REAL_WAIT);
  const failing = group.locator('.tool-row[data-call="cmd-2"]');
  expect(await failing.locator(".exit").innerText()).toBe("exit 1");
  expect(await failing.getAttribute("class")).toContain("failed");
  // inside a group a row with a target leaves its verb out
  expect(await failing.locator(".verb").count()).toBe(0);
  const missing = group.locator('.tool-row[data-call="cmd-3"]');
  expect(await missing.locator(".exit").innerText()).toBe("exit 127");
  expect(await missing.getAttribute("class")).not.toContain("failed");
  await failing.locator(".tool-head").click();
  expect(await failing.locator(".command").innerText()).toBe("npm test");
  expect(await failing.locator(".result").innerText()).toBe("Error: 1 failing");
  expect(await failing.locator(".tool-head > .open-marker.open").count()).toBe(1);
  // a group's rows keep their returned images
  // a call that returned images stands alone and shows them in its row
  const viewed = turn.locator('.tool-row[data-call="img-1"]');
  expect(await viewed.locator(".tool-head").innerText()).toMatch(/^Viewed\s*b\.png/);
  await viewed.locator('.image-strip.returned img[alt="b.png"]').waitFor(REAL_WAIT);
  // several edits: a toggle per path opens its diff, the unchanged lines muted
  const edited = turn.locator('.tool-row[data-call="patch-1"]');
  expect(await edited.locator(".tool-head").innerText()).toMatch(/^Edited\s*2 files\s*\+2\s*-2/);
  await edited.locator(".tool-head").click();
  const toggle = edited.getByRole("button", { name: "src/a.ts", exact: true });
  expect(await toggle.getAttribute("title")).toBe("/w/src/a.ts");
  await toggle.click();
  const kept = edited.locator(".diff .ctx").getByText("kept");
  const muted = await edited.locator(".tool-head .target").evaluate((el) => getComputedStyle(el).color);
  expect(await kept.evaluate((el) => getComputedStyle(el).color)).toBe(muted);
  const call = turn.locator('.tool-row[data-call="mcp-1"]');
  expect(await call.locator(".tool-head").innerText()).toMatch(/^MCP\s*Github\s*Create Issue/);
  expect(await call.locator('[title="github · create_issue"]').innerText()).toBe("Github");
});

test("Claude Code: a streamed write counts its lines as they arrive and ends as written with ten added lines; an edit of nothing has no counts and no body; a ranged read shows its lines from the offset", async () => {
  const lines = Array.from({ length: 10 }, (_, k) => `line ${k + 1}`);
  const content = `${lines.join("\n")}\n`;
  const json = JSON.stringify({ file_path: "/w/notes.txt", content });
  const cut = json.indexOf("line 4");
  const write = { type: "tool_use", id: "t-write", name: "Write", input: { file_path: "/w/notes.txt", content } };
  const turn = [
    init(["Write", "Edit"]),
    stream({ type: "message_start", message: { id: "m1" } }),
    stream({ type: "content_block_start", index: 0, content_block: { type: "tool_use", id: "t-write", name: "Write", input: {} } }),
    stream({ type: "content_block_delta", index: 0, delta: { type: "input_json_delta", partial_json: json.slice(0, cut) } }),
    { $gate: "more" },
    stream({ type: "content_block_delta", index: 0, delta: { type: "input_json_delta", partial_json: json.slice(cut) } }),
    stream({ type: "content_block_stop", index: 0 }),
    message("m1", [write]),
    tool_result("t-write", "File created successfully at: /w/notes.txt"),
    message("m2", [{ type: "tool_use", id: "t-edit", name: "Edit", input: { file_path: "/w/notes.txt", old_string: "", new_string: "" } }]),
    tool_result("t-edit", "The file /w/notes.txt has been updated."),
    message("m-read", [{ type: "tool_use", id: "t-read", name: "Read", input: { file_path: "/w/notes.txt", offset: 5, limit: 2 } }]),
    tool_result("t-read", "     5\tline 5\n     6\tline 6"),
    text("m3", "Wrote the notes."),
    { ...result("Wrote the notes."), usage: tokens(3, 2) },
  ];
  const { page, backend } = await h.open_real({ ...claude([turn]), before: with_project });
  await send(page, "Write the notes");
  const streaming = page.locator(".tool-row.streaming");
  await streaming.waitFor(REAL_WAIT);
  // before its input arrives the row names what it writes: a file
  await expect.poll(() => streaming.innerText(), REAL_WAIT).toMatch(/^Writing\s*w\/notes\.txt\s*\+3$/);
  open_gate(backend, "more");
  const view = page.locator(".turn").last();
  await view.getByText("Wrote the notes.").waitFor(REAL_WAIT);
  const folded = view.getByRole("button", { name: /^\d+ tool calls/ });
  if (await folded.count()) await folded.click();
  const wrote = view.locator('.tool-row[data-call="t-write"]');
  expect(await wrote.locator(".verb").innerText()).toBe("Wrote");
  expect(await wrote.locator(".counts").innerText()).toBe("+10");
  const edit = view.locator('.tool-row[data-call="t-edit"]');
  expect(await edit.locator(".verb").innerText()).toBe("Edited");
  expect(await edit.locator(".counts").count()).toBe(0);
  // a ranged read shows its lines from the offset, the agent's numbers taken off
  const read = view.locator('.tool-row[data-call="t-read"]');
  // the file name is a link of its own: the row opens from its verb
  await read.locator(".tool-head .verb").click();
  await expect.poll(() => read.locator(".code-line").evaluateAll((els) => els.map((e) => [e.getAttribute("data-line"), e.textContent])), REAL_WAIT).toEqual([
    ["5", "5line 5"],
    ["6", "6line 6"],
  ]);
  // what the agent said may show; no diff does
  if (!(await edit.locator(".tool-head").isDisabled())) await edit.locator(".tool-head").click();
  expect(await edit.locator(".diff, .diff-view, .edits").count()).toBe(0);
});

test("the hand-off strip offers no Create PR for a dirty branch gh reports an open pull request for", async () => {
  const { before } = project(undefined, async (backend, repo) => {
    repo.git("remote", "add", "origin", "git@github.com:octo/repo.git");
    repo.git("checkout", "-q", "-b", "feature");
    writeFileSync(join(repo.dir, "b.txt"), "new\n");
    await new_task(backend, repo.dir, "marked", "Marked");
  });
  const rules = [
    { args: ["repo", "view"], stdout: "octo/repo\n" },
    { args: ["api", "graphql"], contains: "merged: pullRequests", stdout_file: "pr_marks.json" },
    { args: ["api", "graphql"], stdout_file: "branch_prs.json" },
  ];
  const { page } = await h.open_real({
    path: [FAKE_GH],
    env: { FAKE_TITLES: JSON.stringify({ marked: "Marked" }), FAKE_GH_RULES: "${HOME}/gh-rules.json" },
    files: { "gh-rules.json": rules },
    before,
  });
  await open_session(page, "Marked");
  const strip = page.getByRole("toolbar", { name: "Hand off" });
  await expect.poll(() => strip.getByRole("button").allInnerTexts(), REAL_WAIT).toEqual(["Commit", "Run server"]);
});

// The terminal of the real back end outlives the call; a start that fails is the fake's to give.
test("a Log in that fails draws its error open in red under the button for a while; the notice stays", async () => {
  const done = { id: "a-0", sessionId: "s-auth", harness: "claude_code", seq: 0, ts: "2025-01-01T00:00:00.000Z", turnId: null, subagent: null, payload: { type: "turn_completed", status: "error", stopReason: null, finalText: null, usage: null, durationMs: 5, head: null, authFailed: true } };
  const page = await h.open({
    sessions: [{ item: { sessionId: "s-auth", title: "Auth" }, events: [done as never] }],
    answers: { agent_availability: [{ harness: "claude_code", available: true, label: "Claude Code", reason: null, loginCommand: "claude login", loginHint: null }] },
  });
  await page.getByRole("button", { name: "Auth", exact: true }).click();
  const notice = page.getByRole("note", { name: "Agent notice" });
  await notice.getByText("Claude Code isn’t logged in").waitFor();
  await fake(page, "fail", "open_login_terminal", "no terminal program was found");
  await notice.getByRole("button", { name: "Log in" }).click();
  const tip = notice.getByRole("tooltip");
  await tip.getByText("no terminal program was found").waitFor();
  expect(await tip.evaluate((el) => getComputedStyle(el).color)).toBe(await notice.getByRole("button", { name: "Log in" }).evaluate((el) => getComputedStyle(el).color));
  await expect.poll(() => tip.count(), REAL_WAIT).toBe(0);
  expect(await notice.getByRole("button", { name: "Log in" }).getAttribute("title")).toBe("Runs claude login in Terminal");
  expect(await notice.count()).toBe(1);
});
