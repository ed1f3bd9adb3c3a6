// The composer's agent, model, permission, project and branch choices against
// the real back end: tolk-invoke with the fake agents on PATH, a scratch HOME
// and scratch repositories per journey.
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, test, vi } from "vitest";
import { start, type Harness } from "./harness";
import { make_repo, open_gate, REAL_JOURNEY_MS, REAL_WAIT, type RealBackend } from "./real-backend";
import { claude, codex_delta, INIT, message, opened_urls, RESULT, says, send, sends } from "./real-road";

vi.setConfig({ testTimeout: REAL_JOURNEY_MS });

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

// Codex's turn streams and stays open until it is interrupted
const CODEX_TURN = [
  { method: "turn/started", params: { threadId: "${THREAD_ID}", turn: { id: "${TURN_ID}" } } },
  { method: "item/started", params: { threadId: "${THREAD_ID}", item: { type: "agentMessage", id: "msg-1" } } },
  codex_delta("Counting"),
];
const CODEX = { turns: [CODEX_TURN], after: { "turn/interrupt": [{ method: "turn/completed", params: { threadId: "${THREAD_ID}", turn: { id: "${TURN_ID}", status: "interrupted" } } }] } };

const projects = (...names: string[]) => async (backend: RealBackend) => {
  for (const name of names) await backend.invoke("add_project", { path: make_repo(backend.home, name).dir });
};
const harness_of = (page: Page) => page.locator(".toolbar").getAttribute("data-harness");

test("a switched-off agent is never the new task's: the first offered one stands in at start and when it is switched off in Settings", async () => {
  const { page, backend } = await h.open_real({ storage: { "qel.disabledAgents": JSON.stringify(["claude_code"]) }, before: projects("project") });
  await expect.poll(() => harness_of(page), REAL_WAIT).toBe("codex");
  await page.getByRole("button", { name: "Model" }).click();
  expect((await page.getByRole("menuitemradio").allInnerTexts()).map((t) => t.trim())).toEqual(["Codex", "pi", "fx", "Grok Build"]);
  await page.keyboard.press("Escape");

  await page.keyboard.press("Control+Comma");
  await page.getByRole("tablist", { name: "Settings" }).getByRole("tab", { name: "Accounts" }).click();
  await page.getByRole("switch", { name: "Show Codex in the agent picker" }).click();
  await page.keyboard.press("Escape");
  await expect.poll(() => harness_of(page), REAL_WAIT).toBe("pi");
  await send(page, "Say hello");
  await expect.poll(() => sends(backend).at(-1)?.harness, REAL_WAIT).toBe("pi");
  // pi has no permission modes: neither a picker nor a mode of its own is sent
  expect(sends(backend).at(-1)).toMatchObject({ permissionMode: "bypassPermissions", model: "" });
});

test("the choices of a new task reach the agent; a busy Claude Code locks only the effort, a busy Codex every choice; going back adopts the session's own", async () => {
  const { page, backend } = await h.open_real({
    env: { FAKE_CLAUDE_SCRIPT: "${HOME}/claude.json", FAKE_CODEX_SCRIPT: "${HOME}/codex.json" },
    files: { "claude.json": { turns: [[INIT, message("m1", [{ type: "text", text: "Working" }]), { $gate: "done" }, RESULT]] }, "codex.json": CODEX },
    before: projects("project"),
  });
  const model = page.getByRole("button", { name: "Model" });
  const permission = page.getByRole("button", { name: "Permission mode" });
  await permission.click();
  await page.getByRole("menuitemradio", { name: "Plan" }).click();
  await model.click();
  await page.getByRole("menuitem", { name: /Fable 5\.1/ }).hover();
  await page.getByRole("menuitem", { name: "Extra High" }).click();
  await send(page, "First task");
  await page.getByRole("button", { name: "Stop" }).waitFor(REAL_WAIT);
  expect(sends(backend)[0]).toMatchObject({ harness: "claude_code", model: "fable", effort: "xhigh", permissionMode: "plan", fast: false, isNewSession: true });
  // Claude Code changes its model and mode mid-turn, not its effort
  expect(await model.getAttribute("data-locked")).toBeNull();
  expect(await permission.isDisabled()).toBe(false);
  await model.click();
  await page.getByRole("menuitem", { name: /Fable 5\.1/ }).hover();
  await page.getByText("Can't change mid-turn").waitFor();
  expect(await page.getByRole("menuitem", { name: "Max" }).getAttribute("aria-disabled")).toBe("true");
  await page.keyboard.press("Escape");
  await page.keyboard.press("Escape");
  open_gate(backend, "done");
  await page.getByRole("button", { name: "Stop" }).waitFor({ state: "detached", ...REAL_WAIT });

  // the new task starts from the stored choices; Codex allows no Plan mode
  await page.getByRole("button", { name: "New Task", exact: true }).click();
  await expect.poll(() => model.innerText(), REAL_WAIT).toMatch(/Fable 5\.1\s*Extra High/);
  await model.click();
  await page.getByRole("menuitemradio", { name: "Codex", exact: true }).click();
  await page.keyboard.press("Escape");
  await expect.poll(() => permission.innerText(), REAL_WAIT).toMatch(/Bypass permissions/);
  await send(page, "Count");
  // Stop once the agent runs: one pressed while Codex is still starting is refused
  await page.getByText("Counting", { exact: true }).waitFor(REAL_WAIT);
  expect(sends(backend)[1]).toMatchObject({ harness: "codex", model: "gpt-6-sol", permissionMode: "bypassPermissions" });
  await expect.poll(() => model.getAttribute("data-locked"), REAL_WAIT).toBe("");
  expect(await permission.isDisabled()).toBe(true);
  // a locked trigger does not open
  await model.click({ force: true });
  expect(await page.getByRole("menu").count()).toBe(0);
  await page.getByRole("button", { name: "Stop" }).click();
  await expect.poll(() => model.getAttribute("data-locked"), REAL_WAIT).toBeNull();

  await page.getByRole("button", { name: "Fix login redirect" }).click();
  await expect.poll(() => model.innerText(), REAL_WAIT).toMatch(/Fable 5\.1\s*Extra High/);
  expect(await permission.innerText()).toMatch(/Plan/);
});

test("a branch switch over uncommitted changes asks; bringing them checks the branch out in the repository", async () => {
  let dir = "";
  const { page } = await h.open_real({
    before: async (backend) => {
      const repo = make_repo(backend.home, "project");
      repo.git("branch", "dev");
      writeFileSync(join(repo.dir, "README.md"), "changed\n");
      dir = repo.dir;
      await backend.invoke("add_project", { path: dir });
    },
  });
  const branch = page.getByRole("button", { name: "Branch" });
  await expect.poll(() => branch.innerText(), REAL_WAIT).toMatch(/main/);
  await branch.click();
  await page.getByText("1 uncommitted change", { exact: true }).waitFor();
  await page.getByRole("menuitemradio", { name: "dev" }).click();
  await page.getByText("1 uncommitted file", { exact: true }).waitFor(REAL_WAIT);
  await page.getByText("Switching to dev.").waitFor();
  await page.getByRole("button", { name: "Bring changes" }).click();
  await expect.poll(() => branch.innerText(), REAL_WAIT).toMatch(/dev/);
  expect(await page.getByText("Switching to dev.").count()).toBe(0);
  const git = (...args: string[]) => execFileSync("git", args, { cwd: dir, encoding: "utf8" }).trim();
  expect(git("rev-parse", "--abbrev-ref", "HEAD")).toBe("dev");
  expect(git("status", "--porcelain")).toBe("M README.md");
});

// Without the desktop window the back end runs no browser: its refusal of
// `browser_open` is the failed open the link dialog falls back from.
test("a link opened in Tolk that the back end cannot open goes to the system browser, and no error stays under the address bar", async () => {
  const words = "See [the docs](https://example.org/d).";
  const { page, backend } = await h.open_real({ ...claude([says(words)]), before: projects("project") });
  await send(page, "Where are the docs?");
  await page.getByRole("link", { name: "the docs" }).click();
  const dialog = page.getByRole("dialog", { name: "Open this link?" });
  await dialog.getByRole("button", { name: "Open in Tolk" }).click();
  await expect.poll(() => opened_urls(backend), REAL_WAIT).toEqual([{ url: "https://example.org/d" }]);
  expect(backend.calls.filter((c) => c.cmd === "browser_open").map((c) => c.args)).toEqual([expect.objectContaining({ url: "https://example.org/d", newTab: true })]);
  await page.getByRole("group", { name: "View" }).getByRole("button", { name: "Browser" }).click();
  await page.getByPlaceholder("Search or enter a URL").waitFor();
  expect(await page.getByText("Chromium is not available in this build").count()).toBe(0);
});

test("the context meter fills to what the agent reports of its window", async () => {
  const usage = { input_tokens: 170000, output_tokens: 2, cache_read_input_tokens: 0, cache_creation_input_tokens: 0 };
  const turn = [
    INIT,
    { type: "assistant", session_id: "${SESSION_ID}", message: { id: "m1", model: "opus", role: "assistant", content: [{ type: "text", text: "Done." }], usage } },
    { ...RESULT, usage, modelUsage: { opus: { inputTokens: 170000, outputTokens: 2, cacheReadInputTokens: 0, cacheCreationInputTokens: 0, costUSD: 0, contextWindow: 200000 } } },
  ];
  const { page } = await h.open_real({ ...claude([turn]), before: projects("project") });
  await send(page, "Read everything");
  const meter = page.locator(".context-meter");
  await meter.waitFor(REAL_WAIT);
  expect(await meter.getAttribute("aria-label")).toBe("Context 85% full");
  expect(await meter.getAttribute("class")).toContain("full");
  await meter.hover();
  await expect.poll(() => page.getByRole("tooltip").first().innerText().catch(() => ""), REAL_WAIT).toMatch(/^170(\.0)?K \/ 200(\.0)?K · 85% used$/i);
});
