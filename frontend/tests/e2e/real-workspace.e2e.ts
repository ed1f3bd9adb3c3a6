// The workspace views against the real back end: changes and diffs of a
// scratch repository, documents on disk, branches and file search, through
// tolk-invoke with the fake agents on PATH.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, test, vi } from "vitest";
import { start, type Harness } from "./harness";
import { agent_input, FAKE_GH, is_status, make_repo, REAL_JOURNEY_MS, REAL_WAIT, replace_file, type RealBackend } from "./real-backend";
import { each_turn, INIT, panel, RESULT, result, send, send_new, text, type Repo } from "./real-road";

// Each journey starts its own back end and real child processes (git, the
// fake agents and their title run): 8-10 s here when idle, up to 20 s with
// a load average of 40 on 8 cores, where the fake road's journeys take 12-18 s.
vi.setConfig({ testTimeout: REAL_JOURNEY_MS });

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

// the answer's words, with "Done." as the turn's result
const answer = (words: string) => each_turn([INIT, text("m1", words), RESULT]);

/** One project, a repository of `files`; `change` edits it before it is added. */
const project = (files: Record<string, string | Buffer>, change?: (repo: Repo) => void) => {
  const made: { repo: Repo | null } = { repo: null };
  const before = async (backend: RealBackend) => {
    made.repo = make_repo(backend.home, "project", files);
    change?.(made.repo);
    await backend.invoke("add_project", { path: made.repo.dir });
  };
  return { made, before };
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

test("a commit's rows each show a diff: an empty new file says it is empty, a name that is not UTF-8 shows both versions, a submodule the commits it moved between", async () => {
  const { made, before } = project({ "a.txt": "one\n" }, (repo) => {
    const first = repo.git("rev-parse", "HEAD").trim();
    writeFileSync(Buffer.from(join(repo.dir, "caf\xe9.txt"), "latin1"), "one\n");
    repo.git("add", "-A");
    repo.git("update-index", "--add", "--cacheinfo", `160000,${first},lib`);
    repo.git("commit", "-q", "-m", "base");
    const second = repo.git("rev-parse", "HEAD").trim();
    writeFileSync(Buffer.from(join(repo.dir, "caf\xe9.txt"), "latin1"), "two\n");
    writeFileSync(join(repo.dir, "empty.txt"), "");
    // the gitlink has no folder here: adding all drops it, and it comes back moved
    repo.git("add", "-A");
    repo.git("update-index", "--add", "--cacheinfo", `160000,${second},lib`);
    repo.git("commit", "-q", "-m", "moves");
  });
  const { page } = await h.open_real({ ...answer("Looked."), before });
  await send(page, "Look at the tree");
  await page.locator(".turn").getByText("Looked.").waitFor();
  await page.getByRole("button", { name: "Diff", exact: true }).click();
  await page.getByRole("tab", { name: "History" }).click();
  await page.locator(".changes-list").getByText("moves").click();
  const rows = page.locator(".changes-list .change-row");
  await expect.poll(() => rows.evaluateAll((els) => els.map((e) => e.getAttribute("data-path")).sort()), REAL_WAIT).toEqual(["caf\ufffd.txt", "empty.txt", "lib"]);
  const [from, to] = ["HEAD~1", "HEAD"].map((rev) => made.repo!.git("rev-parse", `${rev}~1`).trim());
  const cases: [string, () => Promise<unknown>][] = [
    ["empty.txt", () => page.locator(".diff-pane").getByText("The file is empty.").waitFor(REAL_WAIT)],
    ["caf", async () => {
      await expect.poll(() => page.locator(".diff-pane .diff-row .half.del .code").allInnerTexts(), REAL_WAIT).toEqual(["one"]);
      expect(await page.locator(".diff-pane .diff-row .half.add .code").allInnerTexts()).toEqual(["two"]);
    }],
    ["lib", async () => {
      await expect.poll(() => page.locator(".diff-pane .diff-row .half.del .code").allInnerTexts(), REAL_WAIT).toEqual([`Subproject commit ${from}`]);
      expect(await page.locator(".diff-pane .diff-row .half.add .code").allInnerTexts()).toEqual([`Subproject commit ${to}`]);
    }],
  ];
  for (const [name, shows] of cases) {
    await rows.filter({ hasText: name }).first().click();
    await shows();
  }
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

/** A session on GitHub whose agent answered "Pushed.", gh answering by
 * `rules` (and logging to gh.jsonl); the panel opened on pull request #7's card. */
const open_pr_card = async (before: (backend: RealBackend) => Promise<void> | void, rules: unknown) => {
  const { page, backend } = await h.open_real({
    ...answer("Pushed."),
    path: [FAKE_GH],
    env: { ...answer("").env, FAKE_GH_RULES: "${HOME}/gh-rules.json", FAKE_GH_LOG: "${HOME}/gh.jsonl" },
    files: { ...answer("Pushed.").files, "gh-rules.json": rules },
    before,
  });
  await send(page, "Open a PR");
  await page.locator(".turn").getByText("Pushed.").waitFor();
  // once the branch's pull request is known the panel's toggle offers it
  await page.getByRole("button", { name: /^(Toggle panel|Show pull request)$/ }).click();
  await panel(page).getByRole("tab", { name: "PR" }).click();
  return { page, backend, card: panel(page).getByRole("region", { name: "Pull request #7" }) };
};

test("the PR panel with gh on PATH shows the branch's pull request as gh reports it", async () => {
  const { before } = on_github();
  const rules = [
    { args: ["repo", "view"], stdout: "octo/repo\n" },
    { args: ["api", "graphql"], stdout_file: "branch_prs.json" },
  ];
  const { card } = await open_pr_card(before, rules);
  await card.getByText("Add the thing").waitFor();
  await card.getByText("Ready to merge").waitFor();
});

test("the panel follows the branch the checkout is on, not the one the task recorded; a removed worktree keeps its recorded branch", async () => {
  const none = JSON.stringify({ data: { repository: { open: { nodes: [] }, settled: { nodes: [] } } } });
  // gh knows a pull request for the branch "moved" only
  const rules = [
    { args: ["repo", "view"], stdout: "octo/repo\n" },
    { args: ["api", "graphql"], contains: "moved", stdout_file: "branch_prs.json" },
    { args: ["api", "graphql"], stdout: none },
  ];
  const ids = { moved: "", gone: "" };
  const made: { repo: Repo | null } = { repo: null };
  const new_task = async (backend: RealBackend, prompt: string, worktree: string | null) => {
    const sessionId = await send_new(backend, made.repo!.dir, prompt, "codex", { useWorktree: worktree !== null, worktreeName: worktree });
    await backend.wait_event("session_status", is_status(sessionId, "completed"));
    return sessionId;
  };
  const { page, backend } = await h.open_real({
    path: [FAKE_GH],
    env: { FAKE_GH_RULES: "${HOME}/gh-rules.json", FAKE_GH_LOG: "${HOME}/gh.log" },
    files: { "gh-rules.json": rules },
    before: async (backend) => {
      made.repo = make_repo(backend.home, "project");
      made.repo.git("remote", "add", "origin", "git@github.com:octo/repo.git");
      made.repo.git("checkout", "-q", "-b", "feature");
      await backend.invoke("add_project", { path: made.repo.dir });
      ids.moved = await new_task(backend, "moved on", null);
      // the checkout moves on after the task recorded "feature"
      made.repo.git("checkout", "-q", "-b", "moved");
      ids.gone = await new_task(backend, "old work", "gone");
      await backend.invoke("remove_session_worktree", { sessionId: ids.gone });
    },
  });
  type Item = { sessionId: string; branch: string | null; title: string; worktreeRemoved?: boolean };
  const items = await backend.invoke<Item[]>("list_session_index_items", { archived: false });
  const moved = items.find((i) => i.sessionId === ids.moved)!;
  const gone = items.find((i) => i.sessionId === ids.gone)!;
  expect(moved.branch).toBe("feature");
  expect(gone.branch).not.toBeNull();
  const branches = () => backend.calls.filter((c) => c.cmd === "prs_for_branch").map((c) => (c.args as { branch: string }).branch);
  await page.locator(".sidebar .session-row").filter({ hasText: moved.title }).first().click();
  await page.getByRole("button", { name: "Show pull request" }).click();
  await panel(page).getByRole("region", { name: "Pull request #7" }).waitFor(REAL_WAIT);
  // the recorded branch may be asked before the checkout's status is in; the card is the checkout's
  expect(branches().at(-1)).toBe("moved");
  await page.locator(".sidebar .session-row").filter({ hasText: gone.title }).first().click();
  await expect.poll(branches, REAL_WAIT).toContain(gone.branch);
  expect(branches()).not.toContain("gone");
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
  // Codex's "Not logged in" only restates the state: the row says it in its own words
  await page.getByText("Not signed in").first().waitFor();
  await open_settings(page, "Transcription");
  await page.getByText("Transcription runs on this computer. Audio never leaves it.").waitFor();
  // the built-in catalog: nothing this build could not finish is offered
  const card = (name: string) => page.getByRole("radio", { name, exact: true });
  for (const name of ["Nemotron Streaming 3.5", "Canary 180M Flash"]) {
    await card(name).getByText("Not supported by this build").waitFor();
    await card(name).getByText("The speech engine of this build runs only Whisper and Parakeet models.").waitFor();
    expect(await card(name).getAttribute("aria-disabled")).toBe("true");
  }
  for (const name of ["Parakeet Unified EN 0.6B", "Whisper Small", "Whisper Large v3 Turbo"]) {
    await card(name).getByText("Not downloadable in this build").waitFor();
    await card(name).getByText("No published file of this model is pinned to a checksum yet, so a download could not be verified.").waitFor();
  }
  expect(await page.getByRole("button", { name: /^Download / }).count()).toBe(0);
  expect(await page.getByText("Recommended", { exact: true }).count()).toBe(0);
  await open_settings(page, "Spaces");
  await page.getByRole("button", { name: "Reorder project", exact: true }).waitFor();
  await open_settings(page, "Integrations");
  // tolk-invoke starts as the window does: the engine is there from the start
  await page.getByText(/^WebKitGTK \d+\.\d+\.\d+, [\d.]+ [KMG]?B on disk\.$/).waitFor();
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

const github_issue = {
  number: 12, title: "Broken build", body: "It fails on **main**.", url: "https://github.com/octo/repo/issues/12", state: "OPEN",
  assignees: [{ login: "dev", name: "Dev" }], author: { login: "ann" }, labels: [{ name: "bug", color: "d73a4a" }],
  closedByPullRequestsReferences: [], createdAt: "2026-12-01T00:00:00Z", updatedAt: "2026-12-02T00:00:00Z", id: "I_12",
  comments: [{ author: { login: "bob" }, body: "Same here, on `dev` too.", createdAt: "2026-12-02T10:00:00Z", url: "https://github.com/octo/repo/issues/12#c1" }],
};
/** gh signed in as dev, knowing octo/repo and its issue #12; what gh was asked goes to gh.jsonl. */
const gh_with_issue = (extra: object[] = []) => ({
  path: [FAKE_GH],
  env: { FAKE_GH_RULES: "${HOME}/gh-rules.json", FAKE_GH_LOG: "${HOME}/gh.jsonl" },
  files: {
    "gh-rules.json": [
      ...extra,
      { args: ["api", "user"], stdout: JSON.stringify({ login: "dev", name: "Dev" }) },
      { args: ["repo", "view"], stdout: "octo/repo\n" },
      { args: ["issue", "list"], stdout: JSON.stringify([github_issue]) },
      { args: ["issue", "view", "12"], stdout: JSON.stringify(github_issue) },
      { args: ["issue", "close", "12"], stdout: "" },
      { args: ["label", "list"], stdout: "[]" },
    ],
  },
});
const gh_asked = (backend: RealBackend) =>
  readFileSync(join(backend.home, "gh.jsonl"), "utf8").split("\n").filter(Boolean).map((l) => (JSON.parse(l) as { argv: string[] }).argv);

test("the GitHub issues view without a repository offers the ones gh knows and no error above them; choosing one lists its issues", async () => {
  const { before } = on_github();
  const { page, backend } = await h.open_real({ ...gh_with_issue(), before });
  await page.getByRole("button", { name: "Issues", exact: true }).click();
  await page.getByRole("radiogroup", { name: "Tracker" }).getByRole("radio", { name: "GitHub" }).click();
  // the back end lists a repository's issues only: it offers the repositories gh knows
  await page.getByText("Choose a repository to see its issues.").waitFor();
  // nothing was asked that needs a repository, so nothing was refused
  expect(backend.calls.filter((c) => c.cmd === "list_issues")).toEqual([]);
  expect(await page.locator(".issue-error").count()).toBe(0);
  await page.getByRole("button", { name: "octo/repo", exact: true }).click();
  await page.getByText("Broken build").first().waitFor();
  expect(await page.locator(".issue-error").count()).toBe(0);
});

test("a GitHub issue picked shows its details; closing it goes to gh; Work on it starts a task linked to it, which the panel unlinks", async () => {
  const { before } = on_github();
  const gh = gh_with_issue();
  // the agent links nothing itself: the prompt's tag does
  const turn = [INIT, text("m1", "On it."), result("On it.")];
  const { page, backend } = await h.open_real({
    path: gh.path,
    socket: true,
    env: { FAKE_CLAUDE_SCRIPT: "${HOME}/claude.json", ...gh.env },
    files: { "claude.json": { default: turn }, ...gh.files },
    storage: { "qel.issueTracker": JSON.stringify("github"), "qel.issueRepo": JSON.stringify("octo/repo") },
    before,
  });
  await page.getByRole("button", { name: "Issues", exact: true }).click();
  await page.getByRole("button", { name: /#12 Broken build/ }).click();
  const details = panel(page);
  await details.getByRole("heading", { name: "Details" }).waitFor();
  await details.getByText("ann opened this").waitFor();
  await details.locator("strong").getByText("main").waitFor();
  await details.getByText("Same here, on").waitFor();
  await details.getByRole("button", { name: "Status: Open" }).click();
  await details.getByRole("menuitemcheckbox", { name: /Closed/ }).click();
  await expect.poll(() => gh_asked(backend).filter((a) => a[1] === "close"), REAL_WAIT).toEqual([["issue", "close", "12", "-R", "octo/repo", "--reason", "completed"]]);

  await details.getByRole("button", { name: "Work on it" }).click();
  await expect.poll(() => page.locator(".header-title").innerText(), REAL_WAIT).toBe("New session");
  await page.getByRole("textbox").locator(".chip").waitFor();
  await page.keyboard.press("Enter");
  await page.locator(".turn").getByText("On it.").waitFor();
  expect(JSON.stringify(agent_input(backend))).toContain("#octo/repo#12 Broken build");
  // the tag written in the prompt travels with it as a chip and links the issue, as `tolk new --issue` does
  await page.locator(".user-bubble").getByRole("button", { name: "#Broken build" }).waitFor();
  await expect
    .poll(async () => (await backend.invoke<{ issues: { identifier: string }[] }[]>("list_session_index_items", { archived: false }))[0]?.issues.map((i) => i.identifier), REAL_WAIT)
    .toEqual(["octo/repo#12"]);
  await page.getByRole("button", { name: "Toggle panel" }).click();
  await panel(page).getByRole("tab", { name: "Issue" }).click();
  const card = panel(page).getByRole("region", { name: "octo/repo#12" });
  await card.getByText("ann opened this").waitFor();
  // the header reads the key as the list shows it; the whole key is its title
  const key = card.locator(".issue-card-header .issue-key");
  expect([await key.innerText(), await key.getAttribute("title")]).toEqual(["#12", "octo/repo#12"]);
  await card.locator(".issue-card-header").hover();
  await card.getByRole("button", { name: "Remove octo/repo#12" }).click();
  await expect.poll(() => panel(page).getByRole("tab", { name: "Issue" }).count(), REAL_WAIT).toBe(0);
  const [session] = await backend.invoke<{ issues: unknown[] }[]>("list_session_index_items", { archived: false });
  expect(session.issues).toEqual([]);
  // the chip still opens the issue
  await page.locator(".user-bubble").getByRole("button", { name: "#Broken build" }).click();
  await expect.poll(() => page.locator(".header-title").innerText(), REAL_WAIT).toBe("Issues");
  await panel(page).getByText("ann opened this").waitFor();
});

test("a pull request is merged from the panel only after its confirmation; gh merges it and the panel reads it again as merged", async () => {
  const { made, before } = on_github();
  const rules = (prs: string | null) => [
    { args: ["repo", "view"], stdout: "octo/repo\n" },
    { args: ["pr", "merge"], stdout: "" },
    prs === null ? { args: ["api", "graphql"], stdout_file: "branch_prs.json" } : { args: ["api", "graphql"], stdout: prs },
  ];
  const { backend, card } = await open_pr_card(before, rules(null));
  await card.getByText("Ready to merge").waitFor();
  await card.getByRole("button", { name: "Squash and merge" }).click();
  expect(gh_asked(backend).filter((a) => a[1] === "merge")).toEqual([]);
  // from now on GitHub reports the pull request merged
  const all = JSON.parse(readFileSync(join(FAKE_GH, "../gh-answers/branch_prs.json"), "utf8"));
  const seven = all.data.repository.open.nodes.find((n: { number: number }) => n.number === 7);
  replace_file(join(backend.home, "gh-rules.json"), JSON.stringify(rules(JSON.stringify({ data: { repository: { open: { nodes: [] }, settled: { nodes: [{ ...seven, state: "MERGED" }] } } } }))));
  await card.getByRole("button", { name: "Confirm squash and merge" }).click();
  await card.getByRole("img", { name: "Merged" }).waitFor();
  const log = readFileSync(join(backend.home, "gh.jsonl"), "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l) as { argv: string[]; cwd: string });
  expect(log.filter((l) => l.argv[1] === "merge").map((l) => [l.argv, l.cwd])).toEqual([[["pr", "merge", "7", "--squash"], made.repo!.dir]]);
});

test("a failing check as gh reports it shows as failing; the merge method menu changes how gh merges", async () => {
  const { before } = on_github();
  const all = JSON.parse(readFileSync(join(FAKE_GH, "../gh-answers/branch_prs.json"), "utf8"));
  const seven = all.data.repository.open.nodes.find((n: { number: number }) => n.number === 7);
  const run = (name: string, conclusion: string) => ({ __typename: "CheckRun", name, status: "COMPLETED", conclusion, detailsUrl: "https://ci/1", checkSuite: { workflowRun: { workflow: { name: "CI" } }, app: { name: "Actions", logoUrl: null } } });
  const red = { ...seven, mergeStateStatus: "UNSTABLE", commits: { nodes: [{ commit: { statusCheckRollup: { state: "FAILURE", contexts: { nodes: [run("lint", "FAILURE"), run("build", "SUCCESS")] } } } }] } };
  const rules = [
    { args: ["repo", "view"], stdout: "octo/repo\n" },
    { args: ["pr", "merge"], stdout: "" },
    { args: ["api", "graphql"], stdout: JSON.stringify({ data: { repository: { open: { nodes: [red] }, settled: { nodes: [] } } } }) },
  ];
  const { backend, card } = await open_pr_card(before, rules);
  await card.getByText("Checks not passing").waitFor();
  await card.getByText("1 failing · 1 passed").waitFor();
  const lint = card.locator(".check-row", { hasText: "lint" });
  expect(await lint.getByRole("img").getAttribute("aria-label")).toBe("failing");
  await card.getByRole("button", { name: "Merge method" }).click();
  await card.getByRole("menuitemradio", { name: /Rebase and merge/ }).click();
  await card.getByRole("button", { name: "Rebase and merge" }).click();
  await card.getByRole("button", { name: "Confirm rebase and merge" }).click();
  await expect.poll(() => gh_asked(backend).filter((a) => a[1] === "merge"), REAL_WAIT).toEqual([["pr", "merge", "7", "--rebase"]]);
});
