// The right panel, the sidebar's menus and the settings page against the
// real back end: tolk-invoke with the fake agents on PATH, a scratch HOME
// and a scratch repository per journey.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test, vi } from "vitest";
import { start, type Harness } from "./harness";
import { REAL_JOURNEY_MS, REAL_WAIT } from "./real-backend";
import { claude, INIT, message, panel, project, says, send, tool_result } from "./real-road";

vi.setConfig({ testTimeout: REAL_JOURNEY_MS });

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

const answer = (words: string) => claude([says(words)]);

test("the to-do list folds a merge call into the first list; the item in progress shimmers only while the agent works", async () => {
  const first = { todos: [{ id: "1", content: "Read the code", status: "completed" }, { id: "2", content: "Write the parser", status: "pending" }, { id: "3", content: "Test it", status: "pending" }] };
  const merge = { merge: true, todos: [{ id: "3", status: "in_progress" }, { id: "4", content: "Fourth task", status: "pending" }] };
  const script = claude([
    [
      INIT,
      message("m1", [{ type: "tool_use", id: "toolu_1", name: "TodoWrite", input: first }]),
      tool_result("toolu_1", "Todos have been modified successfully."),
      // words between the calls: two rows, not one group
      message("m1b", [{ type: "text", text: "Starting on the tests." }]),
      message("m2", [{ type: "tool_use", id: "toolu_2", name: "TodoWrite", input: merge }]),
      tool_result("toolu_2", "Todos have been modified successfully."),
      // the turn stays open until Stop
      { $await: "control_request:interrupt" },
      { type: "result", subtype: "error_during_execution", duration_ms: 9, session_id: "${SESSION_ID}", total_cost_usd: 0, usage: { input_tokens: 1, output_tokens: 1, cache_read_input_tokens: 0, cache_creation_input_tokens: 0 }, modelUsage: {}, terminal_reason: "aborted_streaming" },
    ],
  ]);
  const { before } = project();
  const { page } = await h.open_real({ ...script, before });
  await send(page, "Plan the parser");
  await page.locator(".tool-row").getByText("Fourth task").waitFor();
  // every shown item of a to-do call has its status box
  expect(await page.locator(".tool-row .todos li").evaluateAll((els) => els.map((e) => `${e.getAttribute("data-status")}:${e.textContent}:${e.querySelector(".todo-box") !== null}`))).toEqual([
    "completed:✓Read the code:true",
    "pending:Write the parser:true",
    "pending:Test it:true",
    "pending:Fourth task:true",
  ]);
  // the first list opened the panel on it; the merge is the same list, so the panel stays as it is
  await panel(page).getByRole("tab", { name: "More", selected: true }).waitFor(REAL_WAIT);
  // the panel opened on More, before any other tab's styles loaded: the Open button's icon keeps its size
  const icon = await panel(page).locator(".open-in-main").locator("img, svg").first().boundingBox();
  expect(icon && icon.width <= 16 && icon.height <= 16).toBe(true);
  const list = panel(page).getByRole("list", { name: "Todos" }).locator("li");
  await expect
    .poll(() => list.evaluateAll((els) => els.map((e) => `${e.getAttribute("data-status")} ${e.textContent?.replace("✓", "")}${e.querySelector(".shimmer") ? " (shimmers)" : ""}`)), REAL_WAIT)
    .toEqual(["completed Read the code", "pending Write the parser", "in_progress Test it (shimmers)", "pending Fourth task"]);
  await page.getByRole("button", { name: "Stop" }).click();
  await expect.poll(() => list.locator(".shimmer").count(), REAL_WAIT).toBe(0);
  expect(await list.count()).toBe(4);
});

test("the Docs tab stays mounted while another tab shows: its draft stays and the file stays watched", async () => {
  const { made, before } = project({ "docs/PLAN.md": "# Plan\n\nStep one.\n" });
  const { page, backend } = await h.open_real({ ...answer("Wrote docs/PLAN.md for you."), before });
  await send(page, "Plan it");
  const path = () => join(made.dir, "docs/PLAN.md");
  await page.locator(`.file-link[data-path="${path()}"]`).click();
  const docs = page.locator(".docs-panel");
  await docs.getByRole("heading", { name: "Plan" }).waitFor();
  await docs.getByRole("button", { name: "Edit", exact: true }).click();
  // a two-way toggle: the mode shown is the pressed one
  const fill = (name: string) => docs.getByRole("button", { name, exact: true }).evaluate((b) => getComputedStyle(b).backgroundColor);
  expect(await fill("Edit")).not.toBe(await fill("Read"));
  await docs.getByRole("textbox", { name: "Edit PLAN.md" }).fill("# Plan\n\nStep one, mine.\n");
  await panel(page).getByRole("tab", { name: /^Changes/ }).click();
  await expect.poll(() => panel(page).getByRole("tab", { name: /^Changes/, selected: true }).count()).toBe(1);
  // hidden, not gone: nothing asked the back end to stop watching the open document
  expect(backend.calls.filter((c) => c.cmd === "watch_docs" && (c.args as { scope: string; paths: string[] }).scope === "docs").map((c) => (c.args as { paths: string[] }).paths)).toEqual([[path()]]);
  writeFileSync(path(), "# Plan\n\nStep one, theirs.\n");
  await panel(page).getByRole("tab", { name: /^Docs/ }).click();
  await docs.getByText("This file changed on disk since you opened it.").waitFor(REAL_WAIT);
  expect(await docs.getByRole("textbox", { name: "Edit PLAN.md" }).inputValue()).toBe("# Plan\n\nStep one, mine.\n");
});

test("Fork is offered for a Claude Code session and not for a Codex one; the hand-off chips fold cleanly; the sidebar shows its keys, the search its Esc, and Settle throws confetti", async () => {
  const { before } = project();
  const { page, backend } = await h.open_real({ ...answer("Hello from Claude."), before });
  await send(page, "Say hello");
  await page.locator(".turn").getByText("Hello from Claude.").waitFor();
  await page.getByRole("button", { name: "New Task", exact: true }).click();
  await page.getByRole("button", { name: "Model" }).click();
  await page.getByRole("menuitemradio", { name: "Codex", exact: true }).click();
  await page.keyboard.press("Escape");
  await expect.poll(() => page.locator(".toolbar").getAttribute("data-harness"), REAL_WAIT).toBe("codex");
  await send(page, "Say hello too");
  await expect.poll(() => page.locator(".session-row").count(), REAL_WAIT).toBe(2);
  const menu_of = async (harness: string) => {
    // The page draws a new task's row before the back end has stored its item.
    let id = "";
    await expect.poll(async () => {
      const listed = await backend.invoke<{ sessionId: string; harness: string }[]>("list_session_index_items", { archived: false });
      id = listed.find((i) => i.harness === harness)?.sessionId ?? "";
      return id;
    }, REAL_WAIT).not.toBe("");
    await page.locator(`.session-row[data-session="${id}"]`).click({ button: "right" });
    const items = await page.getByRole("menu").getByRole("menuitem").allInnerTexts();
    await page.keyboard.press("Escape");
    return items.map((t) => t.trim());
  };
  expect(await menu_of("claude_code")).toContain("Fork");
  expect(await menu_of("codex")).not.toContain("Fork");

  // the hand-off chips: folded to an edge with no half-cut labels, whole once the pointer rests on them
  const strip = page.getByRole("toolbar", { name: "Hand off" });
  const chip = strip.getByRole("button", { name: "Run server" });
  expect(await chip.evaluate((b) => getComputedStyle(b).color)).toBe("rgba(0, 0, 0, 0)");
  await strip.hover();
  await expect.poll(async () => (await strip.boundingBox())?.height, REAL_WAIT).toBe(26);
  await expect.poll(() => chip.evaluate((b) => getComputedStyle(b).color), REAL_WAIT).not.toBe("rgba(0, 0, 0, 0)");
  const [outer, inner] = [await strip.boundingBox(), await chip.boundingBox()];
  expect(inner!.y + inner!.height).toBeLessThanOrEqual(outer!.y + outer!.height);

  // two rows and one selected: the footer names the keys that switch tasks
  const hints = page.locator(".sidebar-hints");
  await hints.getByText("Switch tasks").waitFor();
  expect(await hints.locator("kbd").count()).toBeGreaterThan(0);
  // the search shows its shortcut, then "Esc" while it has focus and text
  const search = page.getByRole("button", { name: "Search" });
  expect(await search.locator(".shortcut-hint kbd").allInnerTexts()).toEqual(["Ctrl", "F"]);
  await search.click();
  await page.getByRole("textbox", { name: "Search tasks" }).fill("hello");
  await page.locator(".search-esc").getByText("Esc").waitFor();
  await page.keyboard.press("Escape");
  await expect.poll(() => page.getByRole("textbox", { name: "Search tasks" }).count()).toBe(0);
  // settling throws confetti on the overlay made at start, which takes no clicks
  const overlay = page.locator("canvas.confetti");
  expect(await overlay.evaluate((c) => getComputedStyle(c).pointerEvents)).toBe("none");
  const row = page.locator(".session-row").first();
  await row.hover();
  await row.getByRole("button", { name: "Settle" }).click();
  await expect.poll(() => page.locator(".session-row").count(), REAL_WAIT).toBe(1);
});

test("a digit in the Fork submenu, opened by hover alone or focused, forks once and closes the menu; the issues view gives way to the fork", async () => {
  const { before } = project();
  const { page, backend } = await h.open_real({ ...answer("Hello from Claude."), before });
  await send(page, "Say hello");
  await page.locator(".turn").getByText("Hello from Claude.").waitFor();
  const issues = page.getByRole("button", { name: "Issues" });
  await issues.click();
  await expect.poll(() => issues.getAttribute("aria-pressed")).toBe("true");
  const forks = () => backend.calls.filter((c) => c.cmd === "fork_session").map((c) => (c.args as { worktree: boolean }).worktree);
  // the submenu opened by the pointer alone: the focus stays on "Fork"
  const original = page.locator(".session-row").first();
  const original_id = await original.getAttribute("data-session");
  await original.click({ button: "right" });
  await page.getByRole("menuitem", { name: "Fork" }).hover();
  await page.getByRole("menuitem", { name: /Fork here/ }).waitFor();
  await page.keyboard.press("2");
  await expect.poll(() => page.getByRole("menu").count(), REAL_WAIT).toBe(0);
  await expect.poll(forks, REAL_WAIT).toEqual([false]);
  await expect.poll(() => page.locator(".session-row").count(), REAL_WAIT).toBe(2);
  expect(await issues.getAttribute("aria-pressed")).toBe("false");
  // no "2" went on into the fork's draft
  expect(await page.getByRole("textbox").innerText()).not.toContain("2");
  // the submenu's item focused
  await page.locator(`.session-row[data-session="${original_id}"]`).click({ button: "right" });
  await page.getByRole("menuitem", { name: "Fork" }).hover();
  await page.getByRole("menuitem", { name: /Fork here/ }).waitFor();
  await page.getByRole("menuitem", { name: /Fork here/ }).focus();
  await page.keyboard.press("2");
  await expect.poll(() => page.getByRole("menu").count(), REAL_WAIT).toBe(0);
  await page.keyboard.press("2");
  await expect.poll(forks, REAL_WAIT).toEqual([false, false]);
  await expect.poll(() => page.locator(".session-row").count(), REAL_WAIT).toBe(3);
  const selected = await page.locator(".session-row.selected").getAttribute("data-session");
  const listed = await backend.invoke<{ sessionId: string; forkFrom: string | null }[]>("list_session_index_items", { archived: false });
  expect(listed.find((i) => i.sessionId === selected)?.forkFrom).not.toBeNull();
});

test("Settings: Spaces shows a project's path without its leading \"/\"; Accounts speaks in its own words, under the agents' own names, stops its spinner, and heads the sign-in methods", async () => {
  const { made, before } = project();
  const warned = "WARNING: proceeding, even though we could not create PATH aliases: Refusing to create helper binaries under temporary dir \"/tmp\"\nNot logged in";
  const { page } = await h.open_real({ env: { FAKE_CODEX_STATUS: warned }, before });
  // the shortcut acts once the page is drawn with the back end's project
  await expect.poll(() => page.getByRole("button", { name: "Project", exact: true }).innerText(), REAL_WAIT).toMatch(/project/);
  await page.keyboard.press("Control+Comma");
  const settings = page.getByRole("tablist", { name: "Settings" });
  await settings.getByRole("tab", { name: "Spaces" }).click();
  await page.locator(".project-path").first().waitFor();
  expect(made.dir.startsWith("/")).toBe(true);
  expect(await page.locator(".project-path").first().innerText()).toBe(made.dir.slice(1));
  expect(await page.locator(".project-path").first().getAttribute("title")).toBe(made.dir);

  await settings.getByRole("tab", { name: "Accounts" }).click();
  const codex = page.locator(".account-block").filter({ has: page.locator(".settings-row-label", { hasText: /^Codex$/ }) });
  await codex.locator(".account-row").getByText("Not signed in").waitFor(REAL_WAIT);
  const text = await page.locator(".accounts").innerText();
  expect(text).not.toContain("WARNING");
  expect(text).not.toContain("this session can't start");
  // each block comes with its own agent's answer, in the fixed order
  await expect.poll(() => page.locator(".account-block .settings-row-label").allInnerTexts(), REAL_WAIT).toEqual(["Claude Code", "Codex", "pi", "fx", "Grok Build"]);
  // the checks ended: the header's button no longer spins
  await expect.poll(() => page.getByRole("button", { name: "Refresh" }).locator(".spin").count(), REAL_WAIT).toBe(0);

  // Codex offers two methods: the heading "Method" heads them, above the group, and names it
  await codex.getByRole("button", { name: "Sign in" }).click();
  const form = page.locator(".sign-in-form");
  await form.getByRole("heading", { name: "Sign in to Codex" }).waitFor(REAL_WAIT);
  const methods = form.getByRole("radiogroup", { name: "Sign-in method", exact: true });
  await methods.getByText("ChatGPT subscription").waitFor(REAL_WAIT);
  const heading = form.getByRole("heading", { level: 3, name: "Sign-in method", exact: true });
  expect(await heading.innerText()).toBe("Method");
  expect(await form.getByText("Method", { exact: true }).count()).toBe(1);
  expect(await methods.getAttribute("aria-labelledby")).toBe(await heading.getAttribute("id"));
  expect(Number(await heading.evaluate((el) => getComputedStyle(el).fontWeight))).toBeGreaterThanOrEqual(600);
  const [above, group] = [(await heading.boundingBox())!, (await methods.boundingBox())!];
  expect(above.y + above.height).toBeLessThanOrEqual(group.y + 1);
});

test("Accounts: each agent's block shows as its answer comes, a pi slow to list its models holding back no other; Claude Code's key sign-in reads in words", async () => {
  const { before } = project();
  const { page } = await h.open_real({
    // pi answers nothing: its model listing waits out its limit before its providers are checked
    env: { FAKE_PI_MODE: "silent", FAKE_CLAUDE_STATUS: JSON.stringify({ loggedIn: true, email: "dev@example.com", authMethod: "api_key" }) },
    before,
  });
  await expect.poll(() => page.getByRole("button", { name: "Project", exact: true }).innerText(), REAL_WAIT).toMatch(/project/);
  await page.keyboard.press("Control+Comma");
  await page.getByRole("tablist", { name: "Settings" }).getByRole("tab", { name: "Accounts" }).click();
  const claude = page.locator(".account-block").filter({ has: page.locator(".settings-row-label", { hasText: /^Claude Code$/ }) });
  await claude.locator(".account-row").getByText("Anthropic Console · dev@example.com").waitFor(REAL_WAIT);
  await expect.poll(() => page.locator(".account-block .settings-row-label").allInnerTexts(), REAL_WAIT).toEqual(["Claude Code", "Codex", "fx", "Grok Build"]);
  expect(await page.getByText("Loading accounts…").count()).toBe(0);
  expect(await page.locator(".accounts").innerText()).not.toContain("api_key");
});

test("a check for updates in a build without a feed says why, in the menu's dialog and in Settings › About; with no analytics service the analytics switch is off and says it is unavailable", async () => {
  const { before } = project();
  // as a build that names no analytics service
  const { page } = await h.open_real({ before, env: { TOLK_ANALYTICS_HOST: "" } });
  await expect.poll(() => page.getByRole("button", { name: "Project", exact: true }).innerText(), REAL_WAIT).toMatch(/project/);
  const said = "Couldn't check for updates: this build has no update feed.";
  // the window's menu item, as the shell sends it
  await page.evaluate(() => (window as unknown as { __tolk_event: (name: string, payload: unknown) => void }).__tolk_event("check_update_requested", null));
  const dialog = page.getByRole("dialog", { name: "Check for Updates" });
  await dialog.getByText(said).waitFor(REAL_WAIT);
  await dialog.getByRole("button", { name: "OK" }).click();
  await expect.poll(() => dialog.count(), REAL_WAIT).toBe(0);
  await page.keyboard.press("Control+Comma");
  await page.getByRole("tablist", { name: "Settings" }).getByRole("tab", { name: "About" }).click();
  await page.getByRole("button", { name: "Check for updates" }).click();
  await page.locator(".settings-row", { hasText: "Updates" }).getByText(said).waitFor(REAL_WAIT);
  expect(await page.getByRole("dialog", { name: "Check for Updates" }).count()).toBe(0);

  const analytics = page.locator(".settings-row", { hasText: "Share basic analytics" });
  await analytics.getByText("Unavailable in this build: it names no analytics service, so nothing is sent.").waitFor(REAL_WAIT);
  const toggle = analytics.getByRole("switch", { name: "Share basic analytics" });
  expect([await toggle.getAttribute("aria-checked"), await toggle.isDisabled()]).toEqual(["false", true]);
});
