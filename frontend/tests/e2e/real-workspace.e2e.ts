// The workspace views against the real back end: changes and diffs of a
// scratch repository, documents on disk, branches and file search, through
// tolk-invoke with the fake agents on PATH.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, test, vi } from "vitest";
import { start, type Harness } from "./harness";
import { agent_input, FAKE_GH, make_repo, REAL_JOURNEY_MS, REAL_WAIT, type RealBackend } from "./real-backend";

// Each journey starts its own back end and real child processes (git, the
// fake agents and their title run): 8-10 s here when idle, up to 20 s with
// a load average of 40 on 8 cores, where the fake road's journeys take 12-18 s.
vi.setConfig({ testTimeout: REAL_JOURNEY_MS });

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

const INIT = { type: "system", subtype: "init", cwd: "/w", session_id: "${SESSION_ID}", tools: ["Bash"], mcp_servers: [], model: "opus", permissionMode: "default", claude_code_version: "2.1.0", agents: [], fast_mode_state: "off" };
const RESULT = { type: "result", subtype: "success", is_error: false, duration_ms: 5, result: "Done.", session_id: "${SESSION_ID}", total_cost_usd: 0, usage: { input_tokens: 1, output_tokens: 1, cache_read_input_tokens: 0, cache_creation_input_tokens: 0 }, modelUsage: {} };
const answer = (words: string) => ({ env: { FAKE_CLAUDE_SCRIPT: "${HOME}/claude.json" }, files: { "claude.json": { default: [INIT, { type: "assistant", session_id: "${SESSION_ID}", message: { id: "m1", model: "opus", role: "assistant", content: [{ type: "text", text: words }] } }, RESULT] } } });

/** One project, a repository of `files`; `change` edits it before the page loads. */
const project = (files: Record<string, string | Buffer>, change?: (repo: ReturnType<typeof make_repo>) => void) => {
  const made: { repo: ReturnType<typeof make_repo> | null } = { repo: null };
  const before = async (backend: RealBackend) => {
    made.repo = make_repo(backend.home, "project", files);
    change?.(made.repo);
    await backend.invoke("add_project", { path: made.repo.dir });
  };
  return { made, before };
};

const send = async (page: Page, words: string) => {
  await page.getByRole("textbox").fill(words);
  await page.keyboard.press("Enter");
};

test("the Diff view of a real repository: a rename, a binary file and an edit uncommitted; the root commit against the empty tree", async () => {
  const { made, before } = project({ "a.txt": "one\n", "old.txt": "keep me\n", "logo.bin": Buffer.from([0, 1, 2, 255]) }, (repo) => {
    repo.git("mv", "old.txt", "new.txt");
    writeFileSync(join(repo.dir, "logo.bin"), Buffer.from([0, 9, 9, 255, 0]));
    writeFileSync(join(repo.dir, "a.txt"), "one\ntwo\n");
  });
  const { page } = await h.open_real({ ...answer("Looked."), before });
  await send(page, "Look at the tree");
  await page.locator(".turn").getByText("Looked.").waitFor();
  await page.getByRole("button", { name: "Diff", exact: true }).click();
  await page.getByRole("tab", { name: /Uncommitted/, selected: true }).waitFor();
  const rows = page.locator(".changes-list .change-row");
  await expect.poll(() => rows.evaluateAll((els) => els.map((e) => `${e.getAttribute("data-path")}:${e.textContent}`).sort()), REAL_WAIT).toEqual([
    "a.txt:a.txt+1",
    "logo.bin:logo.binbinary",
    "new.txt:new.txt← old.txt",
  ]);
  await rows.filter({ hasText: "a.txt" }).first().click();
  await expect.poll(() => page.locator(".diff-pane .diff-row .half.add .code").allInnerTexts(), REAL_WAIT).toEqual(["two"]);
  await rows.filter({ hasText: "logo.bin" }).click();
  await page.locator(".diff-pane").getByText("Not UTF-8 text — no diff to show.").waitFor();
  await rows.filter({ hasText: "new.txt" }).click();
  await page.locator(".diff-pane .diff-header").getByText("new.txt").waitFor();

  await page.getByRole("tab", { name: "History" }).click();
  await page.locator(".changes-list").getByText("first").click();
  const sha = made.repo!.git("rev-parse", "HEAD").trim();
  await page.locator(".commit-header").getByText(sha.slice(0, 7)).waitFor();
  await expect.poll(() => rows.evaluateAll((els) => els.map((e) => e.getAttribute("data-path")).sort()), REAL_WAIT).toEqual(["a.txt", "logo.bin", "old.txt"]);
  await rows.filter({ hasText: "old.txt" }).click();
  // added by the root commit: nothing on the old side
  await expect.poll(() => page.locator(".diff-pane .diff-row .half.add .code").allInnerTexts(), REAL_WAIT).toEqual(["keep me"]);
});

test("a document changed on disk while edited asks; Overwrite writes the edit over it", async () => {
  const { made, before } = project({ "docs/PLAN.md": "# Plan\n\nStep one.\n" });
  const { page } = await h.open_real({ ...answer("Wrote docs/PLAN.md for you."), before });
  await send(page, "Plan it");
  const path = () => join(made.repo!.dir, "docs/PLAN.md");
  await page.locator(`.file-link[data-path="${path()}"]`).click();
  const panel = page.locator(".docs-panel");
  await panel.getByRole("heading", { name: "Plan" }).waitFor();
  await panel.getByRole("button", { name: "Edit", exact: true }).click();
  await panel.getByRole("textbox", { name: "Edit PLAN.md" }).fill("# Plan\n\nStep one, mine.\n");
  await panel.getByRole("img", { name: "Unsaved" }).waitFor();
  writeFileSync(path(), "# Plan\n\nStep one, theirs.\n");
  await panel.getByText("This file changed on disk since you opened it.").waitFor();
  await panel.getByRole("button", { name: "Overwrite" }).click();
  await expect.poll(() => readFileSync(path(), "utf8"), REAL_WAIT).toBe("# Plan\n\nStep one, mine.\n");
  await expect.poll(() => panel.getByText("This file changed on disk since you opened it.").count(), REAL_WAIT).toBe(0);
});

/** A repository on branch "feature" whose origin is on GitHub. */
const on_github = () =>
  project({ "README.md": "# demo\n" }, (repo) => {
    repo.git("remote", "add", "origin", "git@github.com:octo/repo.git");
    repo.git("checkout", "-q", "-b", "feature");
  });
const panel = (page: Page) => page.getByRole("complementary", { name: "Panel" });

test("the PR panel with gh on PATH shows the branch's pull request as gh reports it", async () => {
  const { before } = on_github();
  const rules = [
    { args: ["repo", "view"], stdout: "octo/repo\n" },
    { args: ["api", "graphql"], stdout_file: "branch_prs.json" },
  ];
  const { page } = await h.open_real({ ...answer("Pushed."), path: [FAKE_GH], env: { ...answer("").env, FAKE_GH_RULES: "${HOME}/gh-rules.json" }, files: { ...answer("Pushed.").files, "gh-rules.json": rules }, before });
  await send(page, "Open a PR");
  await page.locator(".turn").getByText("Pushed.").waitFor();
  // once the branch's pull request is known the panel's toggle offers it
  await page.getByRole("button", { name: /^(Toggle panel|Show pull request)$/ }).click();
  await panel(page).getByRole("tab", { name: "PR" }).click();
  const card = panel(page).getByRole("region", { name: "Pull request #7" });
  await card.getByText("Add the thing").waitFor();
  await card.getByText("Ready to merge").waitFor();
});

test("the PR panel without gh offers the install command", async () => {
  const { before } = on_github();
  const { page } = await h.open_real({ ...answer("Pushed."), before });
  await send(page, "Open a PR");
  await page.locator(".turn").getByText("Pushed.").waitFor();
  await page.getByRole("button", { name: "Toggle panel" }).click();
  await panel(page).getByRole("tab", { name: "PR" }).click();
  await panel(page).getByText("This branch's pull requests belong here. Tolk reads them through GitHub's CLI.").waitFor();
});

const open_settings = async (page: Page, tab: string) => {
  await page.keyboard.press("Control+Comma");
  await page.getByRole("tablist", { name: "Settings" }).getByRole("tab", { name: tab }).click();
};

test("settings against the real back end: signed-in and signed-out accounts, transcription, spaces, and the browser engine", async () => {
  const { before } = project({ "README.md": "# demo\n" });
  const { page } = await h.open_real({ before });
  await page.getByRole("textbox").waitFor();
  await open_settings(page, "Accounts");
  await page.getByText("dev@example.com").first().waitFor();
  await page.getByText("Not logged in").first().waitFor();
  await open_settings(page, "Transcription");
  await page.getByText("Transcription runs on this computer. Audio never leaves it.").waitFor();
  await open_settings(page, "Spaces");
  await page.getByRole("button", { name: "Reorder project", exact: true }).waitFor();
  await open_settings(page, "Integrations");
  // tolk-invoke starts as the window does: the engine is there from the start
  await page.getByText(/^Chromium \d+\.\d+\.\d+, [\d.]+ [KMG]?B on disk\.$/).waitFor();
});

test("fuzzy file search: a file of the real repository found by scattered letters becomes a chip, and the prompt names it", async () => {
  const { before } = project({ "README.md": "# demo\n", "src/parser/config_loader.ts": "export {};\n", "src/main.ts": "export {};\n" });
  const { page, backend } = await h.open_real({ ...answer("Found it."), before });
  await page.getByRole("textbox").click();
  await page.keyboard.type("see @cfgldr");
  await page.getByRole("listbox", { name: "Files" }).getByRole("option", { name: /config_loader\.ts/ }).waitFor();
  await page.keyboard.press("Tab");
  await page.keyboard.type("please");
  await page.keyboard.press("Enter");
  await page.locator(".turn").getByText("Found it.").waitFor();
  expect(JSON.stringify(agent_input(backend))).toContain("see @src/parser/config_loader.ts please");
});

test("a dirty branch switch asks; Stash changes checks the other branch out with the edit stashed", async () => {
  const { made, before } = project({ "a.txt": "one\n" }, (repo) => {
    repo.git("branch", "dev");
    writeFileSync(join(repo.dir, "a.txt"), "one, edited\n");
  });
  const { page } = await h.open_real({ before });
  await page.getByRole("button", { name: "Branch" }).click();
  await page.getByRole("menuitemradio", { name: "dev" }).click();
  await page.getByText("1 uncommitted file").waitFor();
  await page.getByRole("button", { name: "Stash changes" }).click();
  await expect.poll(() => page.getByRole("button", { name: "Branch" }).innerText(), REAL_WAIT).toMatch(/dev/);
  expect(made.repo!.git("rev-parse", "--abbrev-ref", "HEAD").trim()).toBe("dev");
  expect(made.repo!.git("stash", "list").trim().split("\n")).toHaveLength(1);
  expect(readFileSync(join(made.repo!.dir, "a.txt"), "utf8")).toBe("one\n");
});

test("the browser pane without a window: opening a page says the build has no browser", async () => {
  const { before } = project({ "README.md": "# demo\n" });
  const { page } = await h.open_real({ ...answer("Looked."), before });
  await send(page, "Look");
  await page.locator(".turn").getByText("Looked.").waitFor();
  await page.getByRole("button", { name: "Browser", exact: true }).click();
  const address = page.locator('[data-view="browser"]:not(.hidden)').getByRole("textbox").first();
  await address.fill("example.com");
  await address.press("Enter");
  await page.getByRole("alert").getByText("Chromium is not available in this build").waitFor();
});

test("the issues view lists the repository's GitHub issues through gh", async () => {
  const { before } = on_github();
  const issue = {
    number: 12, title: "Broken build", body: "It fails.", url: "https://github.com/octo/repo/issues/12", state: "OPEN",
    assignees: [{ login: "dev", name: "Dev" }], author: { login: "ann" }, labels: [{ name: "bug", color: "d73a4a" }],
    closedByPullRequestsReferences: [], createdAt: "2026-12-01T00:00:00Z", updatedAt: "2026-12-02T00:00:00Z", id: "I_12", comments: [],
  };
  const rules = [
    { args: ["api", "user"], stdout: JSON.stringify({ login: "dev", name: "Dev" }) },
    { args: ["repo", "view"], stdout: "octo/repo\n" },
    { args: ["issue", "list"], stdout: JSON.stringify([issue]) },
  ];
  const { page } = await h.open_real({ path: [FAKE_GH], env: { FAKE_GH_RULES: "${HOME}/gh-rules.json" }, files: { "gh-rules.json": rules }, before });
  await page.getByRole("button", { name: "Issues", exact: true }).click();
  await page.getByRole("radiogroup", { name: "Tracker" }).getByRole("radio", { name: "GitHub" }).click();
  // the back end lists a repository's issues only: it offers the repositories gh knows
  await page.getByText("Choose a repository to see its issues.").waitFor();
  await page.getByRole("button", { name: "octo/repo", exact: true }).click();
  await page.getByText("Broken build").first().waitFor();
});
