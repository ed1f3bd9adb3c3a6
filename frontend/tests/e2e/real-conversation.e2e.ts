// The conversation and the composer against the real back end: links and
// file paths in an answer, a question card answered from the keyboard, the
// slash menu of the agent's own commands, a task tag, an agent's notices.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test, vi } from "vitest";
import { draft, start, type Harness } from "./harness";
import { agent_input, new_task, REAL_JOURNEY_MS, REAL_WAIT } from "./real-backend";
import { can_use_tool, each_turn, INIT, message, opened_urls, project, result, says, send, stream, tool_result, with_project } from "./real-road";

vi.setConfig({ testTimeout: REAL_JOURNEY_MS });

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

test("an answer's links ask before opening, a Control-click opens at once; its file paths are links into the task's folder", async () => {
  const { made, before } = project({ "src/main.ts": "export {};\n" });
  const words = "Edited src/main.ts:3 and [docs](https://example.org/d). See example.com for more.";
  const { page, backend } = await h.open_real({ ...each_turn(says(words)), before });
  await send(page, "Edit it, as example.com does");
  const link = page.locator(`.turn .file-link[data-path="${join(made.dir, "src/main.ts")}"]`);
  await link.waitFor();
  expect(await link.getAttribute("title")).toBe("src/main.ts");
  // a bare address in a prompt is a button that opens it as a link
  await page.locator(".user-bubble").getByRole("button", { name: "example.com" }).click();
  const dialog = page.getByRole("dialog", { name: "Open this link?" });
  await dialog.getByText("https://example.com").waitFor();
  await dialog.getByRole("button", { name: "System browser" }).click();
  await expect.poll(() => opened_urls(backend), REAL_WAIT).toEqual([{ url: "https://example.com" }]);
  await page.locator(".turn").getByRole("link", { name: "docs" }).click({ modifiers: ["Control"] });
  await expect.poll(() => opened_urls(backend), REAL_WAIT).toEqual([{ url: "https://example.com" }, { url: "https://example.org/d" }]);
  expect(await page.getByRole("dialog").count()).toBe(0);
});

test("a folded turn's final answer links its file paths as the open turn does", async () => {
  const { made, before } = project({ "src/main.ts": "export {};\n" });
  const words = "Edited src/main.ts:3 after the checks.";
  const turn = [
    INIT,
    // three calls of different tools: three rows, so the finished turn folds
    ...[["a", "Bash", { command: "ls a" }], ["b", "Read", { file_path: "/w/src/main.ts" }], ["c", "Bash", { command: "ls c" }]].flatMap(([k, name, input]) => [
      message(`m-${k}`, [{ type: "tool_use", id: `t-${k}`, name, input }]),
      tool_result(`t-${k}`, "ok"),
    ]),
    message("m2", [{ type: "text", text: words }]),
    result(words),
  ];
  const { page } = await h.open_real({ ...each_turn(turn), before });
  await send(page, "Check and edit");
  const summary = page.locator(".turn").getByRole("button", { name: "3 tool calls" });
  await summary.waitFor(REAL_WAIT);
  const link = page.locator(`.turn .file-link[data-path="${join(made.dir, "src/main.ts")}"]`);
  // folded: the final text is drawn after the summary, its path a link
  await link.waitFor(REAL_WAIT);
  expect(await link.getAttribute("title")).toBe("src/main.ts");
  await summary.click();
  await expect.poll(() => link.count(), REAL_WAIT).toBe(1);
});

test("a link the default browser cannot open says so, with the desktop's reason, and copies the address", async () => {
  const { before } = project();
  const { page, backend } = await h.open_real({ ...each_turn(says("See [the docs](https://example.org/d).")), before, shell: { "shell:open_url": { $err: "Operation not supported" } } });
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
  await send(page, "Where are the docs?");
  await page.locator(".turn").getByRole("link", { name: "the docs" }).click({ modifiers: ["Control"] });
  const dialog = page.getByRole("dialog", { name: "Couldn't open this link" });
  await dialog.getByText("The default browser did not take it (Operation not supported). Copy it and open it yourself.").waitFor(REAL_WAIT);
  await dialog.getByText("https://example.org/d").waitFor();
  await dialog.getByRole("button", { name: "Copy link" }).click();
  await expect.poll(() => page.evaluate(() => navigator.clipboard.readText()), REAL_WAIT).toBe("https://example.org/d");
  expect(await page.getByRole("dialog").count()).toBe(0);
  expect(opened_urls(backend)).toEqual([{ url: "https://example.org/d" }]);
});

test("every address the window opens outside says so when the desktop refuses it: sign-in links, the agent's guide, Settings' pages, a link the page followed", async () => {
  const { page, backend } = await h.open_real({ before: with_project, without: ["gh", "codex"], shell: { "shell:open_url": { $err: "Operation not supported" } } });
  const settings_tab = async (name: string) => {
    if ((await page.getByRole("tablist", { name: "Settings" }).count()) === 0) await page.keyboard.press("Control+Comma");
    await page.getByRole("tablist", { name: "Settings" }).getByRole("tab", { name }).click();
  };
  const issues = async () => {
    if ((await page.locator(".header-title").innerText()) !== "Issues") await page.getByRole("button", { name: "Issues", exact: true }).click();
  };
  const cases: readonly (readonly [string, () => Promise<unknown>, string | RegExp])[] = [
    [
      "the agent notice's install guide",
      async () => {
        await page.getByRole("button", { name: "Model" }).click();
        await page.getByRole("menuitemradio", { name: "Codex (not installed)" }).click();
        await page.keyboard.press("Escape");
        await page.getByRole("note", { name: "Agent notice" }).getByRole("button", { name: "Install guide" }).click();
      },
      /^https:\/\//,
    ],
    ["Linear's key page", async () => (await issues(), page.getByRole("link", { name: "Create a key in Linear" }).click()), /linear\.app/],
    [
      "gh's sign-in page",
      async () => {
        await issues();
        await page.getByRole("radiogroup", { name: "Tracker" }).getByRole("radio", { name: "GitHub" }).click();
        await page.getByRole("heading", { name: "Sign in to GitHub" }).waitFor(REAL_WAIT);
        await page.getByRole("link", { name: "gh auth login" }).click();
      },
      /^https:\/\//,
    ],
    ["About's Report an issue", async () => (await settings_tab("About"), page.getByRole("button", { name: "Report an issue" }).click()), /\/issues\/new$/],
    ["the missing agent's guide in Accounts", async () => (await settings_tab("Accounts"), page.getByRole("button", { name: "Guide" }).click()), /^https:\/\//],
    [
      "a link the page followed, as the shell reports it",
      () => page.evaluate(() => window.__tolk_event?.("shell:open_url_failed", { url: "https://example.org/new-window", reason: "Operation not supported" })),
      "https://example.org/new-window",
    ],
  ];
  const dialog = page.getByRole("dialog", { name: "Couldn't open this link" });
  for (const [name, open, url] of cases) {
    const asked = opened_urls(backend).length;
    await open();
    await dialog.getByText("The default browser did not take it (Operation not supported). Copy it and open it yourself.").waitFor(REAL_WAIT);
    const shown = await dialog.locator(".link-target").innerText();
    expect(shown, name).toMatch(url);
    // the shell was asked for that very address (the page-followed one was asked by the shell itself)
    if (typeof url !== "string") expect(opened_urls(backend).slice(asked), name).toEqual([{ url: shown }]);
    await dialog.getByRole("button", { name: "Close" }).click();
    await expect.poll(() => dialog.count(), REAL_WAIT).toBe(0);
  }
});

test("a file link the agent wrote is drawn as a link, folded and unfolded, under the pointer too; a bare path as a mention", async () => {
  const { made, before } = project({ "src/main.ts": "export {};\n", "src/b.ts": "export {};\n" });
  const words = "See [the entry point](src/main.ts) and src/b.ts for the rest.";
  const turn = [
    INIT,
    ...[["a", "Bash", { command: "ls a" }], ["b", "Read", { file_path: "/w/src/main.ts" }], ["c", "Bash", { command: "ls c" }]].flatMap(([k, name, input]) => [
      message(`m-${k}`, [{ type: "tool_use", id: `t-${k}`, name, input }]),
      tool_result(`t-${k}`, "ok"),
    ]),
    message("m2", [{ type: "text", text: words }]),
    result(words),
  ];
  const { page } = await h.open_real({ ...each_turn(turn), before });
  await send(page, "Where is it?");
  const summary = page.locator(".turn").getByRole("button", { name: "3 tool calls" });
  await summary.waitFor(REAL_WAIT);
  const written = page.locator(`.turn .file-link[data-path="${join(made.dir, "src/main.ts")}"]`);
  const bare = page.locator(`.turn .file-link[data-path="${join(made.dir, "src/b.ts")}"]`);
  const look = (link: typeof written) =>
    link.evaluate((el) => {
      const own = getComputedStyle(el);
      const text = getComputedStyle(el.closest("p") ?? document.body);
      return { underlined: own.textDecorationLine.includes("underline"), coloured: own.color !== text.color };
    });
  for (const folded of [true, false]) {
    await written.waitFor(REAL_WAIT);
    expect(await written.innerText()).toBe("the entry point");
    expect(await look(written), folded ? "folded" : "unfolded").toEqual({ underlined: true, coloured: true });
    await written.hover();
    expect((await look(written)).underlined).toBe(true);
    // a bare path keeps the mention's look: coloured, not underlined
    expect(await look(bare)).toEqual({ underlined: false, coloured: false });
    if (folded) await summary.click();
  }
});

test("at 1024 by 700 a long unbroken path in an answer and in a prompt wraps inside its box, its last characters shown", async () => {
  const { before } = project();
  const long = `${"deeply/nested/".repeat(12)}src/app.ts:1)`;
  const { page } = await h.open_real({ ...each_turn(says(`Broken at (${long}`)), before, viewport: { width: 1024, height: 700 } });
  await send(page, `Why (${long}`);
  await page.locator(".turn").getByText("Broken at", { exact: false }).waitFor(REAL_WAIT);
  for (const box of [page.locator(".turn .markdown").last(), page.locator(".user-bubble .bubble").last()]) {
    const fit = await box.evaluate((el) => {
      const turn = el.closest(".turn")!.getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents(el);
      const rects = [...range.getClientRects()];
      return { right: Math.max(...rects.map((r) => r.right)), edge: Math.min(turn.right, el.getBoundingClientRect().right), lines: rects.length };
    });
    expect(fit.right).toBeLessThanOrEqual(fit.edge + 1);
    expect(fit.lines).toBeGreaterThan(1);
  }
});

test("a question card of Claude Code answered from the keyboard: the answers reach the agent", async () => {
  const option = (label: string) => ({ label, description: `${label} it is` });
  const questions = {
    questions: [
      { question: "Which database?", header: "Database", multiSelect: false, options: [option("Postgres"), option("SQLite")] },
      { question: "Which tests?", header: "Tests", multiSelect: true, options: [option("Unit"), option("E2E"), option("Bench")] },
    ],
  };
  const turn = [
    INIT,
    message("m1", [{ type: "tool_use", id: "toolu_q", name: "AskUserQuestion", input: questions }]),
    can_use_tool("ask-1", "AskUserQuestion", questions, "toolu_q"),
    { $await: "control_response" },
    message("m2", [{ type: "text", text: "Set up." }]),
    result("Set up."),
  ];
  const { before } = project();
  const { page, backend } = await h.open_real({ ...each_turn(turn), before });
  await send(page, "set it up");
  const card = page.getByRole("group", { name: "Questions" });
  await card.getByText("Which database?").waitFor();
  const focused = () => page.evaluate(() => document.activeElement?.closest("label")?.querySelector(".label")?.textContent ?? document.activeElement?.getAttribute("aria-label") ?? null);
  await expect.poll(focused, REAL_WAIT).toBe("Postgres");
  await page.keyboard.press("2");
  expect(await card.getByRole("radio", { name: "SQLite" }).isChecked()).toBe(true);
  await page.keyboard.press("Enter");
  await card.getByText("Question 2 of 2").waitFor();
  await page.keyboard.press("1");
  await page.keyboard.press("3");
  expect(await focused()).toBe("Bench");
  await page.keyboard.press("Enter");
  await page.locator(".turn").getByText("Set up.").waitFor();
  const answer = agent_input(backend).find((l) => (l as { type?: string }).type === "control_response") as { response: { request_id: string; response: { behavior: string; updatedInput?: { answers?: unknown } } } };
  expect(answer.response.request_id).toBe("ask-1");
  expect(answer.response.response.behavior).toBe("allow");
  expect(answer.response.response.updatedInput?.answers).toEqual({ "Which database?": "SQLite", "Which tests?": "Unit, Bench" });
});

test("the slash menu lists the agent's own commands; the one picked is sent and remembered", async () => {
  const { before } = project();
  const { page, backend } = await h.open_real({ ...each_turn(says("Reviewed.")), before });
  await page.getByRole("textbox").click();
  await page.keyboard.type("/rev");
  const menu = page.getByRole("listbox", { name: "Slash commands" });
  await expect.poll(() => menu.getByRole("option").first().innerText(), REAL_WAIT).toContain("/review");
  await page.keyboard.press("Enter");
  await page.keyboard.type("now");
  expect(await draft(page)).toBe("/review now");
  await page.keyboard.press("Enter");
  await page.locator(".turn").getByText("Reviewed.").waitFor();
  expect(JSON.stringify(agent_input(backend))).toContain("/review now");
  expect(await page.evaluate(() => localStorage.getItem("qel.recentCommands"))).toBe('["review"]');
});

test("the task menu tags a task the back end made; the prompt names it by title and id", async () => {
  const ids: string[] = [];
  const { before } = project(undefined, async (backend, repo) => {
    ids.push(await new_task(backend, repo.dir, "login", "Fix login"));
  });
  const { page, backend } = await h.open_real({ ...each_turn(says("Asked."), { login: "Fix login", ask: "Ask around" }), before });
  await page.getByRole("button", { name: "Fix login", exact: true }).waitFor();
  await page.getByRole("textbox").click();
  await page.keyboard.type("ask &fix");
  await page.getByRole("listbox", { name: "Tasks" }).getByRole("option", { name: "Fix login" }).click();
  await page.getByRole("textbox").locator(".chip.tok-session").getByText("Fix login").waitFor();
  await page.keyboard.press("Enter");
  await page.locator(".turn").getByText("Asked.").waitFor();
  expect(JSON.stringify(agent_input(backend))).toContain(`ask &Fix login (${ids[0]})`);
});

test("a turn that failed to sign in shows the not-logged-in notice with the back end's hint; Log in runs the login in a terminal", async () => {
  const { made, before } = project();
  const { page, backend } = await h.open_real({
    ...each_turn([INIT, result("Invalid API key · Please run /login", true)], {}, { FAKE_LOG: "${HOME}/.records/programs.log" }),
    before,
  });
  await send(page, "hello");
  const notice = page.getByRole("note", { name: "Agent notice" });
  await notice.getByText("Claude Code isn’t logged in").waitFor();
  const login = notice.getByRole("button", { name: "Log in" });
  expect(await login.getAttribute("title")).toMatch(/^Runs .+ in Terminal$/);
  await login.click();
  await expect.poll(() => notice.count(), REAL_WAIT).toBe(0);
  expect(backend.calls.filter((c) => c.cmd === "open_login_terminal").map((c) => c.args)).toEqual([{ harness: "claude_code", cwd: made.dir }]);
  await expect.poll(() => readFileSync(join(backend.records, "programs.log"), "utf8"), REAL_WAIT).toMatch(/^terminal /m);
});

test("a missing agent shows the back end's notice above the composer, with its install command", async () => {
  const { before } = project();
  const { page } = await h.open_real({ without: ["claude"], before });
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: h.origin });
  const notice = page.getByRole("note", { name: "Agent notice" });
  await notice.waitFor();
  const above = await notice.boundingBox();
  const field = await page.getByRole("textbox").boundingBox();
  expect(above!.y + above!.height).toBeLessThanOrEqual(field!.y);
  await notice.getByRole("button", { name: "Copy command" }).click();
  await notice.getByRole("button", { name: "Copied" }).waitFor();
  expect(await page.evaluate(() => navigator.clipboard.readText())).toMatch(/claude/);
});

test("Claude Code's subagent, background task, compaction and retry lines: drawn in the turn and in More, whose Stop all reaches the agent", async () => {
  const sys = (subtype: string, fields: object) => ({ type: "system", subtype, session_id: "${SESSION_ID}", ...fields });
  const task = (id: string, tool: string, description: string) => [
    message(`m-${id}`, [{ type: "tool_use", id: tool, name: "Task", input: { description, prompt: `${description}, then report`, subagent_type: "Explore" } }]),
    sys("task_started", { task_id: id, tool_use_id: tool, description, subagent_type: "Explore", task_type: "local_agent", prompt: `${description}, then report` }),
  ];
  const turn = [
    INIT,
    ...task("task-1", "toolu_a", "Map the parser"),
    sys("task_progress", { task_id: "task-1", tool_use_id: "toolu_a", description: "Reading files", subagent_type: "Explore", usage: { total_tokens: 12540 }, last_tool_name: "Read" }),
    ...task("task-2", "toolu_b", "Check the tests"),
    sys("background_tasks_changed", { tasks: [{ task_id: "b1", task_type: "local_bash", description: "dev server" }] }),
    sys("status", { status: "compacting" }),
    sys("compact_boundary", { compact_metadata: { trigger: "auto", pre_tokens: 5000, post_tokens: 1000, duration_ms: 10 } }),
    sys("api_retry", { attempt: 2, max_retries: 5, error_status: 529, error: "overloaded" }),
    // the turn runs on until both subagents are stopped
    { $await: "control_request:stop_task" },
    { $await: "control_request:stop_task" },
    result("Done."),
  ];
  const { before } = project();
  const { page, backend } = await h.open_real({ ...each_turn(turn), before });
  await send(page, "look around");
  await page.locator(".subagent-row").getByText("Reading files").waitFor();
  await page.getByRole("button", { name: "Show 1 background task in the subagent panel" }).waitFor();
  await page.getByText("Compacted Saved 4k tokens").waitFor();
  await page.getByText("Retrying — attempt 2 of 5 (529 overloaded)").waitFor();

  await page.keyboard.press("Control+e");
  const panel = page.getByRole("complementary", { name: "Panel" });
  await panel.getByRole("tab", { name: "More" }).click();
  await expect.poll(() => panel.locator("[data-run]").first().innerText(), REAL_WAIT).toMatch(/12\.5k/);
  await panel.getByText("2 running").waitFor();
  await panel.getByRole("button", { name: "Stop all" }).click();
  const stops = () => agent_input(backend).filter((l) => (l as { request?: { subtype?: string } }).request?.subtype === "stop_task").map((l) => (l as { request: { task_id: string } }).request.task_id);
  // both go out at once: their order on the agent's input is not fixed
  await expect.poll(() => stops().sort(), REAL_WAIT).toEqual(["task-1", "task-2"]);
});

test("a write Claude Code was refused reads as denied with its reason, not as written; the write that ran keeps its counts", async () => {
  const { made, before } = project();
  const path = (name: string) => join(made.dir, name);
  const write = (id: string, name: string) => message(`m-${id}`, [{ type: "tool_use", id, name: "Write", input: { file_path: path(name), content: "a\nb\nc\nd\ne\n" } }]);
  const turn = () => [
    INIT,
    write("w1", "NOTES.md"),
    tool_result("w1", "The user denied permission to use Write.", true),
    write("w2", "TODO.md"),
    tool_result("w2", `File created successfully at: ${path("TODO.md")}`, false),
    message("m3", [{ type: "text", text: "I could not write the notes." }]),
    result("I could not write the notes."),
  ];
  // the script is written once the repository's folder is known
  const { page } = await h.open_real({
    env: { FAKE_CLAUDE_SCRIPT: "${HOME}/claude.json" },
    before: async (backend) => {
      await before(backend);
      writeFileSync(join(backend.home, "claude.json"), JSON.stringify({ default: turn() }));
    },
  });
  await send(page, "add notes");
  await page.locator(".turn").getByText("I could not write the notes.").waitFor();
  const denied = page.locator('.tool-row[data-call="w1"]');
  await expect.poll(() => denied.innerText(), REAL_WAIT).toMatch(/^Denied\s*Write\s*project\/NOTES\.md\s*The user denied permission to use Write\.$/);
  expect(await denied.locator(".file-link").count()).toBe(0);
  await expect.poll(() => page.locator('.tool-row[data-call="w2"]').innerText(), REAL_WAIT).toMatch(/^Wrote\s*TODO\.md\s*\+5$/);
  expect(await page.locator('.tool-row[data-call="w2"] .file-link').getAttribute("data-path")).toBe(path("TODO.md"));
});

test("an answer with malformed links, streamed and stored, draws; its task opens again after a reload", async () => {
  const BAD = "Read [page](https://example.com/caf%E9) and [x](%E0%A4%A) first.";
  const pieces = BAD.match(/.{1,9}/gs)!.map((text) => stream({ type: "content_block_delta", index: 0, delta: { type: "text_delta", text } }));
  const turn = [
    INIT,
    stream({ type: "message_start", message: { id: "m1" } }),
    stream({ type: "content_block_start", index: 0, content_block: { type: "text", text: "" } }),
    ...pieces,
    message("m1", [{ type: "text", text: BAD }]),
    result(BAD),
  ];
  const { before } = project();
  const { page } = await h.open_real({ ...each_turn(turn), before });
  await send(page, "links?");
  const answer = page.locator(".turn .markdown").filter({ hasText: "first." });
  await answer.waitFor();
  expect(await answer.locator("a").evaluateAll((links) => links.map((a) => a.getAttribute("href")))).toEqual(["https://example.com/caf%E9", "%E0%A4%25A"]);
  await page.reload();
  await page.getByRole("button", { name: "Fix login redirect", exact: true }).click();
  await answer.waitFor();
  await page.getByRole("textbox").waitFor();
});

// Claude Code sends a finished block as a whole assistant line, streamed
// before or not (a subagent's never are), one block a line; a fake may
// send both blocks in one line. The text said before a permission request
// is read with the card open, once the agent has exited and when the task
// is opened again.
const SAY = "I will create the file now.";
const WRITE = { file_path: "/w/hello.txt", content: "hi\n" };
const WRITE_CALL = { type: "tool_use", id: "toolu_w", name: "Write", input: WRITE };
test.each([
  { shape: "a whole text line, then the call's line of the same message", lines: [message("m1", [{ type: "text", text: SAY }]), message("m1", [WRITE_CALL])] },
  { shape: "one line holding the text and the call", lines: [message("m1", [{ type: "text", text: SAY }, WRITE_CALL])] },
  { shape: "a text line and no line of the call", lines: [message("m1", [{ type: "text", text: SAY }])] },
  {
    shape: "the text streamed, its whole line, then the call's",
    lines: [
      stream({ type: "message_start", message: { id: "m1" } }),
      stream({ type: "content_block_start", index: 0, content_block: { type: "text", text: "" } }),
      stream({ type: "content_block_delta", index: 0, delta: { type: "text_delta", text: SAY } }),
      message("m1", [{ type: "text", text: SAY }]),
      stream({ type: "content_block_stop", index: 0 }),
      stream({ type: "content_block_start", index: 1, content_block: { type: "tool_use", id: "toolu_w", name: "Write", input: {} } }),
      message("m1", [WRITE_CALL]),
      stream({ type: "content_block_stop", index: 1 }),
    ],
  },
])("at 1024 by 700 the text before a permission request is drawn above the card, after the agent exits and when opened again: $shape", async ({ lines }) => {
  const turn = [INIT, ...lines, can_use_tool("ask-w", "Write", WRITE, "toolu_w"), { $await: "control_response" }, tool_result("toolu_w", "File created"), { $exit: 0 }];
  const { page } = await h.open_real({ ...each_turn(turn), before: with_project, viewport: { width: 1024, height: 700 } });
  const card = page.getByRole("group", { name: "Permission request" });
  // drawn once, inside the conversation's view, and above the card while it shows
  const said = () =>
    page.evaluate((words) => {
      const view = document.querySelector(".conversation")!.getBoundingClientRect();
      const texts = [...document.querySelectorAll(".turn .markdown")].filter((m) => m.textContent?.trim() === words);
      const box = texts[0]?.getBoundingClientRect();
      const ask = document.querySelector(".card.permission")?.getBoundingClientRect();
      return {
        count: texts.length,
        seen: box !== undefined && box.height > 0 && box.top >= view.top && box.bottom <= view.bottom,
        above_card: ask === undefined ? null : box !== undefined && box.bottom <= ask.top,
      };
    }, SAY);
  await send(page, "Create the file");
  await card.waitFor(REAL_WAIT);
  await expect.poll(said, REAL_WAIT).toEqual({ count: 1, seen: true, above_card: true });
  await card.getByRole("button", { name: "Allow once" }).click();
  await page.locator(".turn").getByText("the agent exited before the turn ended", { exact: false }).waitFor(REAL_WAIT);
  await expect.poll(said, REAL_WAIT).toEqual({ count: 1, seen: true, above_card: null });
  await page.reload();
  await page.getByRole("button", { name: "Fix login redirect", exact: true }).click();
  await page.locator(".user-bubble").getByText("Create the file").waitFor(REAL_WAIT);
  await expect.poll(said, REAL_WAIT).toEqual({ count: 1, seen: true, above_card: null });
});
