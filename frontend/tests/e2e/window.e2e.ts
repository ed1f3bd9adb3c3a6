// What a new user meets in the window: the error line's lifetime, the
// worktree switch, the engine's own menu, and menus, lists and cards that
// stay readable and inside the window.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import type { AgentEvent, AgentEventPayload } from "../../core/events";
import { fake, start, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

const NOT_INSTALLED = "Claude Code isn't installed, so this session can't start.";
const PROJECTS = [
  { path: "/home/dev/project", name: "project", space: null, lastSelected: "2025-02-01T00:00:00.000Z" },
  { path: "/home/dev/notes", name: "notes", space: null, lastSelected: "2025-01-01T00:00:00.000Z" },
];
const REPO = { branches: ["main"], current: "main", defaultBase: "main", dirty: 0 };
const PLAIN = { branches: [], current: null, defaultBase: null, dirty: 0 };

const ev = (sessionId: string, seq: number, payload: AgentEventPayload): AgentEvent => ({
  id: `${sessionId}-${seq}`, sessionId, harness: "claude_code", seq, ts: "2025-01-01T00:00:00.000Z", turnId: null, subagent: null, payload,
});

const fail_a_send = async (page: Page) => {
  await fake(page, "fail", "send_msg", NOT_INSTALLED);
  await page.getByRole("textbox").fill("do the thing");
  await page.keyboard.press("Enter");
  await page.getByRole("alert").getByText(NOT_INSTALLED).waitFor();
};

test("the error line clears when the user switches the agent or the project", async () => {
  const page = await h.open({ projects: PROJECTS });
  await fail_a_send(page);
  await page.getByRole("button", { name: "Model" }).click();
  await page.getByRole("menuitemradio", { name: /^Codex/ }).click();
  await expect.poll(() => page.getByRole("alert").count()).toBe(0);

  await fail_a_send(page);
  await page.getByRole("button", { name: "Project", exact: true }).click();
  await page.getByRole("menuitemradio", { name: "notes" }).click();
  await expect.poll(() => page.getByRole("alert").count()).toBe(0);
});

test("no worktree switch for a folder that is not a git repository, and no worktree sent for it", async () => {
  const page = await h.open({ projects: PROJECTS, serves: ["list_branches"] }, { storage: { "qel.composerPrefs": JSON.stringify({ useWorktree: true }) } });
  await page.evaluate(
    ([plain, repo]) => window.__tolk_fake!.on("list_branches", ({ cwd }) => (cwd === "/home/dev/notes" ? plain : repo)),
    [PLAIN, REPO],
  );
  // the repository opened first
  await page.getByRole("switch", { name: "Worktree" }).waitFor();
  await page.getByRole("button", { name: "Project", exact: true }).click();
  await page.getByRole("menuitemradio", { name: "notes" }).click();
  await expect.poll(() => fake<unknown[]>(page, "calls_of", "list_branches").then((c) => c.length)).toBe(2);
  await expect.poll(() => page.getByRole("switch", { name: "Worktree" }).count()).toBe(0);
  await page.getByRole("textbox").fill("plain folder task");
  await page.keyboard.press("Enter");
  await expect.poll(() => fake<Record<string, unknown>[]>(page, "calls_of", "send_msg").then((c) => c.at(-1)?.useWorktree)).toBe(false);
});

test("a new task offers the mode last chosen for a new task, whatever a session chose since, also after a reload", async () => {
  const page = await h.open({
    sessions: [
      { item: { sessionId: "s-plan", title: "Planning", permissionMode: "plan" } },
      { item: { sessionId: "s-gone", title: "Gone", permissionMode: "bypassPermissions" } },
    ],
  });
  const control = page.getByRole("button", { name: "Permission mode" });
  await expect.poll(() => control.innerText()).toMatch(/Auto/);
  await control.click();
  await page.getByRole("menuitemradio", { name: "Ask every time" }).click();
  await page.getByRole("button", { name: "Planning" }).click();
  await expect.poll(() => control.innerText()).toMatch(/Plan/);
  await control.click();
  await page.getByRole("menuitemradio", { name: "Bypass permissions" }).click();
  await page.getByRole("button", { name: "New Task", exact: true }).click();
  await expect.poll(() => control.innerText()).toMatch(/Ask every time/);
  // a session that cannot be loaded leads back to the new-task screen, with the same offer
  await page.evaluate(() => window.__tolk_fake!.on("get_session_by_id", () => null));
  await page.getByRole("button", { name: "Gone" }).click();
  await page.getByRole("alert").getByText("Session not found.").waitFor();
  await expect.poll(() => control.innerText()).toMatch(/Ask every time/);
  await page.getByRole("button", { name: "Planning" }).click();
  await expect.poll(() => control.innerText()).toMatch(/Bypass permissions/);
  await page.reload();
  await expect.poll(() => control.innerText()).toMatch(/Ask every time/);
});

test("right-click shows no page menu of the engine, in the transcript and in the composer", async () => {
  const s = "s-menu";
  const page = await h.open({
    sessions: [{ item: { sessionId: s, title: "Menu" }, events: [ev(s, 0, { type: "assistant_text", block: { messageId: "m", index: 0 }, text: "hello there" })] }],
  });
  await page.getByRole("button", { name: "Menu" }).click();
  await page.getByText("hello there").waitFor();
  const prevented = (selector: string) =>
    page.evaluate((sel) => {
      const target = document.querySelector(sel)!;
      const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, button: 2 });
      target.dispatchEvent(e);
      return e.defaultPrevented;
    }, selector);
  expect(await prevented(".markdown")).toBe(true);
  expect(await prevented("[role=textbox]")).toBe(true);
  expect(await prevented(".sidebar")).toBe(true);
});

test("the '/' list stays inside the window and long argument hints stay on one line", async () => {
  const commands = Array.from({ length: 40 }, (_, k) => ({
    name: `command-${k}`,
    description: `Does thing number ${k} with a description long enough to need cutting short`,
    argumentHint: k % 2 ? "[--model <name>] [--effort <low|medium|high>] [--files <glob> ...] [--dry-run]" : null,
    aliases: [],
  }));
  for (const [width, height] of [[1280, 560], [900, 420]]) {
    const page = await h.open({ answers: { list_slash_commands: commands } }, { viewport: { width, height } });
    await page.getByRole("textbox").click();
    await page.keyboard.type("/");
    const menu = page.getByRole("listbox", { name: "Slash commands" });
    await menu.getByRole("option").first().waitFor();
    const box = await menu.boundingBox();
    expect(box!.y + box!.height, `${width}x${height}`).toBeLessThanOrEqual(height);
    expect(box!.y).toBeGreaterThanOrEqual(0);
    const heights = await menu.getByRole("option").evaluateAll((rows) => rows.map((r) => r.getBoundingClientRect().height));
    const line = Math.min(...heights);
    expect(Math.max(...heights), `${width}x${height}`).toBeLessThan(line * 1.5);
    // the last command is reachable by scrolling the list
    for (let k = 0; k < 39; k++) await page.keyboard.press("ArrowDown");
    const last = await menu.getByRole("option").last().boundingBox();
    expect(last!.y + last!.height).toBeLessThanOrEqual(height);
  }
});

test("menus are opaque with the window's transparency on; the agent picker closes on a choice; Escape out of Models leaves the next click working", async () => {
  const page = await h.open({ projects: PROJECTS });
  await page.evaluate(() => document.documentElement.setAttribute("data-transparency", ""));
  await page.getByRole("button", { name: "Model" }).click();
  const menu = page.getByRole("menu");
  await menu.waitFor();
  const alpha = await menu.evaluate((el) => {
    const c = getComputedStyle(el).backgroundColor;
    const m = /\/\s*([\d.]+%?)\s*\)|rgba\([^)]*,\s*([\d.]+)\)/.exec(c);
    if (!m) return 1;
    const v = m[1] ?? m[2];
    return v.endsWith("%") ? parseFloat(v) / 100 : parseFloat(v);
  });
  expect(alpha).toBe(1);
  await page.getByRole("menuitemradio", { name: /^Codex/ }).click();
  await expect.poll(() => page.getByRole("menu").count()).toBe(0);
  await expect.poll(() => page.getByRole("button", { name: "Model" }).innerText()).toMatch(/6 Sol/);

  await page.getByRole("button", { name: "Model" }).click();
  await page.getByRole("menuitem", { name: "Shortlist models" }).click();
  await page.getByRole("dialog").waitFor();
  await page.keyboard.press("Escape");
  await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
  // one click on another control does what it says
  await page.getByRole("button", { name: "Project", exact: true }).click();
  await page.getByRole("menuitemradio", { name: "notes" }).waitFor();
});

test("approval buttons are spaced and framed, tables have borders, Copy says it copied", async () => {
  const s = "s-look";
  const table = "| a | b |\n|---|---|\n| 1 | 2 |\n\n```ts\nconst x = 1;\n```\n";
  const page = await h.open({
    sessions: [{ item: { sessionId: s, title: "Look", status: "in_progress" }, events: [ev(s, 0, { type: "assistant_text", block: { messageId: "m", index: 0 }, text: table })] }],
  });
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: h.origin });
  await page.getByRole("button", { name: "Look" }).click();
  const cell = page.locator(".markdown td").first();
  await cell.waitFor();
  expect(await cell.evaluate((el) => parseFloat(getComputedStyle(el).borderTopWidth))).toBeGreaterThan(0);

  await page.getByRole("button", { name: "Copy code" }).click();
  await expect.poll(() => page.getByRole("button", { name: "Copy code" }).innerText()).toBe("Copied");
  expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("const x = 1;");
  await expect.poll(() => page.getByRole("button", { name: "Copy code" }).innerText(), { timeout: 5000 }).toBe("Copy");

  await fake(page, "agent_event", s, {
    type: "permission_requested", requestId: "p1", toolUseId: "t1", toolName: "Bash", displayName: null, title: null, description: "Run the migrations",
    input: { command: "make migrate" }, blockedPath: null, decisionReason: null, decisionReasonType: null, agentId: null,
    options: [
      { id: "once", label: "Allow once", kind: "once", behavior: "allow" },
      { id: "suggestion_0", label: "Always allow make migrate", kind: "always_rule", behavior: "allow" },
      { id: "deny", label: "Deny", kind: "deny", behavior: "deny" },
    ],
  });
  const buttons = page.getByRole("group", { name: "Permission request" }).getByRole("button");
  await buttons.first().waitFor();
  const boxes = await buttons.evaluateAll((els) =>
    els.map((el) => {
      const r = el.getBoundingClientRect();
      const st = getComputedStyle(el);
      return { left: r.left, right: r.right, top: r.top, border: parseFloat(st.borderTopWidth), radius: parseFloat(st.borderTopLeftRadius) };
    }),
  );
  for (const b of boxes) {
    expect(b.border).toBeGreaterThan(0);
    expect(b.radius).toBeGreaterThan(0);
  }
  for (let k = 1; k < boxes.length; k++) if (boxes[k].top === boxes[k - 1].top) expect(boxes[k].left - boxes[k - 1].right).toBeGreaterThanOrEqual(4);
});

test("a quit request asks; Escape or Cancel dismisses, Quit confirms; every request asks again", async () => {
  const page = await h.open();
  const dialog = page.getByRole("dialog", { name: "Quit Tolk?" });
  for (let k = 0; k < 3; k++) {
    await fake(page, "emit", "quit_requested", null);
    await dialog.getByText("Running tasks will stop. They pick up where they left off next time.").waitFor();
    await page.keyboard.press("Escape");
    await expect.poll(() => dialog.count()).toBe(0);
  }
  await fake(page, "emit", "quit_requested", null);
  await dialog.getByRole("button", { name: "Cancel" }).click();
  expect(await fake<unknown[]>(page, "calls_of", "dismiss_quit")).toHaveLength(4);
  // a second request while it is open keeps it open
  await fake(page, "emit", "quit_requested", null);
  await fake(page, "emit", "quit_requested", null);
  await dialog.getByRole("button", { name: "Quit" }).click();
  await expect.poll(() => fake<unknown[]>(page, "calls_of", "confirm_quit")).toHaveLength(1);
  expect(await fake<unknown[]>(page, "calls_of", "dismiss_quit")).toHaveLength(4);
});

test("the quit prompt says how many tasks hold lines a full disk kept from their logs", async () => {
  const page = await h.open();
  const dialog = page.getByRole("dialog", { name: "Quit Tolk?" });
  // lines a full disk kept from the logs: the prompt says how many tasks hold them
  const unsaved_cases: [unknown, string | null][] = [
    [{ unsavedSessions: 1 }, "1 task has lines not yet saved (the disk was full); quitting now loses them."],
    [{ unsavedSessions: 3 }, "3 tasks have lines not yet saved (the disk was full); quitting now loses them."],
    [null, null],
  ];
  for (const [payload, text] of unsaved_cases) {
    await fake(page, "emit", "quit_requested", payload);
    await dialog.getByText("Running tasks will stop. They pick up where they left off next time.").waitFor();
    if (text) await dialog.getByText(text).waitFor();
    else expect(await dialog.getByText("not yet saved", { exact: false }).count()).toBe(0);
    await page.keyboard.press("Escape");
    await expect.poll(() => dialog.count()).toBe(0);
  }
});

test("Check for Updates… runs the check the back end serves", async () => {
  const page = await h.open();
  await fake(page, "emit", "check_update_requested", null);
  await expect.poll(() => fake<unknown[]>(page, "calls_of", "check_update")).toContainEqual({ channel: "stable" });
  expect(await page.getByText("This build of Tolk can't update itself yet. To update, install a newer build.").count()).toBe(0);
});

test("Check for Updates… asked while the check at start still runs shows that check's outcome", async () => {
  const page = await h.open({ serves: ["check_update"], feed: false, holds: ["check_update"] });
  await expect.poll(() => fake<unknown[]>(page, "calls_of", "check_update")).toHaveLength(1);
  await fake(page, "emit", "check_update_requested", null);
  await fake(page, "release", "check_update");
  const dialog = page.getByRole("dialog", { name: "Check for Updates" });
  await dialog.getByText("Couldn't check for updates: this build has no update feed.").waitFor();
  expect(await fake<unknown[]>(page, "calls_of", "check_update")).toHaveLength(1);
});

test("when the agents' login shells find no tolk, a notice says what to add where, whether it comes before or after the page asks", async () => {
  const WHY = "agents' login shells do not find tolk in /home/dev/.local/bin: add the line export PATH=\"$HOME/.local/bin:$PATH\" to ~/.bash_profile";
  const page = await h.open({ answers: { cli_unreachable: WHY } });
  const notice = page.getByRole("status").filter({ hasText: "Agents can't run tolk" });
  await notice.getByText(WHY).waitFor();
  await notice.getByRole("button", { name: "Got it" }).click();
  await expect.poll(() => notice.count()).toBe(0);

  // found later, while the page is open: the event raises it
  const later = await h.open({});
  await expect.poll(() => fake<unknown[]>(later, "calls_of", "cli_unreachable")).toHaveLength(1);
  expect(await later.getByRole("status").filter({ hasText: "Agents can't run tolk" }).count()).toBe(0);
  await fake(later, "emit", "cli_unreachable", WHY);
  await later.getByRole("status").filter({ hasText: "Agents can't run tolk" }).getByText(WHY).waitFor();
});

test("a session the back end no longer has leaves the sidebar once reading it says so", async () => {
  const page = await h.open({
    sessions: [
      { item: { sessionId: "s-kept", title: "Kept" } },
      { item: { sessionId: "s-elsewhere", title: "Deleted elsewhere" } },
    ],
  });
  await page.getByRole("button", { name: "Kept" }).click();
  await expect.poll(() => page.locator(".header-title").innerText()).toBe("Kept");
  // another client deleted it: the back end has it no more
  await page.evaluate(() => window.__tolk_fake!.on("get_session_by_id", () => null));
  await page.getByRole("button", { name: "Deleted elsewhere" }).click();
  await page.getByRole("alert").getByText("Session not found.").waitFor();
  await expect.poll(() => page.getByRole("button", { name: "Deleted elsewhere" }).count()).toBe(0);
  await expect.poll(() => page.locator(".header-title").innerText()).toBe("Kept");
});

test("a session another client deleted after this window had loaded it leaves the sidebar too, whatever the cache holds", async () => {
  const page = await h.open({
    sessions: [
      { item: { sessionId: "s-kept", title: "Kept" } },
      { item: { sessionId: "s-elsewhere", title: "Deleted elsewhere" } },
    ],
  });
  await page.getByRole("button", { name: "Deleted elsewhere" }).click();
  await expect.poll(() => page.locator(".header-title").innerText()).toBe("Deleted elsewhere");
  await page.getByRole("button", { name: "Kept" }).click();
  await expect.poll(() => page.locator(".header-title").innerText()).toBe("Kept");
  // another client deletes it: the back end has it no more, this window's cache still does
  await fake(page, "invoke", "delete_session", { sessionId: "s-elsewhere" });
  await page.getByRole("button", { name: "Deleted elsewhere" }).click();
  await page.getByRole("alert").getByText("Session not found.").waitFor();
  await expect.poll(() => page.getByRole("button", { name: "Deleted elsewhere" }).count()).toBe(0);
  await expect.poll(() => page.locator(".header-title").innerText()).toBe("Kept");
});
