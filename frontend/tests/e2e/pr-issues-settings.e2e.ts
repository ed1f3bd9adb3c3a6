// The pull-request tab, the issues view and its details, and the settings
// page's integrations and shortcuts, against the fake back end.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { draft, fake, start, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

const check = (name: string, state: string) => ({ name, state, url: null, workflow: "CI", avatar: null });
const pull = (fields: Record<string, unknown> = {}) => ({
  number: 42,
  title: "Parse the config",
  url: "https://github.com/octo/web/pull/42",
  state: "OPEN",
  isDraft: false,
  author: "dev",
  baseRefName: "main",
  headRefName: "feature",
  headRefExists: true,
  isCrossRepository: false,
  mergeable: "MERGEABLE",
  mergeStateStatus: "CLEAN",
  reviewDecision: null,
  checks: [check("build", "success")],
  comments: [],
  additions: 12,
  deletions: 3,
  changedFiles: 2,
  updatedAt: "2025-01-01T00:00:00Z",
  ...fields,
});
const linear_issue = (n: number, title: string) => ({
  tracker: "linear",
  id: `id-${n}`,
  identifier: `TLK-${n}`,
  title,
  url: `https://linear.app/acme/issue/TLK-${n}`,
  state: { id: "todo", name: "Todo", kind: "unstarted", color: "" },
  priority: "medium",
  assignee: null,
  author: { name: "Ana", avatar: null },
  labels: [],
  team: "TLK",
  project: null,
  createdAt: "2025-01-01T00:00:00.000Z",
  updatedAt: "2025-01-01T00:00:00.000Z",
  pullRequests: [],
});

const open_session = async (page: Page, title: string) => {
  await page.getByRole("button", { name: title, exact: true }).click();
  await expect.poll(() => page.locator(".header-title").innerText()).toBe(title);
};
const panel = (page: Page) => page.getByRole("complementary", { name: "Panel" });
// a poll's own second is too short on two busy cores; the journey's budget bounds it
const UNTIL_SHOWN = { timeout: 15_000 } as const;

test("a pull request is merged from the panel only after its confirmation, and the list is fetched again", async () => {
  const page = await h.open({ sessions: [{ item: { sessionId: "s-pr", title: "Branch work", branch: "feature" } }], answers: { prs_for_branch: [pull()] } });
  await open_session(page, "Branch work");
  await page.getByRole("button", { name: "Show pull request" }).click();
  await expect.poll(() => panel(page).getByRole("tab", { selected: true }).innerText()).toBe("PR");
  const card = panel(page).getByRole("region", { name: "Pull request #42" });
  await card.getByText("Ready to merge").waitFor();
  expect(await fake(page, "calls_of", "prs_for_branch")).toContainEqual({ cwd: "/home/dev/project", branch: "feature" });
  const fetched = (await fake<unknown[]>(page, "calls_of", "prs_for_branch")).length;

  await card.getByRole("button", { name: "Squash and merge" }).click();
  expect(await fake(page, "calls_of", "merge_pr")).toEqual([]);
  await fake(page, "answer", "prs_for_branch", [pull({ state: "MERGED" })]);
  await card.getByRole("button", { name: "Confirm squash and merge" }).click();
  await expect.poll(() => fake(page, "calls_of", "merge_pr")).toEqual([{ cwd: "/home/dev/project", number: 42, method: "squash" }]);
  await card.getByRole("img", { name: "Merged" }).waitFor();
  expect((await fake<unknown[]>(page, "calls_of", "prs_for_branch")).length).toBeGreaterThan(fetched);
  expect(await fake(page, "calls_of", "pr_marks")).toContainEqual({ cwd: "/home/dev/project" });
});

test("the merge method menu changes the merge; a failing check shows as failing", async () => {
  const prs = [pull({ mergeStateStatus: "UNSTABLE", checks: [check("lint", "failure"), check("build", "success")] })];
  const page = await h.open({ sessions: [{ item: { sessionId: "s-ck", title: "Red build", branch: "feature" } }], answers: { prs_for_branch: prs } });
  await open_session(page, "Red build");
  await page.getByRole("button", { name: "Show pull request" }).click();
  const card = panel(page).getByRole("region", { name: "Pull request #42" });
  await card.getByText("Checks not passing").waitFor();
  await card.getByText("1 failing · 1 passed").waitFor();
  const lint = card.locator(".check-row", { hasText: "lint" });
  expect(await lint.getByRole("img").getAttribute("aria-label")).toBe("failing");
  expect(await lint.getAttribute("class")).toContain("state-failure");

  await card.getByRole("button", { name: "Merge method" }).click();
  await card.getByRole("menuitemradio", { name: /Rebase and merge/ }).click();
  await card.getByRole("button", { name: "Rebase and merge" }).click();
  await card.getByRole("button", { name: "Confirm rebase and merge" }).click();
  await expect.poll(() => fake(page, "calls_of", "merge_pr")).toEqual([{ cwd: "/home/dev/project", number: 42, method: "rebase" }]);
});

test("the panel follows the branch the checkout reports, not the one recorded; a removed worktree keeps its recorded branch", async () => {
  const page = await h.open({
    sessions: [
      { item: { sessionId: "s-moved", title: "Moved on", branch: "feature", worktreeName: "wt" } },
      { item: { sessionId: "s-gone", title: "Gone", branch: "old-work", worktreeName: "gone", worktreeRemoved: true } },
    ],
  });
  await page.evaluate(() => {
    const fake = window.__tolk_fake!;
    fake.on("work_status", () => ({ dirty: 0, branch: "moved", upstream: null, ahead: 0, defaultBranch: "main", aheadOfBase: 0 }));
    fake.on("prs_for_branch", (args) => (args.branch === "moved" ? [{ ...(window as unknown as { __pr: object }).__pr }] : []));
  });
  await page.evaluate((pr) => ((window as unknown as { __pr: object }).__pr = pr), pull({ number: 51, title: "Moved work", headRefName: "moved" }));
  await open_session(page, "Moved on");
  await page.getByRole("button", { name: "Show pull request" }).click();
  await panel(page).getByRole("region", { name: "Pull request #51" }).waitFor();
  const branches = async () => (await fake<{ branch: string }[]>(page, "calls_of", "prs_for_branch")).map((c) => c.branch);
  // the worktree's own branch name is never asked for once the checkout reported its branch
  expect(await branches()).toContain("moved");
  await open_session(page, "Gone");
  await expect.poll(branches).toContain("old-work");
  expect(await branches()).not.toContain("gone");
});

test("without gh the panel offers the install command, a terminal in the working directory, and a recheck", async () => {
  const page = await h.open({
    sessions: [{ item: { sessionId: "s-nogh", title: "No gh", branch: "feature" } }],
    answers: { list_open_apps: [{ kind: "terminal", name: "Console", path: "/usr/share/applications/org.gnome.Console.desktop", icon: null }] },
  });
  await page.evaluate(() => {
    window.__tolk_fake!.on("prs_for_branch", () => {
      throw { kind: "no_cli", detail: "gh was not found" };
    });
    window.__tolk_fake!.on("recheck_gh", () => false);
  });
  await open_session(page, "No gh");
  await page.getByRole("button", { name: "Toggle panel" }).click();
  await panel(page).getByRole("tab", { name: "PR" }).click();
  await panel(page).getByText("This branch's pull requests belong here. Tolk reads them through GitHub's CLI.").waitFor();
  await panel(page).getByRole("button", { name: "Open in Console" }).click();
  await expect
    .poll(() => fake(page, "calls_of", "open_in_app"))
    .toEqual([{ appPath: "/usr/share/applications/org.gnome.Console.desktop", path: "/home/dev/project" }]);
  await panel(page).getByRole("button", { name: "Recheck" }).click();
  await panel(page).getByText("Tolk looks where your login shell looks.", { exact: false }).waitFor();
});

test("an issue is searched and opened in the details", async () => {
  const page = await h.open({ trackers: { linear: true }, issues: [linear_issue(1, "Crash on start"), linear_issue(2, "Slow search")] });
  await page.keyboard.press("Control+i");
  await page.getByRole("button", { name: "TLK-2 Slow search" }).waitFor();
  await page.locator("#issues-search").fill("crash");
  await expect.poll(() => page.locator(".issue-row").count()).toBe(1);
  expect((await fake<{ query: { text: string | null } }[]>(page, "calls_of", "list_issues")).at(-1)?.query.text).toBe("crash");

  await page.getByRole("button", { name: "TLK-1 Crash on start" }).click();
  const details = panel(page);
  await details.getByRole("heading", { name: "Details" }).waitFor();
  await details.getByText("Ana opened this").waitFor();
  expect(await fake(page, "calls_of", "get_issue")).toEqual([{ identifier: "TLK-1", id: "id-1" }]);
});

test("on the issues page the refresh shortcut reads the list again, or the picked issue once one is picked; the details have their own refresh", async () => {
  const page = await h.open({ trackers: { linear: true }, issues: [linear_issue(1, "Crash on start")] });
  // the shortcuts are the page's once it shows; a key pressed before then is lost
  await page.locator(".header-title", { hasText: "New session" }).waitFor();
  await page.keyboard.press("Control+i");
  const row = page.getByRole("button", { name: "TLK-1 Crash on start" });
  await row.waitFor();
  const count = async (cmd: string) => (await fake<unknown[]>(page, "calls_of", cmd)).length;
  const lists = await count("list_issues");
  expect(await page.locator(".issues-top").getByRole("button", { name: "Refresh" }).getAttribute("title")).toBe("Refresh (Ctrl+R)");
  await page.locator("body").press("Control+r");
  await expect.poll(() => count("list_issues"), UNTIL_SHOWN).toBe(lists + 1);

  await row.click();
  await panel(page).getByText("Ana opened this").waitFor();
  expect(await count("get_issue")).toBe(1);
  await page.locator("body").press("Control+r");
  await expect.poll(() => count("get_issue"), UNTIL_SHOWN).toBe(2);
  await panel(page).getByRole("button", { name: "Refresh" }).click();
  await expect.poll(() => count("get_issue"), UNTIL_SHOWN).toBe(3);
  expect(await count("list_issues")).toBe(lists + 1);
  // the issues view and the panel load their code when first shown: some 15 s here on a loaded machine
}, 60_000);

test("working on an issue starts a task with its tag; the issue the CLI links shows in the panel and is unlinked there", async () => {
  const page = await h.open({ trackers: { linear: true }, issues: [linear_issue(1, "Crash on start")] });
  await page.keyboard.press("Control+i");
  await page.getByRole("button", { name: "TLK-1 Crash on start" }).click();
  await panel(page).getByRole("button", { name: "Work on it" }).click();
  await expect.poll(() => page.locator(".header-title").innerText()).toBe("New session");
  await page.getByRole("textbox").locator(".chip").waitFor();
  // the tag is followed by a space, so the focused field draws it as one chip holding the title
  expect(await draft(page)).toBe("#Crash on start ");
  await page.keyboard.press("Enter");
  await expect.poll(async () => (await fake<{ prompt: string }[]>(page, "calls_of", "send_msg")).map((c) => c.prompt)).toEqual(["#TLK-1 Crash on start"]);
  // the tag travels with the prompt; linking the issue is the CLI's, as an agent's `tolk` call does it
  await page.locator(".user-bubble").getByRole("button", { name: "#Crash on start" }).waitFor();
  expect(await panel(page).getByRole("tab", { name: "Issue" }).count()).toBe(0);
  await page.evaluate(() => {
    const f = window.__tolk_fake!;
    const [session] = [...f.sessions.values()];
    const ref = { tracker: "linear", id: "id-1", identifier: "TLK-1", title: "Crash on start", url: "https://linear.app/acme/issue/TLK-1" };
    session.item = { ...session.item, issues: [ref as never] };
    f.emit("issues_changed", { sessionId: session.item.sessionId, issues: [ref] });
  });
  await page.getByRole("button", { name: "Toggle panel" }).click();
  await panel(page).getByRole("tab", { name: "Issue" }).click();
  const card = panel(page).getByRole("region", { name: "TLK-1" });
  // the remove button shows on hover
  await card.locator(".issue-card-header").hover();
  await card.getByRole("button", { name: "Remove TLK-1" }).click();
  await expect.poll(() => fake(page, "calls_of", "unlink_issue")).toEqual([{ sessionId: expect.any(String), key: "id-1" }]);
  await expect.poll(() => panel(page).getByRole("tab", { name: "Issue" }).count()).toBe(0);
  // the issues view and the panel load their code when first shown: some 15 s here on a loaded machine
}, 60_000);

test("a Linear key is connected on the issues page and disconnected in the settings' integrations", async () => {
  const page = await h.open();
  await page.keyboard.press("Control+i");
  await page.getByRole("heading", { name: "Connect Linear" }).waitFor();
  const key = page.getByLabel("Linear API key");
  await key.fill("wrong");
  await page.getByRole("button", { name: "Connect" }).click();
  await page.getByText("Linear rejected that key. Check it was copied whole and has not been revoked.").waitFor();
  await key.fill("lin_api_good");
  await page.getByRole("button", { name: "Connect" }).click();
  await page.getByText("Nothing assigned to you.").waitFor();
  expect(await fake(page, "calls_of", "connect_linear")).toEqual([{ key: "wrong" }, { key: "lin_api_good" }]);

  await page.keyboard.press("Control+Comma");
  await page.getByRole("tablist", { name: "Settings" }).getByRole("tab", { name: "Integrations" }).click();
  await page.getByText("Acme, as Dev").waitFor();
  await page.getByRole("button", { name: "Disconnect" }).click();
  await page.getByText("Tolk will forget the key. Sessions keep the issues they are tagged with.").waitFor();
  expect(await fake(page, "calls_of", "disconnect_linear")).toEqual([]);
  await page.getByRole("button", { name: "Disconnect" }).click();
  await expect.poll(() => fake(page, "calls_of", "disconnect_linear")).toEqual([{}]);
  await expect.poll(() => page.getByText("Acme, as Dev").count()).toBe(0);
});

// 2026-12: with ~/.tolk/credentials.json a link the back end refuses with the
// cause, and the page only logged it: Settings read "Connect an issue
// tracker…" with no reason.
test("a refused read of the connections and a refused disconnect show their cause", async () => {
  const unreadable = "could not read the Linear key: /home/dev/.tolk/credentials.json is a link; Tolk does not follow it";
  let page = await h.open({ fails: { get_integrations: unreadable } });
  await page.getByRole("textbox").waitFor();
  await page.keyboard.press("Control+Comma");
  await page.getByRole("tablist", { name: "Settings" }).getByRole("tab", { name: "Integrations" }).click();
  await page.getByText(unreadable).waitFor();
  expect(await page.getByText("Connect an issue tracker on the Issues page.").count()).toBe(0);
  await page.keyboard.press("Escape");
  await page.keyboard.press("Control+i");
  await page.getByRole("heading", { name: "Connect Linear" }).waitFor();
  await page.getByText(unreadable).waitFor();
  await page.context().close();

  const refused = "could not disconnect Linear: /home/dev/.tolk/credentials.json is a link; Tolk does not follow it";
  page = await h.open({ trackers: { linear: true } });
  await page.getByRole("textbox").waitFor();
  await fake(page, "fail", "disconnect_linear", refused);
  await page.keyboard.press("Control+Comma");
  await page.getByRole("tablist", { name: "Settings" }).getByRole("tab", { name: "Integrations" }).click();
  await page.getByText("Acme, as Dev").waitFor();
  await page.getByRole("button", { name: "Disconnect" }).click();
  await page.getByText("Tolk will forget the key. Sessions keep the issues they are tagged with.").waitFor();
  await page.getByRole("button", { name: "Disconnect" }).click();
  await page.getByText(refused).waitFor();
  await page.getByRole("button", { name: "Disconnect" }).waitFor();
  await page.context().close();
});

test("a shortcut is rebound, a reserved chord refused, and Escape cancels a capture before it closes the page", async () => {
  const page = await h.open();
  await page.getByRole("textbox").waitFor(); // the shortcut acts once the page is drawn
  await page.keyboard.press("Control+Comma");
  await page.getByRole("tablist", { name: "Settings" }).getByRole("tab", { name: "Shortcuts" }).click();
  await page.getByRole("button", { name: "Change shortcut for Search sessions" }).click();
  const capturing = page.getByRole("button", { name: "Press keys for Search sessions" });
  await page.keyboard.press("Control+c");
  await page.getByRole("alert").getByText("Reserved for a system shortcut.").waitFor();
  // the refusal is drawn in the theme's destructive colour, not the body's
  const colours = () =>
    page.getByRole("alert").evaluate((a) => {
      const probe = document.createElement("span");
      probe.style.color = "var(--destructive)";
      a.appendChild(probe);
      const want = getComputedStyle(probe).color;
      probe.remove();
      return { text: getComputedStyle(a).color, want, body: getComputedStyle(document.body).color };
    });
  const refused = await colours();
  expect(refused.text).toBe(refused.want);
  expect(refused.text).not.toBe(refused.body);
  await page.keyboard.press("Control+b");
  await page.getByRole("alert").getByText("Already used by Toggle sidebar.").waitFor();
  await page.keyboard.press("Control+j");
  await expect.poll(() => page.getByRole("button", { name: "Change shortcut for Search sessions" }).locator("kbd").allInnerTexts()).toEqual(["Ctrl", "J"]);
  expect(JSON.parse((await page.evaluate(() => localStorage.getItem("qel.shortcuts"))) ?? "{}")).toEqual({ search: { key: "j", meta: true, shift: false, alt: false } });

  await page.getByRole("button", { name: "Change shortcut for Search sessions" }).click();
  await capturing.waitFor();
  await page.keyboard.press("Escape");
  await page.getByRole("button", { name: "Change shortcut for Search sessions" }).waitFor();
  expect(await page.getByRole("tablist", { name: "Settings" }).count()).toBe(1);
  await page.keyboard.press("Escape");
  await expect.poll(() => page.getByRole("tablist", { name: "Settings" }).count()).toBe(0);
});

test("a Linear upload in a description comes through the back end; one that is not an image becomes a file card", async () => {
  const described = { ...linear_issue(3, "Broken export"), description: "It fails:\n![report.png](https://uploads.linear.app/x/report.png)\nthanks" };
  const page = await h.open({
    trackers: { linear: true },
    issues: [described],
    answers: { fetch_issue_asset: { mime: "application/pdf", dataUrl: "data:application/pdf;base64,AAAA", bytes: 1500 } },
  });
  await page.keyboard.press("Control+i");
  await page.getByRole("button", { name: "TLK-3 Broken export" }).click();
  const card = panel(page).locator(".file-card");
  await expect.poll(() => card.innerText()).toBe("report.png\n1.5 KB");
  expect(await fake(page, "calls_of", "fetch_issue_asset")).toEqual([{ url: "https://uploads.linear.app/x/report.png" }]);
  await panel(page).getByText("It fails:").waitFor();
  await panel(page).getByText("thanks").waitFor();
});
