// The window around the conversation: notices and the badge, desktop
// notifications, the sidebar's settle and pin, the crew strip, split groups
// and the agent's own notice above the composer.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { fake, start, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

const row = (page: Page, title: string) => page.locator(".sidebar .session-row").filter({ has: page.getByRole("button", { name: title, exact: true }) });
const open_session = async (page: Page, title: string) => {
  await page.getByRole("button", { name: title, exact: true }).click();
  await expect.poll(() => page.locator(".header-title").innerText()).toBe(title);
};
const badges = (page: Page) => fake<{ count: number | null }[]>(page, "calls_of", "shell:set_badge").then((c) => c.map((x) => x.count));

test("a session finishing out of view in a focused window raises its notice and the badge; View brings it forward", async () => {
  const page = await h.open({
    sessions: [
      { item: { sessionId: "s-here", title: "Here", modified: "2025-01-02T00:00:00.000Z" } },
      { item: { sessionId: "s-away", title: "Away", status: "in_progress" } },
    ],
  });
  await open_session(page, "Here");
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await fake(page, "set_status", "s-away", "completed");
  const notice = page.getByRole("status").filter({ hasText: "Task finished" });
  await notice.waitFor();
  await expect.poll(() => badges(page).then((b) => b.at(-1))).toBe(1);
  expect(await fake<unknown[]>(page, "calls_of", "notify_session")).toEqual([]);
  // the selected session finishing is seen: no notice for it, and read at once
  await fake(page, "set_status", "s-here", "completed");
  await expect.poll(() => fake<unknown[]>(page, "calls_of", "mark_session_read")).toContainEqual({ sessionId: "s-here", read: true });
  expect(await page.getByRole("status").count()).toBe(1);

  await notice.getByRole("button", { name: /^View/ }).click();
  await expect.poll(() => page.locator(".header-title").innerText()).toBe("Away");
  await expect.poll(() => page.getByRole("status").count()).toBe(0);
  await expect.poll(() => badges(page).then((b) => b.at(-1))).toBe(null);
});

test("with the window in the background a finished or asking session posts a desktop notification; its click selects the session", async () => {
  const page = await h.open({
    sessions: [
      { item: { sessionId: "s-one", title: "One", status: "in_progress" } },
      { item: { sessionId: "s-two", title: "Two" } },
    ],
  });
  await page.getByRole("button", { name: "One", exact: true }).waitFor();
  await page.evaluate(() => window.dispatchEvent(new Event("blur")));
  await fake(page, "set_status", "s-one", "completed");
  await expect.poll(() => fake<unknown[]>(page, "calls_of", "notify_session")).toEqual([{ sessionId: "s-one", kind: "completed", title: "Task finished", body: "One" }]);
  await fake(page, "agent_event", "s-two", {
    type: "questions_asked", requestId: "q1", toolUseId: null, agentId: null,
    questions: [{ question: "Which one?", header: null, multiSelect: false, options: [{ label: "A", description: null, preview: null }] }],
  });
  await expect.poll(() => fake<unknown[]>(page, "calls_of", "notify_session").then((c) => c.at(-1))).toEqual({ sessionId: "s-two", kind: "asking", title: "Needs an answer", body: "Two" });
  expect(await page.getByRole("status").count()).toBe(0);

  await fake(page, "emit", "notification_activated", "s-one");
  await expect.poll(() => page.locator(".header-title").innerText()).toBe("One");
  expect(await row(page, "One").getAttribute("class")).toMatch(/selected/);
});

test("settling moves a session to the settled list; pinning puts it in Pinned above the projects, a pinned parent's child with it", async () => {
  const page = await h.open({
    sessions: [
      { item: { sessionId: "s-a", title: "Alpha", modified: "2025-01-03T00:00:00.000Z" } },
      { item: { sessionId: "s-b", title: "Beta", modified: "2025-01-02T00:00:00.000Z" } },
      { item: { sessionId: "s-c", title: "Gamma", modified: "2025-01-01T00:00:00.000Z" } },
      { item: { sessionId: "s-c1", title: "Gamma child", parentSessionId: "s-c", modified: "2025-01-04T00:00:00.000Z" } },
    ],
  });
  const order = () => page.locator(".sidebar .section-heading, .sidebar .row-title").allInnerTexts();
  await expect.poll(order).toEqual(["project", "Alpha", "Beta", "Gamma", "Gamma child"]);

  await row(page, "Gamma").hover();
  await row(page, "Gamma").getByRole("button", { name: "Pin" }).click();
  await expect.poll(order).toEqual(["Pinned", "Gamma", "Gamma child", "project", "Alpha", "Beta"]);
  expect(await fake<unknown[]>(page, "calls_of", "set_session_flags")).toEqual([{ sessionId: "s-c", archived: null, pinned: true, hidden: null }]);
  // pinned through its parent: no pin button of its own
  await row(page, "Gamma child").hover();
  expect(await row(page, "Gamma child").getByRole("button", { name: /^(Pin|Unpin)$/ }).count()).toBe(0);

  await row(page, "Beta").hover();
  await row(page, "Beta").getByRole("button", { name: "Settle" }).click();
  await expect.poll(order).toEqual(["Pinned", "Gamma", "Gamma child", "project", "Alpha"]);
  await page.getByRole("button", { name: "Show settled" }).click();
  await expect.poll(order).toEqual(["project", "Beta"]);
  // (the active list came whole in the first screen's answer)
  expect(await fake<unknown[]>(page, "calls_of", "list_session_index_items")).toEqual([{ archived: true }]);
  await row(page, "Beta").hover();
  await row(page, "Beta").getByRole("button", { name: "Unsettle" }).click();
  await expect.poll(order).toEqual(["Pinned", "Gamma", "Gamma child", "project", "Alpha", "Beta"]);
  await expect.poll(() => page.locator(".header-title").innerText()).toBe("Beta");
});

test("the search keeps titles containing the text whatever the case; a search with no match says so", async () => {
  const page = await h.open({
    sessions: [
      { item: { sessionId: "s-1", title: "Fix the login" } },
      { item: { sessionId: "s-2", title: "A prefix of things" } },
      { item: { sessionId: "s-3", title: "Write docs" } },
    ],
  });
  await page.getByRole("button", { name: "Search", exact: true }).click();
  await page.getByRole("textbox", { name: "Search tasks" }).fill("fix");
  await expect.poll(() => page.locator(".sidebar .row-title").allInnerTexts()).toEqual(["Fix the login", "A prefix of things"]);
  await page.getByRole("textbox", { name: "Search tasks" }).fill("nothing here ");
  await page.getByText('No tasks matching "nothing here".').waitFor();
  await page.keyboard.press("Escape");
  await expect.poll(() => page.locator(".sidebar .row-title").count()).toBe(3);
});

test("a long list's search follows keys typed faster than it draws to the last of them, and a cleared search gives the whole list back", async () => {
  const at = Date.parse("2025-06-01T00:00:00.000Z");
  const page = await h.open({
    sessions: Array.from({ length: 2500 }, (_, k) => ({ item: { sessionId: `s-${k}`, title: `Task ${k}`, modified: new Date(at - k * 60_000).toISOString() } })),
  });
  const titles = () => page.locator(".sidebar .row-title").allInnerTexts().then((t) => t.slice(0, 3));
  await expect.poll(titles).toEqual(["Task 0", "Task 1", "Task 2"]);
  await page.getByRole("button", { name: "Search", exact: true }).click();
  const field = page.getByRole("textbox", { name: "Search tasks" });
  await field.pressSequentially("task 12");
  await expect.poll(titles).toEqual(["Task 12", "Task 120", "Task 121"]);
  await field.press("Backspace");
  await expect.poll(titles).toEqual(["Task 1", "Task 10", "Task 11"]);
  await field.pressSequentially("x");
  await page.getByText('No tasks matching "task 1x".').waitFor();
  await field.press("Escape");
  await expect.poll(titles).toEqual(["Task 0", "Task 1", "Task 2"]);
});

test("a child session shows in the parent's crew strip, not in the sidebar; opening its row shows its conversation", async () => {
  const page = await h.open({
    sessions: [{ item: { sessionId: "s-lead", title: "Lead" } }],
  }, { viewport: { width: 1400, height: 800 } });
  await open_session(page, "Lead");
  expect(await page.getByRole("complementary", { name: "Crew" }).count()).toBe(0);
  const child = {
    sessionId: "s-mate", title: "Mate", parentSessionId: "s-lead", hidden: true, harness: "claude_code", cwd: "/home/dev/project", projectPath: "/home/dev/project",
    branch: "main", worktreeName: null, worktreeRemoved: false, model: "opus", effort: null, permissionMode: "auto", fast: false, status: "in_progress",
    forkFrom: null, threadId: null, issues: [], created: "2025-01-05T00:00:00.000Z", modified: "2025-01-05T00:00:00.000Z", archived: false, pinned: false,
  };
  await page.evaluate((item) => {
    window.__tolk_fake!.sessions.set(item.sessionId, { item: item as never, events: [] });
    window.__tolk_fake!.emit("session_created", item);
  }, child);
  const crew = page.getByRole("complementary", { name: "Crew" });
  await crew.getByRole("button", { name: /Mate/ }).waitFor();
  expect(await page.locator(".sidebar .row-title").allInnerTexts()).toEqual(["Lead"]);
  // beside the conversation on a wide window
  const strip = await crew.boundingBox();
  const centre = await page.locator(".centre").boundingBox();
  expect(strip!.x).toBeGreaterThanOrEqual(centre!.x + centre!.width - 1);

  await fake(page, "agent_event", "s-mate", { type: "assistant_text", block: null, text: "mate reporting in" });
  await crew.getByRole("button", { name: /Mate/ }).click();
  await crew.getByText("mate reporting in").waitFor();
  await expect.poll(() => fake<unknown[]>(page, "calls_of", "get_session_by_id").then((c) => c.map((x) => (x as { sessionId: string }).sessionId))).toContain("s-mate");
});

test("a row dropped on the left edge of the conversation opens both side by side; closing a pane ends the group", async () => {
  const page = await h.open({
    sessions: [
      { item: { sessionId: "s-left", title: "Lefty" } },
      { item: { sessionId: "s-right", title: "Righty" } },
    ],
  });
  await open_session(page, "Righty");
  const from = await page.getByRole("button", { name: "Lefty", exact: true }).boundingBox();
  const target = await page.locator(".centre").boundingBox();
  await page.mouse.move(from!.x + 10, from!.y + from!.height / 2);
  await page.mouse.down();
  await page.mouse.move(from!.x + 30, from!.y + from!.height / 2, { steps: 3 });
  // the centre of a lone session takes no drop
  await page.mouse.move(target!.x + target!.width / 2, target!.y + target!.height / 2, { steps: 5 });
  expect(await page.locator(".drop-label").count()).toBe(0);
  await page.mouse.move(target!.x + 20, target!.y + target!.height / 2, { steps: 5 });
  await expect.poll(() => page.locator(".drop-label").innerText()).toBe("Open on the left");
  await page.mouse.up();

  const panes = page.getByRole("region");
  await expect.poll(() => panes.count()).toBe(2);
  const [a, b] = await Promise.all([page.getByRole("region", { name: "Lefty" }).boundingBox(), page.getByRole("region", { name: "Righty" }).boundingBox()]);
  expect(a!.x + a!.width).toBeLessThanOrEqual(b!.x + 1);
  expect(Math.abs(a!.y - b!.y)).toBeLessThan(2);
  await expect.poll(() => page.locator(".header-title").innerText()).toBe("Group 1");
  expect(JSON.parse((await page.evaluate(() => localStorage.getItem("qel.splitGroups")))!)).toEqual([{ id: 1, columns: [["s-left"], ["s-right"]], space: null }]);
  await expect.poll(() => page.locator(".sidebar .section-heading").allInnerTexts()).toEqual(["Group 1"]);

  await page.getByRole("region", { name: "Lefty" }).getByRole("button", { name: "Close pane" }).click();
  await expect.poll(() => panes.count()).toBe(0);
  expect(JSON.parse((await page.evaluate(() => localStorage.getItem("qel.splitGroups")))!)).toEqual([]);
});

test("a missing agent shows its notice above the composer, with the install command and guide", async () => {
  const page = await h.open({
    answers: {
      agent_availability: [
        { harness: "claude_code", available: false, label: "Claude Code", reason: "Claude Code isn't installed.", installCommand: "npm i -g claude", docsUrl: "https://example.com/install", loginCommand: null, loginHint: null },
      ],
    },
  });
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: h.origin });
  const notice = page.getByRole("note", { name: "Agent notice" });
  await notice.getByText("Claude Code isn't installed.").waitFor();
  const above = await notice.boundingBox();
  const field = await page.getByRole("textbox").boundingBox();
  expect(above!.y + above!.height).toBeLessThanOrEqual(field!.y);
  await notice.getByRole("button", { name: "Copy command" }).click();
  await notice.getByRole("button", { name: "Copied" }).waitFor();
  expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("npm i -g claude");
  await notice.getByRole("button", { name: "Install guide" }).click();
  await expect.poll(() => fake<unknown[]>(page, "calls_of", "shell:open_url")).toEqual([{ url: "https://example.com/install" }]);
});

test("with self-update served: a menu check says up to date; a ready update waits for the running turn, and a failed relaunch says what to do", async () => {
  const page = await h.open({ serves: ["check_update", "install_update"], sessions: [{ item: { sessionId: "s-run", title: "Running", status: "in_progress" } }] });
  await expect.poll(() => fake<unknown[]>(page, "calls_of", "check_update")).toEqual([{ channel: "stable" }]);
  await fake(page, "emit", "check_update_requested", null);
  await page.locator(".update-widget").getByText("Up to date").waitFor();
  expect(await page.getByRole("dialog").count()).toBe(0);
  await fake(page, "emit", "update_status", { state: "downloading", version: "2.0.0", percent: 42 });
  await page.locator(".update-widget").getByText("Downloading v2.0.0 42%").waitFor();
  await fake(page, "emit", "update_status", { state: "ready", version: "2.0.0", notes: null });
  const restart = page.getByRole("button", { name: /Restart to update/ });
  expect(await restart.getAttribute("title")).toBe("Waiting for the running turn to finish.");
  // inert, not disabled: it still explains itself on hover
  expect(await restart.getAttribute("aria-disabled")).toBe("true");
  await restart.click({ force: true });
  expect(await fake<unknown[]>(page, "calls_of", "install_update")).toEqual([]);

  await fake(page, "set_status", "s-run", "idle");
  await expect.poll(() => restart.getAttribute("title")).toBe(null);
  await fake(page, "fail", "install_update", { stage: "relaunch", message: "open failed" });
  await restart.click();
  await page.getByText("Update installed. Quit and open Tolk again.").waitFor();
  expect(await fake<unknown[]>(page, "calls_of", "install_update")).toHaveLength(1);
});

test("the session steps follow the sidebar's order, pinned first; the notice shortcut takes the oldest notice", async () => {
  const page = await h.open({
    sessions: [
      { item: { sessionId: "k-1", title: "First", modified: "2025-01-03T00:00:00.000Z" } },
      { item: { sessionId: "k-2", title: "Second", modified: "2025-01-02T00:00:00.000Z", status: "in_progress" } },
      { item: { sessionId: "k-3", title: "Pinned one", modified: "2025-01-01T00:00:00.000Z", pinned: true } },
    ],
  });
  await page.getByRole("button", { name: "First", exact: true }).waitFor();
  const title = () => page.locator(".header-title").innerText();
  await page.keyboard.press("Control+Shift+ArrowDown");
  await expect.poll(title).toBe("Pinned one");
  await page.keyboard.press("Control+Shift+ArrowDown");
  await expect.poll(title).toBe("First");
  await page.keyboard.press("Control+Shift+ArrowUp");
  await expect.poll(title).toBe("Pinned one");

  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await fake(page, "set_status", "k-2", "completed");
  await page.getByRole("status").filter({ hasText: "Task finished" }).waitFor();
  await page.keyboard.press("Control+g");
  await expect.poll(title).toBe("Second");
  await expect.poll(() => page.getByRole("status").count()).toBe(0);
});

test("the header names the project, the session and its branch; the hand-off strip offers what the work status allows and sends its prompt", async () => {
  const page = await h.open({
    sessions: [
      { item: { sessionId: "w-clean", title: "Clean" } },
      { item: { sessionId: "w-dirty", title: "Dirty", branch: "feature" } },
    ],
  });
  await page.evaluate(() =>
    window.__tolk_fake!.on("work_status", () => ({ dirty: 0, branch: "main", upstream: null, ahead: 0, defaultBranch: "main", aheadOfBase: 0 })),
  );
  await open_session(page, "Clean");
  await expect.poll(() => page.locator(".header").innerText()).toMatch(/project\s*\/\s*Clean\s*main/);
  const strip = page.getByRole("toolbar", { name: "Hand off" });
  await expect.poll(() => strip.getByRole("button").allInnerTexts()).toEqual(["Run server"]);

  await page.evaluate(() =>
    window.__tolk_fake!.on("work_status", () => ({ dirty: 2, branch: "feature", upstream: null, ahead: 0, defaultBranch: "main", aheadOfBase: 0 })),
  );
  await open_session(page, "Dirty");
  await expect.poll(() => strip.getByRole("button").allInnerTexts()).toEqual(["Commit", "Create PR", "Run server"]);
  await strip.hover();
  await strip.getByRole("button", { name: "Commit" }).click();
  await expect.poll(() => fake<Record<string, unknown>[]>(page, "calls_of", "send_msg").then((c) => c.map((x) => [x.sessionId, x.prompt]))).toEqual([["w-dirty", "commit your changes"]]);
  expect(await fake<unknown[]>(page, "calls_of", "track_feature")).toEqual([{ feature: "handoff_commit" }]);
});

test("a turn that failed to sign in shows the not-logged-in notice; Log in opens the terminal and the notice goes until the next failure", async () => {
  const done = (seq: number, authFailed: boolean) => ({
    id: `a-${seq}`, sessionId: "s-auth", harness: "claude_code", seq, ts: "2025-01-01T00:00:00.000Z", turnId: null, subagent: null,
    payload: { type: "turn_completed", status: "error", stopReason: null, finalText: null, usage: null, durationMs: 5, head: null, authFailed },
  });
  const page = await h.open({
    sessions: [{ item: { sessionId: "s-auth", title: "Auth" }, events: [done(0, true) as never] }],
    answers: { agent_availability: [{ harness: "claude_code", available: true, label: "Claude Code", reason: null, loginCommand: "claude login", loginHint: "Sign in with your account." }] },
  });
  await open_session(page, "Auth");
  const notice = page.getByRole("note", { name: "Agent notice" });
  await notice.getByText("Claude Code isn’t logged in").waitFor();
  await notice.getByText("Sign in with your account.").waitFor();
  expect(await notice.getByRole("button", { name: "Log in" }).getAttribute("title")).toBe("Runs claude login in Terminal");
  await notice.getByRole("button", { name: "Log in" }).click();
  await expect.poll(() => notice.count()).toBe(0);
  expect(await fake<unknown[]>(page, "calls_of", "open_login_terminal")).toEqual([{ harness: "claude_code", cwd: "/home/dev/project" }]);
  await fake(page, "agent_event", "s-auth", done(1, true).payload);
  await notice.getByText("Claude Code isn’t logged in").waitFor();
});

test("asking twice leaves one notice with the newer label, at the end; the answer removes it", async () => {
  const page = await h.open({
    sessions: [
      { item: { sessionId: "q-here", title: "Here" } },
      { item: { sessionId: "q-ask", title: "Asker", status: "in_progress" } },
      { item: { sessionId: "q-done", title: "Finisher", status: "in_progress" } },
    ],
  });
  await open_session(page, "Here");
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  const permission = {
    type: "permission_requested", requestId: "p1", toolUseId: "t1", toolName: "Bash", displayName: null, title: null, description: null,
    input: { command: "ls" }, blockedPath: null, decisionReason: null, decisionReasonType: null, agentId: null,
    options: [{ id: "once", label: "Allow once", kind: "once", behavior: "allow" }],
  };
  await fake(page, "agent_event", "q-ask", permission);
  await fake(page, "set_status", "q-done", "completed");
  await fake(page, "agent_event", "q-ask", {
    type: "questions_asked", requestId: "q2", toolUseId: null, agentId: null,
    questions: [{ question: "Which?", header: null, multiSelect: false, options: [{ label: "A", description: null, preview: null }] }],
  });
  const labels = () => page.locator(".notice-label").allInnerTexts();
  await expect.poll(labels).toEqual(["Task finished", "Needs an answer"]);
  await fake(page, "agent_event", "q-ask", { type: "permission_decided", requestId: "p1", toolUseId: "t1", behavior: "allow", label: "Allow once", automatic: false });
  await expect.poll(labels).toEqual(["Task finished"]);
});

test("a row whose branch has a pull request shows its mark; running checks take the place of the age", async () => {
  const mark = { number: 7, headRefName: "feature", isDraft: false, state: "OPEN", checksState: "RUNNING", mergeable: "MERGEABLE", mergeStateStatus: "BLOCKED" };
  const page = await h.open({
    sessions: [
      { item: { sessionId: "m-1", title: "Marked", branch: "feature" } },
      { item: { sessionId: "m-2", title: "Plain", branch: "main" } },
    ],
    answers: { pr_marks: [mark] },
  });
  await row(page, "Marked").getByRole("img", { name: "Pull request #7 · open" }).waitFor();
  await row(page, "Marked").getByLabel("Checks running").waitFor();
  expect(await row(page, "Plain").getByRole("img").count()).toBe(0);
  expect(await fake<unknown[]>(page, "calls_of", "pr_marks")).toEqual([{ cwd: "/home/dev/project" }]);
});

test("the worktree notice after settling: opaque, over no control, its text on full lines, kept its 15 s and paused under the pointer", async () => {
  const page = await h.open({
    sessions: [
      { item: { sessionId: "w-keep", title: "Keep", modified: "2025-01-02T00:00:00.000Z" } },
      { item: { sessionId: "w-old", title: "Old work", worktreeName: "wt-old", cwd: "/home/dev/wt-old" } },
    ],
  });
  await open_session(page, "Keep");
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await row(page, "Old work").hover();
  await row(page, "Old work").getByRole("button", { name: "Settle" }).click();
  const card = page.locator(".notice", { hasText: "Delete worktree?" });
  await card.waitFor();
  const shown_at = Date.now();
  // opaque: nothing of the page shows through
  const background = await card.evaluate((c) => getComputedStyle(c).backgroundColor);
  expect(background).not.toMatch(/\/ 0?\.\d|, 0?\.\d+\)$|transparent/);
  // it covers no control of the window
  const covered = await card.evaluate((c) => {
    const box = c.getBoundingClientRect();
    return [...document.querySelectorAll("button, input, a[href], [role=tab], [role=textbox], [role=button]")]
      .filter((el) => !c.contains(el) && el.getClientRects().length > 0)
      .filter((el) => {
        const r = el.getBoundingClientRect();
        return r.width > 0 && r.height > 0 && r.left < box.right && r.right > box.left && r.top < box.bottom && r.bottom > box.top;
      })
      .map((el) => el.getAttribute("aria-label") ?? el.textContent?.trim() ?? el.tagName);
  });
  expect(covered).toEqual([]);
  // the detail runs on lines wide enough for its words: two lines at most
  const detail = card.locator(".notice-detail");
  expect(await detail.innerText()).toBe("Nothing unsaved is in it, and the chat stays either way.");
  const lines = await detail.evaluate((d) => Math.round(d.getBoundingClientRect().height / parseFloat(getComputedStyle(d).lineHeight || "16")));
  expect(lines).toBeLessThanOrEqual(2);
  // the bar runs down over 15 s: a fifth of it takes 3 s (seen from here a little less: the card
  // was up before the wait above returned); a 10 s bar would take 2 s
  const left = () => card.locator(".notice-bar").evaluate((b) => b.getBoundingClientRect().width / b.parentElement!.clientWidth);
  await expect.poll(left, { timeout: 15_000 }).toBeLessThan(0.8);
  expect(Date.now() - shown_at).toBeGreaterThanOrEqual(2_400);
  // under the pointer it stands still
  const box = (await card.boundingBox())!;
  await page.mouse.move(box.x + 10, box.y + 10);
  // once the pointer is in, two readings 300 ms apart agree
  let held = await left();
  await expect
    .poll(async () => {
      const before = held;
      const at = Date.now() + 300;
      await expect.poll(() => Date.now() >= at).toBe(true);
      held = await left();
      return Math.abs(held - before);
    }, { timeout: 5_000 })
    .toBeLessThan(0.001);
  const until = Date.now() + 1_500;
  await expect.poll(() => Date.now() >= until, { timeout: 5_000 }).toBe(true);
  expect(Math.abs((await left()) - held)).toBeLessThan(0.005);
  await card.getByRole("button", { name: /^Delete/ }).click();
  // with what the card showed: the back end refuses when more would go by then
  await expect
    .poll(() => fake(page, "calls_of", "remove_session_worktree"))
    .toEqual([{ sessionId: "w-old", shown: { exists: true, changedFiles: 0, unpushedCommits: 0, lockedBy: null } }]);
}, 40_000);
