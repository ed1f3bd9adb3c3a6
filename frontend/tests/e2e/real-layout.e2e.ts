// The window around the conversation against the real back end: the
// sidebar's tasks as tolk-invoke keeps them, notices of tasks finishing out
// of view, the header and hand-off strip over a real checkout, the views,
// the panel and its tabs, the issues view and the settings page.
import { spawnSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, test, vi } from "vitest";
import { start, type Harness } from "./harness";
import { agent_input, close_gate, FAKE_GH, new_task, open_gate, REAL_JOURNEY_MS, REAL_WAIT, replace_file } from "./real-backend";
import { each_turn, INIT, message, open_session, project, result, says, send, sidebar_row } from "./real-road";

vi.setConfig({ testTimeout: REAL_JOURNEY_MS });

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

const sidebar_order = (page: Page) => page.locator(".sidebar .section-heading, .sidebar .row-title").allInnerTexts();

test("tasks the back end made: pinned, settled and unsettled as it stores them, and searched whatever the case", async () => {
  const titles = { alpha: "Alpha work", beta: "Beta work" };
  const { before } = project(undefined, async (backend, repo) => {
    await new_task(backend, repo.dir, "alpha", "Alpha work");
    await new_task(backend, repo.dir, "beta", "Beta work");
  });
  const { page, backend } = await h.open_real({ ...each_turn(says("ok"), titles), before });
  await expect.poll(() => sidebar_order(page), REAL_WAIT).toEqual(["project", "Beta work", "Alpha work"]);
  await sidebar_row(page, "Alpha work").hover();
  await sidebar_row(page, "Alpha work").getByRole("button", { name: "Pin" }).click();
  await expect.poll(() => sidebar_order(page), REAL_WAIT).toEqual(["Pinned", "Alpha work", "project", "Beta work"]);
  // kept by the back end, not by the page
  await page.reload();
  await expect.poll(() => sidebar_order(page), REAL_WAIT).toEqual(["Pinned", "Alpha work", "project", "Beta work"]);

  await sidebar_row(page, "Beta work").hover();
  await sidebar_row(page, "Beta work").getByRole("button", { name: "Settle" }).click();
  await expect.poll(() => sidebar_order(page), REAL_WAIT).toEqual(["Pinned", "Alpha work"]);
  await page.getByRole("button", { name: "Show settled" }).click();
  await expect.poll(() => sidebar_order(page), REAL_WAIT).toEqual(["project", "Beta work"]);
  expect((await backend.invoke<{ title: string }[]>("list_session_index_items", { archived: true })).map((i) => i.title)).toEqual(["Beta work"]);
  await sidebar_row(page, "Beta work").hover();
  await sidebar_row(page, "Beta work").getByRole("button", { name: "Unsettle" }).click();
  await expect.poll(() => sidebar_order(page), REAL_WAIT).toEqual(["Pinned", "Alpha work", "project", "Beta work"]);

  await page.getByRole("button", { name: "Search", exact: true }).click();
  await page.getByRole("textbox", { name: "Search tasks" }).fill("BETA");
  await expect.poll(() => page.locator(".sidebar .row-title").allInnerTexts(), REAL_WAIT).toEqual(["Beta work"]);
  await page.getByRole("textbox", { name: "Search tasks" }).fill("nothing here");
  await page.getByText('No tasks matching "nothing here".').waitFor();
});

test("a task finishing while another is shown raises its notice and the badge; the notice shortcut brings it forward, the session steps follow the sidebar", async () => {
  const { before } = project(undefined, async (backend, repo) => {
    open_gate(backend, "go");
    await new_task(backend, repo.dir, "kiwi", "First task");
    close_gate(backend, "go");
  });
  const { page, backend } = await h.open_real({ ...each_turn([INIT, { $gate: "go" }, message("m1", [{ type: "text", text: "done" }]), result("done")], { kiwi: "First task", mango: "Second task" }), before });
  await send(page, "mango");
  await page.getByRole("button", { name: "Second task", exact: true }).waitFor();
  await open_session(page, "First task");
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  // where the transcript and the composer are: a notice coming moves neither
  const places = () =>
    page.evaluate(() =>
      [".conversation", ".composer-slot"].map((s) => {
        const r = document.querySelector(s)!.getBoundingClientRect();
        return [s, r.top, r.left, r.height];
      }),
    );
  const before_notice = await places();
  open_gate(backend, "go");
  const notice = page.getByRole("status").filter({ hasText: "Task finished" });
  await notice.waitFor();
  expect(await places()).toEqual(before_notice);
  // opaque, over the content's top left under the header, clear of the sidebar
  const where = await notice.evaluate((el) => {
    const card = el.closest(".notice")!;
    const r = card.getBoundingClientRect();
    return {
      top: r.top - document.querySelector(".header")!.getBoundingClientRect().bottom,
      left: r.left - document.querySelector(".sidebar")!.getBoundingClientRect().right,
      background: getComputedStyle(card).backgroundColor,
    };
  });
  expect(where.top).toBeGreaterThanOrEqual(0);
  expect(where.top).toBeLessThan(20);
  expect(where.left).toBeGreaterThanOrEqual(0);
  expect(where.left).toBeLessThan(40);
  expect(where.background).not.toMatch(/rgba|\/ 0?\.|transparent/);
  // the badge is the window's: the page asks it through the shell
  await expect.poll(() => backend.calls.filter((c) => c.cmd === "shell:set_badge").at(-1)?.args, REAL_WAIT).toEqual({ count: 1 });
  // the notice shortcut takes it, as its View button does
  await page.keyboard.press("Control+g");
  await expect.poll(() => page.locator(".header-title").innerText(), REAL_WAIT).toBe("Second task");
  await page.locator(".turn").getByText("done", { exact: true }).waitFor();
  await expect.poll(() => page.getByRole("status").count(), REAL_WAIT).toBe(0);
  // the session steps follow the sidebar's order, newest first
  await page.locator("body").click({ position: { x: 600, y: 20 } });
  await page.keyboard.press("Control+Shift+ArrowDown");
  await expect.poll(() => page.locator(".header-title").innerText(), REAL_WAIT).toBe("First task");
  await page.keyboard.press("Control+Shift+ArrowUp");
  await expect.poll(() => page.locator(".header-title").innerText(), REAL_WAIT).toBe("Second task");
});

test("on main of a repository without a remote the hand-off strip offers no Create PR", async () => {
  const { before } = project({ "a.txt": "one\n" }, async (backend, repo) => {
    await new_task(backend, repo.dir, "local", "Local work");
    writeFileSync(join(repo.dir, "a.txt"), "one, edited\n");
  });
  const { page } = await h.open_real({ ...each_turn(says("ok"), { local: "Local work" }), before });
  await open_session(page, "Local work");
  const strip = page.getByRole("toolbar", { name: "Hand off" });
  await expect.poll(() => strip.getByRole("button").allInnerTexts(), REAL_WAIT).toEqual(["Commit", "Run server"]);
});

test("the header names the project, the task and its branch; the hand-off strip offers what the checkout's status allows and sends its prompt", async () => {
  const { before } = project({ "a.txt": "one\n" }, async (backend, repo) => {
    await new_task(backend, repo.dir, "tidy", "Tidy up");
    // a remote to push to: on main without one no pull request can be made
    const origin = join(backend.home, "origin.git");
    spawnSync("git", ["init", "-q", "--bare", origin]);
    repo.git("remote", "add", "origin", origin);
    repo.git("push", "-q", "origin", "main");
    repo.git("checkout", "-q", "-b", "feature");
    writeFileSync(join(repo.dir, "a.txt"), "one, edited\n");
    writeFileSync(join(repo.dir, "b.txt"), "new\n");
  });
  const { page, backend } = await h.open_real({ ...each_turn(says("ok"), { tidy: "Tidy up" }), before });
  await open_session(page, "Tidy up");
  await expect.poll(() => page.locator(".header").innerText(), REAL_WAIT).toMatch(/project\s*\/\s*Tidy up\s*feature/);
  const strip = page.getByRole("toolbar", { name: "Hand off" });
  await expect.poll(() => strip.getByRole("button").allInnerTexts(), REAL_WAIT).toEqual(["Commit", "Create PR", "Run server"]);
  await strip.hover();
  await strip.getByRole("button", { name: "Commit" }).click();
  await expect.poll(() => JSON.stringify(agent_input(backend)), REAL_WAIT).toContain("commit your changes");
});

test("the panel of a task that planned: its todo list opens it on More, the tabs in order with Plan, stepped by their shortcuts; Diff hides the composer and keeps the conversation", async () => {
  const todos = { todos: [{ content: "write the parser", status: "in_progress", activeForm: "Writing the parser" }, { content: "test it", status: "pending", activeForm: "Testing it" }] };
  const turn = [
    INIT,
    message("m1", [{ type: "tool_use", id: "toolu_todo", name: "TodoWrite", input: todos }]),
    { type: "user", session_id: "${SESSION_ID}", message: { role: "user", content: [{ type: "tool_result", tool_use_id: "toolu_todo", content: "Todos have been modified successfully." }] } },
    message("m2", [{ type: "tool_use", id: "toolu_plan", name: "ExitPlanMode", input: { plan: "## The plan\n\nParse first." } }]),
    { type: "user", session_id: "${SESSION_ID}", message: { role: "user", content: [{ type: "tool_result", tool_use_id: "toolu_plan", content: "User has approved your plan." }] } },
    message("m3", [{ type: "text", text: "Planned." }]),
    result("Planned."),
  ];
  const { before } = project();
  const { page } = await h.open_real({ ...each_turn(turn), before });
  await send(page, "make a plan");
  await page.locator(".turn").getByText("Planned.").waitFor();
  const panel = page.getByRole("complementary", { name: "Panel" });
  // the agent's new todo list opened the panel on More
  await expect.poll(() => panel.getByRole("tab", { selected: true }).innerText(), REAL_WAIT).toBe("More");
  await panel.getByText("write the parser").waitFor();
  expect(await page.getByRole("tablist", { name: "Panel tabs" }).getByRole("tab").allInnerTexts()).toEqual(["Changes", "Browser", "Plan", "More"]);
  await panel.getByRole("tab", { name: "Plan" }).click();
  await panel.getByRole("heading", { name: "The plan" }).waitFor();
  await page.keyboard.press("Control+Shift+BracketRight");
  await expect.poll(() => panel.getByRole("tab", { selected: true }).innerText(), REAL_WAIT).toBe("More");
  // wraps from the last tab to the first
  await page.keyboard.press("Control+Shift+BracketRight");
  await expect.poll(() => panel.getByRole("tab", { selected: true }).innerText(), REAL_WAIT).toBe("Changes");
  await page.keyboard.press("Control+Shift+BracketLeft");
  await expect.poll(() => panel.getByRole("tab", { selected: true }).innerText(), REAL_WAIT).toBe("More");
  await page.keyboard.press("Control+e");
  await expect.poll(() => panel.count(), REAL_WAIT).toBe(0);
  // the chosen tab is remembered for the task
  await page.keyboard.press("Control+e");
  await expect.poll(() => panel.getByRole("tab", { selected: true }).innerText(), REAL_WAIT).toBe("More");

  const switcher = page.getByRole("group", { name: "View" });
  // by name: beside the open panel the column is narrow and the views show icons
  expect(await switcher.getByRole("button").evaluateAll((buttons) => buttons.map((b) => b.getAttribute("aria-label")))).toEqual(["Chat", "Browser", "Diff", "Files"]);
  const conversation = await page.locator('[data-view="chat"] .centre').elementHandle();
  await switcher.getByRole("button", { name: "Diff" }).click();
  await expect.poll(() => page.getByRole("textbox").isVisible(), REAL_WAIT).toBe(false);
  await page.keyboard.press("Control+1");
  await expect.poll(() => page.getByRole("textbox").isVisible(), REAL_WAIT).toBe(true);
  // the same conversation, not a new one
  expect(await conversation!.evaluate((el) => el.isConnected)).toBe(true);
  await page.keyboard.press("Control+4");
  await expect.poll(() => switcher.getByRole("button", { name: "Files" }).getAttribute("aria-pressed"), REAL_WAIT).toBe("true");
});

test("the issues view replaces the work area; the settings page covers the window and only its own shortcuts act", async () => {
  const { before } = project(undefined, async (backend, repo) => {
    await new_task(backend, repo.dir, "issued", "Issued");
  });
  const { page, backend } = await h.open_real({ ...each_turn(says("ok"), { issued: "Issued" }), before });
  await open_session(page, "Issued");
  await page.keyboard.press("Control+i");
  await expect.poll(() => page.locator(".header-title").innerText(), REAL_WAIT).toBe("Issues");
  expect(await page.getByRole("group", { name: "View" }).count()).toBe(0);
  // no tracker in a scratch HOME: the connect screen
  await page.getByRole("heading", { name: "Connect Linear" }).waitFor();
  await open_session(page, "Issued");
  await page.getByRole("group", { name: "View" }).waitFor();

  await page.keyboard.press("Control+Comma");
  await page.locator(".settings-cover").waitFor();
  await page.keyboard.press("Control+n");
  await page.keyboard.press("Control+Equal");
  await expect.poll(() => backend.calls.filter((c) => c.cmd === "shell:set_zoom").map((c) => c.args), REAL_WAIT).toEqual([{ factor: 1.15 }]);
  expect(await page.locator(".header-title").innerText()).toBe("Issued");
});

test("a task whose branch has a pull request shows its mark as gh reports it; running checks take the place of the age", async () => {
  const { before } = project(undefined, async (backend, repo) => {
    repo.git("remote", "add", "origin", "git@github.com:octo/repo.git");
    repo.git("checkout", "-q", "-b", "feature");
    await new_task(backend, repo.dir, "marked", "Marked");
  });
  const rules = [
    { args: ["repo", "view"], stdout: "octo/repo\n" },
    // the marks' query, told from the branch's by its "merged" list
    { args: ["api", "graphql"], contains: "merged: pullRequests", stdout_file: "pr_marks.json" },
    { args: ["api", "graphql"], stdout_file: "branch_prs.json" },
  ];
  const turn = each_turn(says("ok"), { marked: "Marked" });
  const { page } = await h.open_real({
    path: [FAKE_GH],
    env: { ...turn.env, FAKE_GH_RULES: "${HOME}/gh-rules.json" },
    files: { ...turn.files, "gh-rules.json": rules },
    before,
  });
  await sidebar_row(page, "Marked").getByRole("img", { name: "Pull request #12 · open" }).waitFor();
  await sidebar_row(page, "Marked").getByLabel("Checks running").waitFor();
});

test("a child task the agent starts with tolk shows in the lead's crew strip, not in the sidebar; Show in sidebar lists it, Control-click opens it", async () => {
  // only the first agent starts one: the child runs the same script
  const spawn_once = 'mkdir "$FAKE_RECORD_DIR/spawned" 2>/dev/null && tolk new --hidden "mate, check the tests"';
  const turn = [INIT, { $run: { name: "new", argv: ["sh", "-c", spawn_once] } }, message("m1", [{ type: "text", text: "mate reporting in" }]), result("mate reporting in")];
  const { before } = project();
  const { page, backend } = await h.open_real({ ...each_turn(turn, { lead: "Lead", mate: "Mate" }), socket: true, before, viewport: { width: 1400, height: 800 } });
  await send(page, "lead the way");
  const crew = page.getByRole("complementary", { name: "Crew" });
  const mate = crew.getByRole("button", { name: /Mate/ });
  await mate.waitFor();
  await expect.poll(() => page.locator(".sidebar .row-title").allInnerTexts(), REAL_WAIT).toEqual(["Lead"]);
  const [strip, centre] = [await crew.boundingBox(), await page.locator(".centre").boundingBox()];
  // beside the conversation on a wide window
  expect(strip!.x).toBeGreaterThanOrEqual(centre!.x + centre!.width - 1);
  // the key that opens it in the main view is this desktop's
  expect(await mate.getAttribute("title")).toBe("Ctrl click to open in full view");
  // the child's face, drawn inline at 20 px: its body, then its eyes
  const face = mate.locator("svg.face");
  expect(await face.evaluate((e) => [e.getBoundingClientRect().width, e.querySelectorAll(":scope > g").length])).toEqual([20, 2]);
  await mate.click();
  await crew.getByText("mate reporting in").waitFor();

  await mate.click({ button: "right" });
  await page.getByRole("menuitem", { name: "Show in sidebar" }).click();
  await expect.poll(() => page.locator(".sidebar .row-title").allInnerTexts().then((t) => t.sort()), REAL_WAIT).toEqual(["Lead", "Mate"]);
  const items = await backend.invoke<{ title: string; hidden: boolean; parentSessionId: string | null }[]>("list_session_index_items", { archived: false });
  expect(items.find((i) => i.title === "Mate")).toMatchObject({ hidden: false, parentSessionId: expect.any(String) });
  await mate.click({ modifiers: ["Control"] });
  await expect.poll(() => page.locator(".header-title").innerText(), REAL_WAIT).toBe("Mate");
});

test("a finished turn reads the pull-request marks again; one turning ready raises its notice, whose Review opens the task's panel", async () => {
  const mark = (mergeStateStatus: string, checks: string) =>
    JSON.stringify({ data: { repository: { open: { nodes: [{ number: 12, headRefName: "feature", isDraft: false, mergeable: "MERGEABLE", mergeStateStatus, commits: { nodes: [{ commit: { statusCheckRollup: { state: checks } } }] } }] }, merged: { nodes: [] } } } });
  const rules = (marks: string) => [
    { args: ["repo", "view"], stdout: "octo/repo\n" },
    { args: ["api", "graphql"], contains: "merged: pullRequests", stdout: marks },
    { args: ["api", "graphql"], stdout_file: "branch_prs.json" },
  ];
  const { before } = project(undefined, async (backend, repo) => {
    repo.git("remote", "add", "origin", "git@github.com:octo/repo.git");
    open_gate(backend, "go");
    await new_task(backend, repo.dir, "kiwi", "Idle one");
    close_gate(backend, "go");
    repo.git("checkout", "-q", "-b", "feature");
  });
  const turn = each_turn([INIT, { $gate: "go" }, message("m1", [{ type: "text", text: "pushed" }]), result("pushed")], { kiwi: "Idle one", mango: "Runner" });
  const { page, backend } = await h.open_real({
    path: [FAKE_GH],
    env: { ...turn.env, FAKE_GH_RULES: "${HOME}/gh-rules.json" },
    files: { ...turn.files, "gh-rules.json": rules(mark("BLOCKED", "PENDING")) },
    before,
  });
  await send(page, "mango");
  await sidebar_row(page, "Runner").getByRole("img", { name: "Pull request #12 · open" }).waitFor();
  // GitHub now says it can be merged; the page learns it when the turn ends
  replace_file(join(backend.home, "gh-rules.json"), JSON.stringify(rules(mark("CLEAN", "SUCCESS"))));
  const asked = backend.calls.filter((c) => c.cmd === "pr_marks").length;
  open_gate(backend, "go");
  await page.locator(".turn").getByText("pushed", { exact: true }).waitFor();
  await expect.poll(() => backend.calls.filter((c) => c.cmd === "pr_marks").length, REAL_WAIT).toBeGreaterThan(asked);
  await open_session(page, "Idle one");
  const notice = page.getByRole("status").filter({ hasText: "Ready to merge" });
  await notice.getByRole("button", { name: /^Review/ }).click();
  await expect.poll(() => page.locator(".header-title").innerText(), REAL_WAIT).toBe("Runner");
  await page.getByRole("complementary", { name: "Panel" }).waitFor();
});
