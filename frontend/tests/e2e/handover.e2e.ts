// What the layout hands to and takes from the session's browser and the
// conversation: the browser's shortcuts and first tabs, the link dialog, a
// picked element, the panel's Open button, the subagent and plan requests,
// the split group's panes and the crew strip's waiting question.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { draft, fake, start, type Harness } from "./harness";
import type { AgentEvent, AgentEventPayload } from "../../core/events";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

let seq = 0;
const ev = (sessionId: string, payload: AgentEventPayload, subagent: AgentEvent["subagent"] = null): AgentEvent => ({
  id: `h${seq}`, sessionId, harness: "claude_code", seq: seq++, ts: "2025-01-01T00:00:00.000Z", turnId: null, subagent, payload,
});
const user = (sessionId: string, text: string) => ev(sessionId, { type: "user_message", text, images: [], issues: [], baseline: null, queued: false, from: null, cwd: null });

const open_session = async (page: Page, title: string) => {
  await page.getByRole("button", { name: title, exact: true }).click();
  await expect.poll(() => page.locator(".header-title").innerText()).toBe(title);
};
const panel_of = (page: Page) => page.getByRole("complementary", { name: "Panel" });
const shown_tab = (page: Page) => panel_of(page).getByRole("tablist", { name: "Panel tabs" }).getByRole("tab", { selected: true }).innerText();
const tab_labels = (page: Page) => panel_of(page).locator(".browser-tab-label").allInnerTexts();
/** The agent opening a page in its session's browser, as the socket's browser verbs do. */
const agent_opens = (page: Page, sessionId: string, url: string) => fake(page, "invoke", "browser_open", { sessionId, url, newTab: true });

test("the agent's first browser tab opens the panel on Browser; the shortcuts reload, open a new tab and close tabs; Open takes the working directory", async () => {
  const app = { kind: "editor", name: "Code", path: "/usr/share/applications/code.desktop", icon: null };
  const page = await h.open({ sessions: [{ item: { sessionId: "s-w", title: "Web", cwd: "/home/dev/project/wt" } }], answers: { list_open_apps: [app] } });
  await open_session(page, "Web");
  expect(await panel_of(page).count()).toBe(0);
  await agent_opens(page, "s-w", "http://localhost:3000/");
  await expect.poll(() => shown_tab(page)).toBe("Browser");
  await expect.poll(() => tab_labels(page)).toEqual(["localhost:3000"]);
  // a tab without an error has error null, as the back end sends it
  expect(await panel_of(page).locator(".browser-tab-label").first().evaluate((el) => el.closest("[title]")?.getAttribute("title"))).toBe("http://localhost:3000/");

  await page.keyboard.press("Control+r");
  await expect.poll(() => fake(page, "calls_of", "browser_nav")).toEqual([{ sessionId: "s-w", action: "reload" }]);
  // a second tab is not the first: the panel closed by hand stays closed
  await page.keyboard.press("Control+e");
  await expect.poll(() => panel_of(page).count()).toBe(0);
  await agent_opens(page, "s-w", "http://localhost:3000/two");
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  expect(await panel_of(page).count()).toBe(0);
  await page.keyboard.press("Control+e");
  await expect.poll(() => tab_labels(page)).toEqual(["localhost:3000", "localhost:3000"]);

  await page.keyboard.press("Control+t");
  await expect.poll(() => tab_labels(page)).toEqual(["localhost:3000", "localhost:3000", "New tab"]);
  // the new-tab page is open: no reload, and the close key ends it first
  await page.locator("body").click({ position: { x: 5, y: 700 } });
  await page.keyboard.press("Control+r");
  await page.keyboard.press("Control+w");
  await expect.poll(() => tab_labels(page)).toEqual(["localhost:3000", "localhost:3000"]);
  await page.keyboard.press("Control+w");
  await expect.poll(() => tab_labels(page)).toEqual(["localhost:3000"]);
  expect(await fake(page, "calls_of", "browser_close")).toEqual([{ sessionId: "s-w", id: 2 }]);
  expect(await fake<unknown[]>(page, "calls_of", "browser_nav")).toHaveLength(1);

  const open = panel_of(page).locator(".open-in-main");
  await expect.poll(() => open.getAttribute("title")).toBe("Open in Code");
  await open.click();
  await expect.poll(() => fake(page, "calls_of", "open_in_app")).toEqual([{ appPath: app.path, path: "/home/dev/project/wt" }]);
});

test("a link opened in Tolk goes to a new tab of the session's browser, shown in the panel; a failed open falls back to the system browser", async () => {
  const id = "s-l";
  const page = await h.open({
    sessions: [{ item: { sessionId: id, title: "Linked" }, events: [user(id, "look"), ev(id, { type: "assistant_text", block: null, text: "See [the docs](https://example.org/d)." })] }],
  });
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: h.origin });
  await open_session(page, "Linked");
  const link = page.getByRole("link", { name: "the docs" });
  await link.click();
  const dialog = page.getByRole("dialog", { name: "Open this link?" });
  await dialog.getByText("In Tolk's browser, or in your default browser.").waitFor();
  expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("Open in Tolk");
  // the default button wears the primary colour, the others do not
  const wears_primary = await dialog.evaluate((d) => {
    const probe = document.createElement("span");
    probe.style.background = "var(--primary)";
    d.append(probe);
    const primary = getComputedStyle(probe).backgroundColor;
    probe.remove();
    return [...d.querySelectorAll("button")].map((b) => [b.textContent, getComputedStyle(b).backgroundColor === primary]);
  });
  expect(wears_primary).toEqual([["Copy link", false], ["Cancel", false], ["System browser", false], ["Open in Tolk", true]]);
  await page.keyboard.press("Enter");
  await expect.poll(() => fake(page, "calls_of", "browser_open")).toEqual([{ sessionId: id, url: "https://example.org/d", newTab: true }]);
  await expect.poll(() => shown_tab(page)).toBe("Browser");
  expect(await dialog.count()).toBe(0);

  await fake(page, "fail", "browser_open", "the browser is not running");
  await link.click();
  await dialog.getByRole("button", { name: "Open in Tolk" }).click();
  await expect.poll(() => fake(page, "calls_of", "shell:open_url")).toEqual([{ url: "https://example.org/d" }]);
  // the failure is not left under the browser's address bar
  expect(await panel_of(page).getByRole("alert").count()).toBe(0);

  await link.click();
  await dialog.getByRole("button", { name: "Copy link" }).click();
  await expect.poll(() => dialog.count()).toBe(0);
  expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("https://example.org/d");
});

test("an element picked in the full browser lands in the session's draft and the view returns to the chat", async () => {
  const page = await h.open({ sessions: [{ item: { sessionId: "s-p", title: "Picker" } }, { item: { sessionId: "s-o", title: "Other" } }] });
  await open_session(page, "Picker");
  await page.keyboard.press("Control+2");
  await page.locator('[data-view="browser"]:not(.hidden)').waitFor();
  const element = {
    url: "https://example.org/", title: "Example", selector: "#go", tag: "button", text: "Go", attrs: { id: "go" },
    styles: { color: "rgb(0, 0, 0)", background: "rgb(255, 255, 255)", font: "16px serif" }, rect: { x: 10, y: 20, width: 80, height: 30 },
  };
  await fake(page, "emit", "browser_pick", { sessionId: "s-p", element });
  await page.locator('[data-view="chat"]:not(.hidden)').waitFor();
  const want = 'Browser element: `#go` on https://example.org/\n<button id="go"> "Go" · 80×30 at (10, 20) · 16px serif · rgb(0, 0, 0) on rgb(255, 255, 255)';
  await expect.poll(() => draft(page)).toBe(want);
  await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("role"))).toBe("textbox");
  // a cancelled pick adds nothing; another session's pick goes to its own draft
  await fake(page, "emit", "browser_pick", { sessionId: "s-p", element: null });
  await fake(page, "emit", "browser_pick", { sessionId: "s-o", element: { ...element, selector: "#other" } });
  await open_session(page, "Other");
  await expect.poll(() => draft(page)).toMatch(/^Browser element: `#other` on/);
  await open_session(page, "Picker");
  await expect.poll(() => draft(page)).toBe(want);
});

test("a subagent row in the conversation opens its run in More; a plan approval's View plan opens the Plan tab", async () => {
  const id = "s-s";
  const sub = { id: "r1", label: "Explore" };
  const page = await h.open({
    sessions: [
      {
        item: { sessionId: id, title: "Planner", status: "in_progress" },
        events: [
          user(id, "look around"),
          ev(id, { type: "tool_call_started", callId: "r1", name: "Task", toolType: "other", input: { description: "Map the parser" }, rawInput: null, title: null }),
          ev(id, { type: "subagent_started", agentId: "task-1", label: "Explore", description: "Map the parser", prompt: "Read src/parse and list its entry points" }, sub),
        ],
      },
    ],
  });
  await open_session(page, "Planner");
  await page.locator(".conversation").getByRole("button", { name: "Map the parser" }).click();
  await expect.poll(() => shown_tab(page)).toBe("More");
  await panel_of(page).getByText("Read src/parse and list its entry points").waitFor();

  await fake(page, "agent_event", id, {
    type: "permission_requested", requestId: "q1", toolUseId: "u1", toolName: "ExitPlanMode", displayName: null, title: null,
    description: "Ready to **code**?", input: { plan: "1. read the parser\n2. fix the bug" }, blockedPath: null, decisionReason: null, decisionReasonType: null, agentId: null,
    options: [{ id: "o1", label: "Yes", kind: "once" }, { id: "o2", label: "No", kind: "deny" }],
  });
  const card = page.getByRole("group", { name: "Permission request" });
  await card.locator("strong").getByText("code").waitFor();
  expect(await card.getByRole("button").allInnerTexts()).toEqual(["View plan", "Yes", "No"]);
  await card.getByRole("button", { name: "View plan" }).click();
  await expect.poll(() => shown_tab(page)).toBe("Plan");
  await panel_of(page).getByText("fix the bug").waitFor();
});

test("in a split group the other panes dim while the focused one has a draft; pane numbers show with Control; the composer names its target", async () => {
  const page = await h.open(
    {
      projects: [
        { path: "/home/dev/api", name: "api", space: null, lastSelected: "2025-01-01T00:00:00.000Z" },
        { path: "/home/dev/web", name: "web", space: null, lastSelected: "2025-01-01T00:00:00.000Z" },
      ],
      sessions: [
        { item: { sessionId: "g-1", title: "First", projectPath: "/home/dev/api", cwd: "/home/dev/api" } },
        { item: { sessionId: "g-2", title: "Second", projectPath: "/home/dev/api", cwd: "/home/dev/api" } },
        { item: { sessionId: "g-3", title: "Third", projectPath: "/home/dev/web", cwd: "/home/dev/web" } },
      ],
    },
    { storage: { "qel.splitGroups": JSON.stringify([{ id: 4, columns: [["g-1", "g-3"], ["g-2"]], space: null }]) } },
  );
  await page.getByRole("button", { name: "First", exact: true }).click();
  await expect.poll(() => page.locator(".header-title").innerText()).toBe("Group 4");
  await expect.poll(() => page.getByRole("region").count()).toBe(3);
  const field = page.getByRole("textbox", { name: "api / First" });
  await field.waitFor();
  const dimmed = () => page.locator(".pane.dim").evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")));
  await field.fill("half a thought");
  await expect.poll(dimmed).toEqual(["Third", "Second"]);
  expect(await page.locator(".pane.dim").first().evaluate((e) => getComputedStyle(e).opacity)).toBe("0.35");
  await field.fill("");
  await expect.poll(dimmed).toEqual([]);

  // numbered across columns row by row: First 1, Second 2, Third 3
  const hint = (title: string) => page.getByRole("region", { name: title }).locator(".pane-header .shortcut-hint");
  await page.keyboard.down("Control");
  await expect.poll(() => hint("Third").innerText()).toMatch(/Alt\s*3/);
  await expect.poll(() => hint("Second").innerText()).toMatch(/Alt\s*2/);
  expect(await hint("First").count()).toBe(0);
  await page.keyboard.up("Control");
  await expect.poll(() => hint("Third").count()).toBe(0);
  expect(await page.getByRole("region", { name: "Third" }).getByRole("button", { name: "Close pane" }).getAttribute("title")).toBe("Close pane (Ctrl+W)");

  await page.keyboard.press("Control+Alt+3");
  await page.getByRole("textbox", { name: "web / Third" }).waitFor();
  await page.keyboard.press("Control+w");
  await expect.poll(() => page.getByRole("region").count()).toBe(2);
  // the closed pane's session was selected: another member takes its place
  await page.getByRole("textbox", { name: "First" }).waitFor();
});

test("a closed crew row whose session asks shows the question in the strip and answers it from there", async () => {
  const page = await h.open(
    {
      sessions: [
        { item: { sessionId: "c-root", title: "Captain" } },
        { item: { sessionId: "c-kid", title: "Deckhand", parentSessionId: "c-root", hidden: true, status: "in_progress" } },
      ],
    },
    { viewport: { width: 1400, height: 800 } },
  );
  await open_session(page, "Captain");
  const crew = page.getByRole("complementary", { name: "Crew" });
  await crew.getByRole("button", { name: /Deckhand/ }).waitFor();
  await fake(page, "agent_event", "c-kid", {
    type: "questions_asked", requestId: "q7", toolUseId: null, agentId: null,
    questions: [{ question: "Which branch?", header: null, multiSelect: false, options: [{ label: "main", description: null, preview: null }, { label: "dev", description: null, preview: null }] }],
  });
  await crew.getByText("Which branch?").waitFor();
  await crew.getByText("dev", { exact: true }).click();
  await crew.getByRole("button", { name: "Send" }).click();
  await expect.poll(() => fake(page, "calls_of", "answer_questions")).toEqual([{ sessionId: "c-kid", requestId: "q7", answers: { "Which branch?": "dev" } }]);
  // the row stays closed, and the selection stays on the root
  expect(await crew.getByRole("button", { name: /Deckhand/ }).getAttribute("aria-expanded")).toBe("false");
  expect(await page.locator(".header-title").innerText()).toBe("Captain");
});
