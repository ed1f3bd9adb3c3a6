// The right panel and the centre's views: the view switcher keeping views
// alive, the panel's tabs and toggle, the plan and more tabs, the panel's
// stored width and resizer, the issues view and the settings page.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { fake, start, type Harness } from "./harness";
import type { AgentEvent, AgentEventPayload } from "../../core/events";
import { make_item } from "../fake-backend/index";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

let seq = 0;
const ev = (sessionId: string, payload: AgentEventPayload): AgentEvent => ({
  id: `p${seq}`, sessionId, harness: "claude_code", seq: seq++, ts: "2025-01-01T00:00:00.000Z", turnId: null, subagent: null, payload,
});
const user = (sessionId: string, text: string) => ev(sessionId, { type: "user_message", text, images: [], issues: [], baseline: null, queued: false, from: null, cwd: null });
const tool = (sessionId: string, callId: string, name: string, input: unknown) =>
  ev(sessionId, { type: "tool_call_started", callId, name, toolType: "other", input, rawInput: null, title: null });

const open_session = async (page: Page, title: string) => {
  await page.getByRole("button", { name: title, exact: true }).click();
  await expect.poll(() => page.locator(".header-title").innerText()).toBe(title);
};
const tab_names = (page: Page) => page.getByRole("tablist", { name: "Panel tabs" }).getByRole("tab").allInnerTexts();

test("views: Diff hides the composer and keeps the conversation; the shortcut and the switcher agree", async () => {
  const page = await h.open({ sessions: [{ item: { sessionId: "s-v", title: "Viewed" }, events: [user("s-v", "hello there")] }] });
  await open_session(page, "Viewed");
  const switcher = page.getByRole("group", { name: "View" });
  expect(await switcher.getByRole("button").allInnerTexts()).toEqual(["Chat", "Browser", "Diff", "Files"]);
  await page.getByText("hello there").waitFor();
  const conversation = await page.locator('[data-view="chat"] .centre').elementHandle();

  await switcher.getByRole("button", { name: "Diff" }).click();
  await expect.poll(() => page.getByRole("textbox").isVisible()).toBe(false);
  await expect.poll(() => page.getByText("hello there").isVisible()).toBe(false);
  expect(await switcher.getByRole("button", { name: "Diff" }).getAttribute("aria-pressed")).toBe("true");
  await page.keyboard.press("Control+1");
  await expect.poll(() => page.getByRole("textbox").isVisible()).toBe(true);
  // the same conversation, not a new one
  expect(await conversation!.evaluate((el) => el.isConnected)).toBe(true);
  expect(await page.locator('[data-view="changes"]').count()).toBe(1);
  await page.keyboard.press("Control+4");
  await expect.poll(() => switcher.getByRole("button", { name: "Files" }).getAttribute("aria-pressed")).toBe("true");
});

test("the panel: toggled by its button and shortcut, tabs in order with plan and more, stepped with the tab shortcuts", async () => {
  const id = "s-p";
  const page = await h.open({
    sessions: [
      {
        item: { sessionId: id, title: "Planned" },
        events: [
          user(id, "make a plan"),
          tool(id, "c1", "TodoWrite", { todos: [{ content: "write the parser", status: "in_progress" }, { content: "test it", status: "pending" }] }),
          tool(id, "c2", "ExitPlanMode", { plan: "## The plan\n\nParse first." }),
        ],
      },
    ],
  });
  await open_session(page, "Planned");
  expect(await page.getByRole("complementary", { name: "Panel" }).count()).toBe(0);
  const toggle = page.getByRole("button", { name: "Toggle panel" });
  await toggle.click();
  const panel = page.getByRole("complementary", { name: "Panel" });
  await panel.waitFor();
  expect(await tab_names(page)).toEqual(["Changes", "Browser", "Plan", "More"]);
  expect(await panel.getByRole("tab", { selected: true }).innerText()).toBe("Changes");

  await panel.getByRole("tab", { name: "Plan" }).click();
  await panel.getByRole("heading", { name: "The plan" }).waitFor();
  await page.keyboard.press("Control+Shift+BracketRight");
  await panel.getByText("write the parser").waitFor();
  await panel.getByText("No subagents in this session.").waitFor();
  expect(await panel.getByRole("heading", { name: "Background Tasks" }).count()).toBe(1);
  // wraps from the last tab to the first
  await page.keyboard.press("Control+Shift+BracketRight");
  await expect.poll(() => panel.getByRole("tab", { selected: true }).innerText()).toBe("Changes");
  await page.keyboard.press("Control+Shift+BracketLeft");
  await expect.poll(() => panel.getByRole("tab", { selected: true }).innerText()).toBe("More");

  await page.keyboard.press("Control+e");
  await expect.poll(() => panel.count()).toBe(0);
  // the chosen tab is remembered for the session
  await page.keyboard.press("Control+e");
  await expect.poll(() => page.getByRole("complementary", { name: "Panel" }).getByRole("tab", { selected: true }).innerText()).toBe("More");
});

test("a turn that changed the tree offers its changes on the closed panel's toggle", async () => {
  const id = "s-e";
  const based = { ...user(id, "edit"), payload: { ...(user(id, "edit").payload as Extract<AgentEventPayload, { type: "user_message" }>), baseline: "tree-1" } };
  const ended = ev(id, { type: "turn_completed", status: "success", stopReason: null, finalText: "Done.", usage: null, durationMs: null, head: "tree-2", authFailed: false });
  const page = await h.open({
    sessions: [{ item: { sessionId: id, title: "Edited" }, events: [based, ev(id, { type: "file_edits", callId: null, edits: [{ path: "a.ts", change: "update", unifiedDiff: null }] }), ended] }],
  });
  await open_session(page, "Edited");
  const toggle = page.getByRole("button", { name: "Show changes" });
  expect(await toggle.getAttribute("title")).toBe("Last turn's changes (Ctrl+E)");
  await toggle.click();
  await expect.poll(() => page.getByRole("complementary", { name: "Panel" }).getByRole("tab", { selected: true }).innerText()).toBe("Changes");
  await page.getByRole("button", { name: "Toggle panel" }).waitFor();
});

test("the panel's width: read per session with snapping, changed by the keyboard on its edge and stored at once", async () => {
  const page = await h.open(
    { sessions: [{ item: { sessionId: "s-n", title: "Narrow" } }, { item: { sessionId: "s-w", title: "Near" } }] },
    { viewport: { width: 1600, height: 800 }, storage: { "qel.rightPanelWidth.s-n": "330", "qel.rightPanelWidth.s-w": "505" } },
  );
  const panel = page.getByRole("complementary", { name: "Panel" });
  const width = () => panel.evaluate((el) => el.getBoundingClientRect().width);
  await open_session(page, "Narrow");
  await page.keyboard.press("Control+e");
  await expect.poll(width).toBe(330);
  await open_session(page, "Near");
  await page.keyboard.press("Control+e");
  await expect.poll(width).toBe(512);

  const edge = page.getByRole("separator", { name: "Resize panel" });
  expect(await edge.getAttribute("aria-valuemax")).toBe(String(1600 - 240 - 360));
  await edge.focus();
  // the panel is on the right: its edge moving left widens it
  await page.keyboard.press("ArrowLeft");
  await expect.poll(width).toBe(528);
  expect(await page.evaluate(() => localStorage.getItem("qel.rightPanelWidth.s-w"))).toBe("528");
  await page.keyboard.press("Home");
  await expect.poll(width).toBe(512);
});

test("the issues view replaces the work area; the settings page covers the window and only its own shortcuts act", async () => {
  const page = await h.open({ sessions: [{ item: { sessionId: "s-i", title: "Issued" } }] });
  await open_session(page, "Issued");
  await page.keyboard.press("Control+i");
  await expect.poll(() => page.locator(".header-title").innerText()).toBe("Issues");
  expect(await page.getByRole("group", { name: "View" }).count()).toBe(0);
  // the composer's field; the issues view has fields of its own
  expect(await page.getByRole("textbox", { name: /^(Describe a task|Send follow-up)/ }).count()).toBe(0);
  // a selection from the sidebar closes it
  await open_session(page, "Issued");
  await page.getByRole("group", { name: "View" }).waitFor();

  await page.keyboard.press("Control+Comma");
  await page.locator(".settings-cover").waitFor();
  expect(await page.locator(".app").getAttribute("aria-hidden")).toBe("true");
  await page.keyboard.press("Control+n");
  await page.keyboard.press("Control+Equal");
  await expect.poll(() => fake<unknown[]>(page, "calls_of", "shell:set_zoom")).toEqual([{ factor: 1.15 }]);
  expect(await page.locator(".header-title").innerText()).toBe("Issued");
});

test("entering the browser view hides the panel and the sidebar, with the notice only the first time; leaving brings back what it hid and takes the notice", async () => {
  const page = await h.open({ sessions: [{ item: { sessionId: "s-b", title: "Browsing" } }] });
  await open_session(page, "Browsing");
  await page.keyboard.press("Control+e");
  const panel = page.getByRole("complementary", { name: "Panel" });
  await panel.waitFor();
  const sidebar = page.getByRole("navigation", { name: "Sessions" });
  await page.keyboard.press("Control+2");
  await expect.poll(() => panel.count()).toBe(0);
  await expect.poll(() => sidebar.count()).toBe(0);
  const notice = page.getByRole("status").filter({ hasText: "Sidebar hidden" });
  await notice.getByText("The browser gets the full width. Turn this off in Settings → Appearance.").waitFor();
  expect(await page.evaluate(() => localStorage.getItem("qel.autoHideSidebarNoticed"))).toBe("true");

  // the notice speaks of the browser view: it goes with it
  await page.keyboard.press("Control+1");
  await panel.waitFor();
  await sidebar.waitFor();
  await expect.poll(() => notice.count()).toBe(0);
  // the second time only hides
  await page.keyboard.press("Control+2");
  await expect.poll(() => sidebar.count()).toBe(0);
  expect(await page.getByRole("status").count()).toBe(0);
  // shown by hand inside the browser view: leaving does not hide it again
  await page.keyboard.press("Control+b");
  await sidebar.waitFor();
  await page.keyboard.press("Control+1");
  await sidebar.waitFor();
});

// 2026-12: at 1024x700 the "Sidebar hidden" card lay over the address bar
// being typed in.
test.each([
  { width: 1024, height: 700 },
  { width: 1600, height: 1000 },
])("the browser view's notices start under its tabs and address bar, at $width x $height", async (viewport) => {
  const page = await h.open({ sessions: [{ item: { sessionId: "s-a", title: "Addressed" } }] }, { viewport });
  await open_session(page, "Addressed");
  await page.keyboard.press("Control+2");
  const card = page.getByRole("status").filter({ hasText: "Sidebar hidden" });
  await card.waitFor();
  const address = page.getByRole("textbox", { name: "Address" });
  const below_address = async () => {
    const [a, c] = [await address.boundingBox(), await card.boundingBox()];
    return a !== null && c !== null && c.y >= a.y + a.height;
  };
  await expect.poll(below_address).toBe(true);
  await address.click();
  await page.keyboard.type("localhost:3000");
  expect(await address.inputValue()).toBe("localhost:3000");
  // a second tab brings the strip: the cards move down with the address bar
  await fake(page, "invoke", "browser_open", { sessionId: "s-a", url: "http://localhost:3000/", newTab: true });
  await fake(page, "invoke", "browser_open", { sessionId: "s-a", url: "http://localhost:3000/two", newTab: true });
  await page.locator(".browser-tab-label").nth(1).waitFor();
  await expect.poll(below_address).toBe(true);
});

test("a new todo list opens the panel on More; a list sharing an item does not", async () => {
  const id = "s-t";
  const page = await h.open({ sessions: [{ item: { sessionId: id, title: "Todos", status: "in_progress" }, events: [user(id, "plan it")] }] });
  await open_session(page, "Todos");
  const write = (callId: string, items: string[]) =>
    fake(page, "agent_event", id, { type: "tool_call_started", callId, name: "TodoWrite", toolType: "other", input: { todos: items.map((content) => ({ content, status: "pending" })) }, rawInput: null, title: null });
  await write("t1", ["read the code"]);
  const panel = page.getByRole("complementary", { name: "Panel" });
  await expect.poll(() => panel.getByRole("tab", { selected: true }).innerText()).toBe("More");
  await page.keyboard.press("Control+e");
  await expect.poll(() => panel.count()).toBe(0);
  await write("t2", ["read the code", "fix it"]);
  // a later event drawn: the list before it had its chance to open the panel
  await fake(page, "agent_event", id, { type: "assistant_text", block: null, text: "noted" });
  await page.locator(".conversation").getByText("noted").waitFor();
  expect(await panel.count()).toBe(0);
  await write("t3", ["ship it"]);
  await panel.getByText("ship it").waitFor();
});

test("the sidebar's edge: arrows move it by 16 px and store it; Home restores the default", async () => {
  const page = await h.open({}, { viewport: { width: 1400, height: 800 } });
  const sidebar = page.getByRole("navigation", { name: "Sessions" });
  const width = () => sidebar.evaluate((el) => el.getBoundingClientRect().width);
  await expect.poll(width).toBe(240);
  const edge = page.getByRole("separator", { name: "Resize the sidebar" });
  expect(await edge.getAttribute("aria-valuemax")).toBe(String(1400 - 360));
  await edge.focus();
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("ArrowRight");
  await expect.poll(width).toBe(272);
  expect(await page.evaluate(() => localStorage.getItem("qel.sidebarWidth"))).toBe("272");
  await page.keyboard.press("Home");
  await expect.poll(width).toBe(240);
  await page.getByRole("button", { name: "Issues" }).click();
  await expect.poll(() => page.locator(".header-title").innerText()).toBe("Issues");
  expect(await page.getByRole("button", { name: "Issues" }).getAttribute("aria-pressed")).toBe("true");
  await page.getByRole("button", { name: "Settings" }).click();
  await page.locator(".settings-cover").waitFor();
});

test("keys the browser's native view forwards act as the page's shortcuts; the queue shortcut interrupts a turn with queued prompts", async () => {
  const page = await h.open({ sessions: [{ item: { sessionId: "s-k", title: "Keys", status: "in_progress" } }] });
  await open_session(page, "Keys");
  // Ctrl+E in the view: "ctrl" names the separate Control key (Super here), not held
  await fake(page, "emit", "cef_key", { key: "e", code: "KeyE", shift: false, alt: false, ctrl: false });
  await page.getByRole("complementary", { name: "Panel" }).waitFor();

  await page.keyboard.press("Control+Enter");
  expect(await fake(page, "calls_of", "interrupt_session")).toEqual([]);
  await page.getByRole("textbox").fill("and then this");
  await page.keyboard.press("Enter");
  await expect.poll(() => fake<unknown[]>(page, "calls_of", "send_msg").then((c) => c.length)).toBe(1);
  await page.locator("body").click({ position: { x: 5, y: 700 } });
  await page.keyboard.press("Control+Enter");
  await expect.poll(() => fake(page, "calls_of", "interrupt_session")).toEqual([{ sessionId: "s-k" }]);
});

test("a hidden crew row offers Show in sidebar; Ctrl with a click opens it in full view", async () => {
  const page = await h.open(
    { sessions: [{ item: { sessionId: "s-root", title: "Root" } }, { item: { sessionId: "s-kid", title: "Kid", parentSessionId: "s-root", hidden: true } }] },
    { viewport: { width: 1400, height: 800 } },
  );
  await open_session(page, "Root");
  const crew = page.getByRole("complementary", { name: "Crew" });
  const kid = crew.getByRole("button", { name: /Kid/ });
  await kid.click({ button: "right" });
  await page.getByRole("menuitem", { name: "Show in sidebar" }).click();
  await expect.poll(() => fake(page, "calls_of", "set_session_flags")).toEqual([{ sessionId: "s-kid", archived: null, pinned: null, hidden: false }]);
  await kid.click({ modifiers: ["Control"] });
  await expect.poll(() => page.locator(".header-title").innerText()).toBe("Kid");
  await expect.poll(() => page.getByRole("complementary", { name: "Crew" }).count()).toBe(0);
});

test("a finished turn reads the pull-request marks again; a pull request turning ready raises its notice, whose Review opens the panel", async () => {
  const mark = { number: 9, headRefName: "feat", isDraft: false, state: "OPEN", checksState: "CLEAR", mergeable: "MERGEABLE", mergeStateStatus: "BLOCKED" };
  const page = await h.open({
    sessions: [
      { item: { sessionId: "s-run", title: "Runner", branch: "feat", status: "in_progress" } },
      { item: { sessionId: "s-idle", title: "Idle", branch: "main" } },
    ],
    answers: { pr_marks: [mark] },
  });
  await open_session(page, "Runner");
  await page.getByRole("img", { name: "Pull request #9 · open" }).first().waitFor();
  await fake(page, "answer", "pr_marks", [{ ...mark, mergeStateStatus: "CLEAN" }]);
  await open_session(page, "Idle");
  await open_session(page, "Runner");
  const before = (await fake<unknown[]>(page, "calls_of", "pr_marks")).length;
  await fake(page, "set_status", "s-run", "completed");
  await expect.poll(() => fake<unknown[]>(page, "calls_of", "pr_marks").then((c) => c.length)).toBe(before + 1);
  const notice = page.getByRole("status").filter({ hasText: "Ready to merge" });
  await open_session(page, "Idle");
  await notice.getByRole("button", { name: /^Review/ }).click();
  await expect.poll(() => page.locator(".header-title").innerText()).toBe("Runner");
  await page.getByRole("complementary", { name: "Panel" }).waitFor();
});

test("More lists the subagent runs with their tokens; two live runs offer Stop all, and a row opens to its task", async () => {
  const id = "s-r";
  const sub = (run: string, payload: AgentEventPayload) => ({ ...ev(id, payload), subagent: { id: run, label: "Explore" } });
  const usage = (totalTokens: number) => ({ inputTokens: null, outputTokens: null, cachedInputTokens: null, cacheWriteTokens: null, reasoningTokens: null, totalTokens, costUsd: null, contextWindow: null, model: null, perModel: [] });
  const page = await h.open({
    sessions: [
      {
        item: { sessionId: id, title: "Delegating", status: "in_progress" },
        events: [
          user(id, "look around"),
          sub("r1", { type: "subagent_started", agentId: "task-1", label: "Explore", description: "Map the parser", prompt: "Read src/parse and list its entry points" }),
          sub("r1", { type: "subagent_progress", agentId: "task-1", description: "Reading files", lastTool: "Read", usage: usage(12_540) }),
          sub("r2", { type: "subagent_started", agentId: "task-2", label: "Explore", description: "Check the tests", prompt: "Run the tests" }),
        ],
      },
    ],
  });
  await open_session(page, "Delegating");
  await page.keyboard.press("Control+e");
  const panel = page.getByRole("complementary", { name: "Panel" });
  await panel.getByRole("tab", { name: "More" }).click();
  const first = panel.locator('[data-run="r1"]');
  await expect.poll(() => first.innerText()).toMatch(/Reading files\s*12\.5k/);
  await panel.getByText("2 running").waitFor();
  await panel.getByRole("button", { name: "Stop all" }).click();
  await expect.poll(() => fake(page, "calls_of", "stop_task")).toEqual([
    { sessionId: id, taskId: "task-1" },
    { sessionId: id, taskId: "task-2" },
  ]);
  await first.getByRole("button", { name: "Show" }).click();
  await first.getByText("Read src/parse and list its entry points").waitFor();
});

test("a hidden session's parent outside the loaded list is fetched once for the header", async () => {
  const page = await h.open({
    sessions: [{ item: { sessionId: "s-orphan", title: "Orphan", hidden: true, parentSessionId: "s-elsewhere" } }],
    answers: { session_index_item: make_item({ sessionId: "s-elsewhere", title: "Far parent" }) },
  });
  await open_session(page, "Orphan");
  await page.locator(".header-parent").getByText("Far parent").waitFor();
  expect(await fake(page, "calls_of", "session_index_item")).toEqual([{ sessionId: "s-elsewhere" }]);
});

test("at 900×650 with the sidebar and the panel open the header keeps the task's title and the panel shows every tab whole beside Open", async () => {
  const apps = [{ kind: "editor", name: "Code", path: "/usr/share/applications/code.desktop", icon: null }];
  const id = "s-narrow";
  const plan = ev(id, { type: "permission_requested", requestId: "r1", toolUseId: "t1", toolName: "ExitPlanMode", displayName: null, title: null, description: null, input: { plan: "Do it." }, blockedPath: null, decisionReason: null, decisionReasonType: null, agentId: null, options: [] });
  const page = await h.open(
    { sessions: [{ item: { sessionId: id, title: "Fix the login redirect loop", branch: "feature/login" }, events: [user(id, "plan it"), plan] }], answers: { list_open_apps: apps } },
    { viewport: { width: 900, height: 650 } },
  );
  await page.getByRole("button", { name: "Fix the login redirect loop", exact: true }).click();
  await page.getByRole("button", { name: "Toggle panel" }).click();
  const header = page.locator(".panel-header");
  await header.locator(".open-in").waitFor();
  await header.getByRole("tab", { name: "Plan" }).waitFor();
  const title = page.locator(".header-title");
  // the title shows some of its words, not an empty strip
  expect((await title.boundingBox())!.width).toBeGreaterThanOrEqual(60);
  expect(await title.innerText()).toBe("Fix the login redirect loop");
  const open = (await header.locator(".open-in").boundingBox())!;
  const tabs = await header.getByRole("tab").evaluateAll((els) =>
    els.map((t) => {
      const r = t.getBoundingClientRect();
      const list = t.parentElement!.getBoundingClientRect();
      return { name: t.textContent, left: r.left, right: r.right, whole: r.left >= list.left - 0.5 && r.right <= list.right + 0.5 && t.scrollWidth <= t.clientWidth };
    }),
  );
  expect(tabs.map((t) => t.name)).toEqual(["Changes", "Browser", "Plan"]);
  for (const t of tabs) {
    expect(t.whole, t.name ?? "").toBe(true);
    expect(t.right).toBeLessThanOrEqual(open.x);
  }
  expect(await page.getByRole("button", { name: "Toggle panel" }).getAttribute("title")).toMatch(/^Toggle Panel/);
});

// 2026-12: at 1024x700 with the panel open the header's "Toggle panel" lay a
// third under the panel while the branch was cut to "m…" beside some 50 px
// of empty header.
test.each([
  { width: 1024, height: 700 },
  { width: 1600, height: 1000 },
])("with the panel open the header's controls stay beside it and a short title leaves the branch whole, at $width x $height", async (viewport) => {
  const titles = ["Browsing", "Fix the login redirect loop on the settings page"];
  const page = await h.open({ sessions: titles.map((title, i) => ({ item: { sessionId: `s-h${i}`, title, branch: "main" } })) }, { viewport });
  const panel = page.getByRole("complementary", { name: "Panel" });
  const header = page.locator(".header");
  const whole = (name: string) => header.locator(name).evaluate((el) => el.scrollWidth <= el.clientWidth);
  for (const title of titles) {
    await page.getByRole("button", { name: title, exact: true }).click();
    await expect.poll(() => page.locator(".header-title").innerText()).toBe(title);
    // the panel opens per session
    if ((await panel.count()) === 0) await header.getByRole("button", { name: "Toggle panel" }).click();
    await panel.waitFor();
    const toggle = (await header.getByRole("button", { name: "Toggle panel" }).boundingBox())!;
    const edge = (await panel.boundingBox())!.x;
    expect(toggle.x + toggle.width, title).toBeLessThanOrEqual(edge);
    expect(await header.evaluate((el) => el.scrollWidth <= el.clientWidth), title).toBe(true);
    if (title === titles[0]) {
      expect(await whole(".header-branch"), "branch").toBe(true);
      expect(await whole(".header-title"), "title").toBe(true);
      // no reserve wider than the short title is left empty beside it
      const [t, b] = [(await header.locator(".header-title").boundingBox())!, (await header.locator(".header-branch").boundingBox())!];
      expect(b.x - (t.x + t.width)).toBeLessThanOrEqual(12);
    }
  }
});
