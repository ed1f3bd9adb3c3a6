// More of the right panel and the Files view against the real back end:
// keys while a turn runs, the list's long names, a worktree's list.
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test, vi } from "vitest";
import { start, type Harness } from "./harness";
import { FAKE_GH, make_repo, new_task, open_gate, REAL_JOURNEY_MS, REAL_WAIT, replace_file, type RealBackend } from "./real-backend";
import { claude, each_turn, INIT, message, open_session, panel, project, RESULT, send, sidebar_row, tool_result } from "./real-road";

vi.setConfig({ testTimeout: REAL_JOURNEY_MS });

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

test("Ctrl+E toggles the panel while a turn runs and the composer has focus", async () => {
  // the turn holds at a gate until the test opens it
  const script = claude([[INIT, message("m1", [{ type: "text", text: "Working on it." }]), { $gate: "done" }, RESULT]]);
  const { before } = project();
  const { page, backend } = await h.open_real({ ...script, before });
  await send(page, "Take your time");
  await page.locator(".turn").getByText("Working on it.").waitFor(REAL_WAIT);
  await page.getByRole("button", { name: "Stop" }).waitFor();
  await page.getByRole("textbox").click();
  const open_now = () => panel(page).count();
  const before_count = await open_now();
  await page.keyboard.press("Control+e");
  await expect.poll(open_now, REAL_WAIT).toBe(before_count === 0 ? 1 : 0);
  await page.keyboard.press("Control+e");
  await expect.poll(open_now, REAL_WAIT).toBe(before_count);
  // open again: nothing changed yet, and the way to the Diff view shows its key
  await page.keyboard.press("Control+e");
  await panel(page).getByText("No files changed this turn.").waitFor(REAL_WAIT);
  const open_diff = panel(page).getByRole("button", { name: /^Open Diff view/ });
  expect(await open_diff.locator(".shortcut-hint").evaluate((e) => [getComputedStyle(e).opacity, e.textContent])).toEqual(["1", "Ctrl3"]);
  await open_diff.click();
  await page.getByRole("tab", { name: /^Uncommitted/ }).waitFor(REAL_WAIT);
  open_gate(backend, "done");
});

test("a worktree session's Files view lists the worktree once the agent has made it, while the turn still runs", async () => {
  const script = claude([[INIT, message("m1", [{ type: "text", text: "Setting up the worktree." }]), { $gate: "done" }, RESULT]]);
  const { before } = project();
  const { page, backend } = await h.open_real({ ...script, before });
  await page.getByRole("textbox").click();
  await page.keyboard.press("Control+Shift+t");
  await send(page, "Work in a worktree");
  await page.locator(".turn").getByText("Setting up the worktree.").waitFor(REAL_WAIT);
  const [item] = await backend.invoke<{ sessionId: string; cwd: string; worktreeName: string | null }[]>("list_session_index_items", { archived: false });
  expect(item.worktreeName).not.toBeNull();
  // Claude Code makes its own worktree with -w, as the fake does
  const git = (...args: string[]) => spawnSync("git", args, { cwd: item.cwd, encoding: "utf8" });
  await expect.poll(() => git("rev-parse", "--abbrev-ref", "HEAD").stdout.trim(), REAL_WAIT).toBe(`worktree-${item.worktreeName}`);
  await page.keyboard.press("Control+4");
  await page.locator(".file-tree").getByRole("treeitem", { name: "README.md" }).waitFor(REAL_WAIT);
  open_gate(backend, "done");
});

const LONG = "a-file-name-long-enough-to-run-past-any-list-column-of-the-files-view-twice-over.ts";

test("the Files view's list keeps long names inside its column, also in a narrow window with the panel open", async () => {
  const { before } = project({ [LONG]: "x\n", [`deeply/nested/folder/${LONG}`]: "y\n" });
  const { page } = await h.open_real({ ...claude([[INIT, message("m1", [{ type: "text", text: "Done." }]), RESULT]]), before, viewport: { width: 900, height: 650 } });
  await send(page, "Look around");
  await page.locator(".turn").getByText("Done.").waitFor(REAL_WAIT);
  await page.keyboard.press("Control+e");
  await panel(page).waitFor(REAL_WAIT);
  await page.keyboard.press("Control+4");
  const row = page.locator(".file-tree").getByRole("treeitem", { name: LONG });
  await row.waitFor(REAL_WAIT);
  await page.locator(".file-tree").getByRole("treeitem", { name: "deeply" }).click();
  await page.locator(".file-tree").getByRole("treeitem", { name: "nested" }).click();
  await page.locator(".file-tree").getByRole("treeitem", { name: "folder" }).click();
  await page.locator(".file-tree").getByRole("treeitem", { name: LONG }).nth(1).waitFor(REAL_WAIT);
  // every name ends inside the list, and the list inside the view's column, not under the panel
  const inside = () =>
    page.evaluate(() => {
      const box = (el: Element) => el.getBoundingClientRect();
      const view = box(document.querySelector(".files-view")!);
      const list = box(document.querySelector(".files-list")!);
      const body = document.querySelector(".files-list-body")!;
      const out: string[] = [];
      if (list.left < view.left - 1 || list.right > view.right + 1) out.push(`list ${list.left}-${list.right} outside the view ${view.left}-${view.right}`);
      if (body.scrollWidth > body.clientWidth + 1) out.push(`the list scrolls sideways (${body.scrollWidth} > ${body.clientWidth})`);
      for (const name of document.querySelectorAll(".files-list-body [role=treeitem] > span, .files-list-body [role=option] > span"))
        if (box(name).right > list.right + 1) out.push(`"${name.textContent}" ends at ${box(name).right}, past ${list.right}`);
      return out;
    });
  expect(await inside()).toEqual([]);
  // the whole path is the long row's tooltip
  expect(await row.last().getAttribute("title")).toBe(LONG);
  // search results too: a long name and its folder stay inside
  await page.getByPlaceholder("Search files").fill("long-enough");
  await expect.poll(() => page.getByRole("option").count(), REAL_WAIT).toBe(2);
  expect(await inside()).toEqual([]);
  // a wide window: the reader keeps its room and the list its width
  await page.setViewportSize({ width: 1600, height: 800 });
  await page.getByPlaceholder("Search files").fill("");
  await expect.poll(inside).toEqual([]);
  expect((await page.locator(".files-list").boundingBox())!.width).toBeGreaterThanOrEqual(288);
});

test("the PR marks and the PR panel read each other: a mark the panel's list disagrees with is read again; a merge from the panel reads every project's marks again", async () => {
  const repos: Record<string, string> = {};
  const open_mark = (number: number, branch: string, status: string, checks: string, draft = false) => ({ number, headRefName: branch, isDraft: draft, mergeable: "MERGEABLE", mergeStateStatus: status, commits: { nodes: [{ commit: { statusCheckRollup: { state: checks } } }] } });
  const marks = (open: unknown[], merged: unknown[] = []) => JSON.stringify({ data: { repository: { open: { nodes: open }, merged: { nodes: merged } } } });
  const all = JSON.parse(readFileSync(join(FAKE_GH, "../gh-answers/branch_prs.json"), "utf8"));
  const seven = all.data.repository.open.nodes.find((n: { number: number }) => n.number === 7);
  const twelve = { ...seven, number: 12, title: "Alpha change", url: "https://github.com/octo/alpha/pull/12" };
  const prs = (open: unknown[], settled: unknown[] = []) => JSON.stringify({ data: { repository: { open: { nodes: open }, settled: { nodes: settled } } } });
  const rules = (alpha_marks: string, beta_marks: string, alpha_prs: string) => [
    { args: ["repo", "view"], cwd: repos.alpha, stdout: "octo/alpha\n" },
    { args: ["repo", "view"], cwd: repos.beta, stdout: "octo/beta\n" },
    { args: ["pr", "merge"], stdout: "" },
    { args: ["api", "graphql"], contains: "merged: pullRequests", cwd: repos.alpha, stdout: alpha_marks },
    { args: ["api", "graphql"], contains: "merged: pullRequests", cwd: repos.beta, stdout: beta_marks },
    { args: ["api", "graphql"], cwd: repos.alpha, stdout: alpha_prs },
  ];
  const turn = each_turn([INIT, message("m1", [{ type: "text", text: "ok" }]), RESULT], { alpha: "Alpha task", beta: "Beta task" }, { FAKE_GH_RULES: "${HOME}/gh-rules.json" });
  const before = async (backend: RealBackend) => {
    for (const [name, branch, title] of [["alpha", "feature", "Alpha task"], ["beta", "topic", "Beta task"]]) {
      const repo = make_repo(backend.home, name);
      repo.git("remote", "add", "origin", `git@github.com:octo/${name}.git`);
      repo.git("checkout", "-q", "-b", branch);
      repos[name] = repo.dir;
      await backend.invoke("add_project", { path: repo.dir });
      await new_task(backend, repo.dir, name, title);
    }
    // GitHub's marks still say blocked while the branch's own list says it can be merged
    replace_file(join(backend.home, "gh-rules.json"), JSON.stringify(rules(marks([open_mark(12, "feature", "BLOCKED", "PENDING")]), marks([open_mark(7, "topic", "CLEAN", "SUCCESS")]), prs([twelve]))));
  };
  const { page, backend } = await h.open_real({ env: turn.env, files: { ...turn.files, "gh-rules.json": [] }, path: [FAKE_GH], before });
  await sidebar_row(page, "Alpha task").getByRole("img", { name: "Pull request #12 · open" }).waitFor(REAL_WAIT);
  await sidebar_row(page, "Beta task").getByRole("img", { name: "Pull request #7 · open" }).waitFor(REAL_WAIT);
  const marks_asked = (repo: string) => backend.calls.filter((c) => c.cmd === "pr_marks" && (c.args as { cwd: string }).cwd === repo).length;
  const alpha_before = marks_asked(repos.alpha);

  await open_session(page, "Alpha task");
  // the branch has an open pull request: the toggle says so, and the panel opens on it
  const toggle = page.getByRole("button", { name: "Show pull request" });
  // the open pull request's icon in front of the words
  await expect.poll(() => toggle.locator("svg").evaluateAll((els) => els.map((e) => e.getAttribute("class"))), REAL_WAIT).toEqual([expect.stringContaining("tone-addition")]);
  await toggle.click();
  await panel(page).getByRole("tab", { name: "PR", selected: true }).waitFor(REAL_WAIT);
  const card = panel(page).getByRole("region", { name: "Pull request #12" });
  await card.getByText("Ready to merge").waitFor(REAL_WAIT);
  expect(await card.locator(".counts").first().textContent()).toBe("+12 −3");
  // the list the panel read tells another story than the mark: alpha's marks are read again
  await expect.poll(() => marks_asked(repos.alpha), REAL_WAIT).toBeGreaterThan(alpha_before);

  // from the merge on, GitHub says #12 is merged, and beta's #7 became a draft meanwhile
  replace_file(join(backend.home, "gh-rules.json"), JSON.stringify(rules(marks([], [{ number: 12, headRefName: "feature", isDraft: false }]), marks([open_mark(7, "topic", "CLEAN", "SUCCESS", true)]), prs([], [{ ...twelve, state: "MERGED" }]))));
  const [alpha_then, beta_then] = [marks_asked(repos.alpha), marks_asked(repos.beta)];
  await card.getByRole("button", { name: "Squash and merge" }).click();
  await card.getByRole("button", { name: "Confirm squash and merge" }).click();
  await card.getByRole("img", { name: "Merged" }).waitFor(REAL_WAIT);
  // every project's marks were read again after the write, not only the session's own
  await expect.poll(() => [marks_asked(repos.alpha) > alpha_then, marks_asked(repos.beta) > beta_then], REAL_WAIT).toEqual([true, true]);
  await sidebar_row(page, "Alpha task").getByRole("img", { name: "Pull request #12 · merged" }).waitFor(REAL_WAIT);
  await sidebar_row(page, "Beta task").getByRole("img", { name: "Pull request #7 · draft" }).waitFor(REAL_WAIT);
});

test("a turn that edited files: its folded summary is a quiet line, the Changes tab heads its rows on one line and a row opens into its diff; the Diff view's tab counts the files", async () => {
  const turn = [
    INIT,
    { $run: { name: "edit", argv: ["sh", "-c", "sed -i 's/b = 2/b = 3/' src/app.ts && echo new > src/new.txt"] } },
    message("m1", [{ type: "tool_use", id: "t1", name: "Bash", input: { command: "sed -i s/2/3/ src/app.ts" } }]),
    tool_result("t1", "ok"),
    message("m2", [{ type: "tool_use", id: "t2", name: "Read", input: { file_path: "/w/src/app.ts" } }]),
    tool_result("t2", "ok"),
    message("m3", [{ type: "tool_use", id: "t3", name: "Bash", input: { command: "echo new > src/new.txt" } }]),
    tool_result("t3", "ok"),
    message("m4", [{ type: "text", text: "Both done." }]),
    { ...RESULT, result: "Both done." },
  ];
  const { before } = project({ "src/app.ts": "export const a = 1;\nexport const b = 2;\n" });
  const { page } = await h.open_real({ ...claude([turn]), before });
  await send(page, "Edit it");
  const summary = page.locator(".turn button.summary");
  await summary.waitFor(REAL_WAIT);
  expect(await summary.evaluate((b) => [b.textContent, getComputedStyle(b).borderTopStyle, getComputedStyle(b).backgroundColor])).toEqual(["3 tool calls", "none", "rgba(0, 0, 0, 0)"]);
  // the tree changed through shell commands only: the closed panel offers the turn's changes
  const toggle = page.getByRole("button", { name: "Show changes" });
  await toggle.waitFor(REAL_WAIT);
  expect(await toggle.getAttribute("title")).toMatch(/^Last turn's changes/);
  await toggle.click();
  await panel(page).getByRole("tab", { name: /^Changes/, selected: true }).waitFor(REAL_WAIT);
  const head = panel(page).locator(".changes-head");
  await head.waitFor(REAL_WAIT);
  expect(await head.textContent()).toBe("Last turn2 files+2 −1");
  // one line, its parts apart
  const parts = await head.locator(":scope > span").evaluateAll((els) => els.map((e) => e.getBoundingClientRect()).map((r) => [Math.round(r.top), Math.round(r.left), Math.round(r.right)]));
  expect(new Set(parts.map((p) => p[0])).size).toBe(1);
  for (let k = 1; k < parts.length; k++) expect(parts[k][1]).toBeGreaterThan(parts[k - 1][2]);
  await panel(page).locator(".change-row", { hasText: "app.ts" }).click();
  await panel(page).getByText("export const b = 3;").waitFor(REAL_WAIT);
  await page.keyboard.press("Control+3");
  await expect.poll(() => page.getByRole("tab", { name: /^Uncommitted/ }).textContent(), REAL_WAIT).toBe("Uncommitted2");
});
