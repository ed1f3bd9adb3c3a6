// The issues page and its details panel against the real back end, Linear
// served by a small GraphQL mock on 127.0.0.1 (the back end's endpoint is
// moved there by TOLK_LINEAR_ENDPOINT); gh is absent, so GitHub is not signed in.
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, test, vi } from "vitest";
import { start, type Harness } from "./harness";
import { FAKE_GH, make_repo, REAL_JOURNEY_MS, REAL_WAIT, type RealBackend } from "./real-backend";
import { INIT, opened_urls, panel, project, result, send, text } from "./real-road";

vi.setConfig({ testTimeout: REAL_JOURNEY_MS });

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

const STATES = [
  { id: "s-todo", name: "Todo", type: "unstarted", color: "#e2e2e2", position: 0 },
  { id: "s-prog", name: "In Progress", type: "started", color: "#f2c94c", position: 1 },
  { id: "s-done", name: "Done", type: "completed", color: "#5e6ad2", position: 2 },
  { id: "s-gone", name: "Canceled", type: "canceled", color: "#95a2b3", position: 3 },
];
const state = (id: string) => {
  const s = STATES.find((x) => x.id === id)!;
  return { id: s.id, name: s.name, type: s.type, color: s.color };
};
const node = (n: number, title: string, state_id: string, priority: number) => ({
  id: `id-${n}`, identifier: `TLK-${n}`, title, url: `https://linear.app/t/issue/TLK-${n}`, priority,
  createdAt: "2026-12-01T10:00:00Z", updatedAt: "2026-12-02T10:00:00Z", state: state(state_id),
  assignee: { name: "Ann", avatarUrl: "" }, creator: { name: "Bo", avatarUrl: "" },
  labels: { nodes: [{ name: "bug", color: "#ff0000" }] }, attachments: { nodes: [] }, team: { key: "TLK" }, project: null,
});

type Asked = { query: string; variables: Record<string, unknown> };

/** A Linear of two teams and three issues; what it was asked is kept in order. */
const linear_mock = async () => {
  const issues = [node(1, "Crash on start", "s-todo", 2), node(2, "Slow search", "s-prog", 4), node(3, "Old bug", "s-done", 0)];
  const asked: Asked[] = [];
  // what the next answers do: a refused update, or every query refused as a stale key
  const mode = { fail_update: false, unauthorized: false };
  const answer = (q: Asked): unknown => {
    if (q.query.includes("viewer")) return { data: { viewer: { id: "u-1", name: "Ann Lee", organization: { name: "Acme" } } } };
    if (q.query.includes("teams(first:100)"))
      return {
        data: {
          teams: { nodes: [{ id: "t-1", key: "TLK", name: "Tolk", states: { nodes: STATES } }, { id: "t-2", key: "WEB", name: "Web", states: { nodes: STATES } }] },
          projects: { nodes: [{ id: "p-1", name: "Launch" }] },
        },
      };
    if (q.query.includes("issueUpdate")) {
      const { id, input } = q.variables as { id: string; input: { stateId?: string; priority?: number } };
      const i = issues.find((x) => x.id === id)!;
      if (input.stateId) i.state = state(input.stateId);
      if (input.priority !== undefined) i.priority = input.priority;
      return { data: { issueUpdate: { success: true } } };
    }
    const detail = (i: (typeof issues)[number]) => ({
      ...i, description: "Steps:\n\n1. open the **app**", team: { key: "TLK", states: { nodes: STATES } },
      comments: { nodes: [{ body: "Seen on `main` too.", createdAt: "2026-12-02T11:00:00Z", url: "", user: { name: "Cy", avatarUrl: "" } }] },
    });
    if (q.query.includes("issue(id:$id)")) return { data: { issue: detail(issues.find((x) => x.id === q.variables.id)!) } };
    if (q.query.includes("number:{eq:$number}"))
      return { data: { issues: { nodes: issues.filter((x) => x.identifier === `${q.variables.key}-${q.variables.number}`).map(detail) } } };
    // the list: the filter's state type says open or settled
    const filter = JSON.stringify(q.variables.filter ?? {});
    const settled = filter.includes('"in":["completed","canceled"]');
    const text = /"containsIgnoreCase":"([^"]*)"/.exec(filter)?.[1];
    return {
      data: {
        issues: {
          nodes: issues.filter((i) => ["completed", "canceled"].includes(i.state.type) === settled && (!text || i.title.toLowerCase().includes(text.toLowerCase()))),
        },
      },
    };
  };
  const server: Server = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      const q = JSON.parse(body) as Asked;
      asked.push(q);
      if (mode.unauthorized || (mode.fail_update && q.query.includes("issueUpdate"))) {
        res.writeHead(mode.unauthorized ? 401 : 500);
        return res.end("");
      }
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify(answer(q)));
    });
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const port = (server.address() as AddressInfo).port;
  return { asked, mode, endpoint: `http://127.0.0.1:${port}/graphql`, close: () => new Promise<void>((done) => server.close(() => done())) };
};

test("Linear: the connect screen takes a key; the list groups by state with the settled groups closed and uncounted; pickers write through and Done leaves the open list", async () => {
  const linear = await linear_mock();
  try {
    const { page, backend } = await h.open_real({ env: { TOLK_LINEAR_ENDPOINT: linear.endpoint }, without: ["gh"] });
    await page.getByRole("button", { name: "Issues", exact: true }).click();
    await page.getByRole("heading", { name: "Connect Linear" }).waitFor();
    // GitHub is not signed in either: the connect screen offers it
    await page.getByText("Or sign in to GitHub with").waitFor();
    const connect = page.getByRole("button", { name: "Connect", exact: true });
    expect(await connect.isDisabled()).toBe(true);
    const key = page.getByRole("textbox", { name: "Linear API key" }).or(page.locator('input[type="password"]'));
    await key.fill("lin_api_secret");
    await connect.click();

    // open groups in order, the settled ones after them, closed and without a count
    const headers = page.locator(".issue-group-header");
    await expect.poll(() => headers.allTextContents(), REAL_WAIT).toEqual(["In Progress1", "Todo1", "Done", "Cancelled"]);
    // each header leads with its state's icon
    expect(await headers.locator("svg.state-icon").count()).toBe(4);
    const settled_asked = () => linear.asked.filter((q) => JSON.stringify(q.variables.filter ?? {}).includes('"in":["completed","canceled"]')).length;
    expect(settled_asked()).toBe(0);
    await headers.filter({ hasText: "Done" }).click();
    await page.getByRole("button", { name: /TLK-3 Old bug/ }).waitFor();
    await expect.poll(() => headers.allTextContents(), REAL_WAIT).toEqual(["In Progress1", "Todo1", "Done1", "Cancelled0"]);
    expect(settled_asked()).toBe(1);
    await headers.filter({ hasText: "Cancelled" }).click();
    await page.getByText("Nothing here.").waitFor();

    // two teams: the Filters menu is there
    await page.getByRole("button", { name: "Filters" }).click();
    await page.getByRole("menu", { name: "Filters" }).getByRole("menuitemcheckbox", { name: "Web" }).click();
    await expect.poll(() => backend.calls.filter((c) => c.cmd === "list_issues").map((c) => (c.args as { query: { teamId: unknown } }).query.teamId), REAL_WAIT).toContain("t-2");
    await page.getByRole("button", { name: "Filters" }).click();
    await page.getByRole("menu", { name: "Filters" }).getByRole("menuitemcheckbox", { name: "All teams" }).click();

    // 3 in the open priority picker is "Medium priority" (Linear's 3)
    const row = page.getByRole("button", { name: /TLK-1 Crash on start/ });
    await row.getByRole("button", { name: "High priority" }).click();
    await page.keyboard.press("3");
    await expect.poll(() => linear.asked.filter((q) => q.query.includes("issueUpdate")).map((q) => q.variables.input), REAL_WAIT).toEqual([{ priority: 3 }]);
    await row.getByRole("button", { name: "Medium priority" }).waitFor();

    // Done moves it out of the open groups at once
    await row.getByRole("button", { name: "Status: Todo" }).click();
    await page.getByRole("menuitemcheckbox", { name: /Done/ }).click();
    await expect.poll(() => headers.allTextContents(), REAL_WAIT).toEqual(["In Progress1", "Done2", "Cancelled0"]);
    expect(linear.asked.filter((q) => q.query.includes("issueUpdate")).map((q) => q.variables.input)).toEqual([{ priority: 3 }, { stateId: "s-done" }]);
    expect(backend.calls.filter((c) => c.cmd === "update_issue").length).toBe(2);

    // picked: the details panel reads it with its description and comments
    await page.getByRole("button", { name: /TLK-2 Slow search/ }).click();
    await panel(page).getByRole("heading", { name: "Details" }).waitFor();
    await panel(page).getByText("Bo opened this").waitFor();
    await panel(page).locator("strong").getByText("app").waitFor();
    await panel(page).getByText("Seen on").waitFor();
    await panel(page).getByText(/Updated/).waitFor();
    await page.screenshot({ path: "/tmp/fe38-walk-linear.png" });

    // a search waits, then asks with the words; nothing matches
    const search = page.locator("#issues-search");
    const hint = page.locator(".issues-search");
    await hint.locator(".shortcut-hint").waitFor();
    expect(await hint.locator(".shortcut-hint").evaluate((e) => getComputedStyle(e).opacity)).toBe("1");
    await search.fill("zzz");
    await hint.locator("kbd", { hasText: "Esc" }).waitFor();
    expect(await hint.locator(".shortcut-hint").count()).toBe(0);
    await page.getByText("No issue matches that.").waitFor(REAL_WAIT);
    await search.press("Escape");
    expect(await search.inputValue()).toBe("");
    // the shortcut selects the field's text from elsewhere on the page
    await search.fill("slow");
    await page.getByRole("button", { name: /TLK-2 Slow search/ }).click();
    await page.keyboard.press("Control+Shift+F");
    await expect.poll(() => search.evaluate((e: HTMLInputElement) => [document.activeElement === e, e.selectionStart, e.selectionEnd])).toEqual([true, 0, 4]);
  } finally {
    await linear.close();
  }
});

const connect_linear = async (page: Page) => {
  await page.getByRole("radiogroup", { name: "Tracker" }).getByRole("radio", { name: "Linear" }).click();
  await page.locator('input[type="password"]').fill("lin_api_secret");
  await page.getByRole("button", { name: "Connect", exact: true }).click();
  await page.getByRole("button", { name: /TLK-1 Crash on start/ }).waitFor(REAL_WAIT);
};

test("GitHub unsigned shows its sign-in screen; a refused Linear update rolls back with a notice; Refresh reads the picked issue again; a stale key reads as such", async () => {
  const linear = await linear_mock();
  try {
    const { page, backend } = await h.open_real({ env: { TOLK_LINEAR_ENDPOINT: linear.endpoint }, without: ["gh"] });
    await page.getByRole("button", { name: "Issues", exact: true }).click();
    await page.getByRole("radiogroup", { name: "Tracker" }).getByRole("radio", { name: "GitHub" }).click();
    await page.getByRole("heading", { name: "Sign in to GitHub" }).waitFor();
    await page.getByText("Or connect Linear with a personal API key — the switch above.").waitFor();
    await page.getByRole("button", { name: "Check again" }).click();
    await expect.poll(() => backend.calls.filter((c) => c.cmd === "recheck_gh").length, REAL_WAIT).toBe(1);
    await page.getByRole("heading", { name: "Sign in to GitHub" }).waitFor();
    await connect_linear(page);

    // refused: the issue goes back to Todo and a notice says so
    linear.mode.fail_update = true;
    const row = page.getByRole("button", { name: /TLK-1 Crash on start/ });
    await row.getByRole("button", { name: "Status: Todo" }).click();
    await page.getByRole("menuitemcheckbox", { name: /In Progress/ }).click();
    await page.getByText("Could not update").waitFor(REAL_WAIT);
    const notice = page.getByRole("alert").or(page.getByRole("status")).filter({ hasText: "Could not update" });
    await notice.filter({ hasText: "TLK-1" }).filter({ hasText: "Linear answered 500 Internal Server Error" }).first().waitFor();
    await row.getByRole("button", { name: "Status: Todo" }).waitFor();
    expect(await page.locator(".issue-group-header").allTextContents()).toEqual(["In Progress1", "Todo1", "Done", "Cancelled"]);
    linear.mode.fail_update = false;

    // picked, Refresh asks for its detail again and leaves the list alone
    await row.click();
    await panel(page).getByText("Bo opened this").waitFor(REAL_WAIT);
    const reads = () => linear.asked.filter((q) => q.query.includes("number:{eq:$number}") || q.query.includes("issue(id:$id)")).length;
    const lists = () => linear.asked.filter((q) => q.query.includes("issues(filter:$filter")).length;
    const [read_before, lists_before] = [reads(), lists()];
    await page.keyboard.press("Control+r");
    await expect.poll(reads, REAL_WAIT).toBe(read_before + 1);
    expect(lists()).toBe(lists_before);
    // the header's panel toggle closes the details
    await page.getByRole("button", { name: "Toggle panel" }).click();
    await expect.poll(() => panel(page).getByRole("heading", { name: "Details" }).count(), REAL_WAIT).toBe(0);

    // nothing picked: Refresh reads the list, now refused as a stale key; the old list stays
    linear.mode.unauthorized = true;
    await page.keyboard.press("Control+r");
    await page.getByText("Linear rejected the saved key. Disconnect it in Settings, then paste a new one.").waitFor(REAL_WAIT);
  } finally {
    await linear.close();
  }
});

const gh_issue = (n: number, prs: number[]) => ({
  number: n, title: `Issue ${n}`, body: "", url: `https://github.com/octo/repo/issues/${n}`, state: "OPEN",
  assignees: [{ login: "dev", name: "Dev" }], author: { login: "ann" }, labels: [{ name: "bug", color: "d73a4a" }],
  closedByPullRequestsReferences: prs.map((number) => ({ number })), createdAt: "2025-03-01T00:00:00Z", updatedAt: "2026-12-02T00:00:00Z", id: `I_${n}`,
});

test("GitHub: rows show the author, linked pull requests and the dated creation; the label menu opens inside the window and filters through gh", async () => {
  const before = async (backend: RealBackend) => {
    const repo = make_repo(backend.home, "project");
    repo.git("remote", "add", "origin", "git@github.com:octo/repo.git");
    await backend.invoke("add_project", { path: repo.dir });
  };
  const { page, backend } = await h.open_real({
    path: [FAKE_GH],
    env: { FAKE_GH_RULES: "${HOME}/gh-rules.json" },
    files: {
      "gh-rules.json": [
        { args: ["api", "user"], stdout: JSON.stringify({ login: "dev", name: "Dev" }) },
        { args: ["repo", "view"], stdout: "octo/repo\n" },
        { args: ["issue", "list"], stdout: JSON.stringify([gh_issue(1, [7]), gh_issue(2, [7, 8])]) },
        { args: ["label", "list"], stdout: JSON.stringify([{ name: "bug", color: "d73a4a" }, { name: "ui", color: "0e8a16" }]) },
      ],
    },
    storage: { "qel.issueTracker": JSON.stringify("github"), "qel.issueRepo": JSON.stringify("octo/repo") },
    before,
  });
  await page.getByRole("button", { name: "Issues", exact: true }).click();
  const one = page.getByRole("button", { name: /#1 Issue 1/ });
  await one.waitFor(REAL_WAIT);
  expect(await one.innerText()).toMatch(/ann[\s\S]*#7[\s\S]*Mar 1, 2025/);
  expect(await page.getByRole("button", { name: /#2 Issue 2/ }).innerText()).toContain("2 PRs");
  // the repository button reads the name without its owner
  await page.getByRole("button", { name: "repo", exact: true }).waitFor();

  await page.getByRole("button", { name: "Label" }).click();
  const menu = page.getByRole("menu", { name: "Label" });
  const box = (await menu.boundingBox())!;
  expect(box.x + box.width).toBeLessThanOrEqual(page.viewportSize()!.width);
  await menu.getByRole("menuitemcheckbox", { name: "ui" }).click();
  await expect.poll(() => backend.calls.filter((c) => c.cmd === "list_issues").map((c) => (c.args as { query: { label: unknown } }).query.label), REAL_WAIT).toContain("ui");
  await page.getByRole("button", { name: /ui/ }).and(page.locator('[aria-haspopup="menu"]')).waitFor();
});

test("a session's Issue tab: two linked Linear issues as cards, the first open; the count beside the tab; Ctrl-click on a header opens the issue", async () => {
  const linear = await linear_mock();
  try {
    const turn = [
      INIT,
      { $run: { name: "one", argv: ["tolk", "issue", "link", "TLK-1"] } },
      { $run: { name: "two", argv: ["tolk", "issue", "link", "TLK-2"] } },
      text("m1", "Linked."),
      result("Linked."),
    ];
    const { before } = project(undefined, async (backend) => {
      await backend.invoke("connect_linear", { key: "lin_api_secret" });
    });
    const { page, backend } = await h.open_real({
      socket: true,
      without: ["gh"],
      env: { TOLK_LINEAR_ENDPOINT: linear.endpoint, FAKE_CLAUDE_SCRIPT: "${HOME}/claude.json" },
      files: { "claude.json": { default: turn } },
      before,
    });
    await send(page, "Link both");
    await page.locator(".turn").getByText("Linked.").waitFor(REAL_WAIT);
    await page.getByRole("button", { name: "Toggle panel" }).click();
    const tab = panel(page).getByRole("tab", { name: /Issue/ });
    await expect.poll(() => tab.innerText(), REAL_WAIT).toMatch(/Issue\s*2/);
    await tab.click();
    const first = panel(page).getByRole("region", { name: "TLK-1" });
    const second = panel(page).getByRole("region", { name: "TLK-2" });
    await first.getByText("Bo opened this").waitFor(REAL_WAIT);
    expect(await second.getByText("Bo opened this").count()).toBe(0);
    await first.getByRole("button", { name: "Status: Todo" }).waitFor();
    await first.getByRole("button", { name: "Medium priority" }).or(first.getByRole("button", { name: "High priority" })).waitFor();
    await second.getByRole("button", { name: "Expand" }).click();
    await second.getByText("Bo opened this").waitFor();
    await second.locator(".issue-key").click({ modifiers: ["Control"] });
    await expect.poll(() => opened_urls(backend), REAL_WAIT).toEqual([{ url: "https://linear.app/t/issue/TLK-2" }]);
    await page.screenshot({ path: "/tmp/fe38-walk-tab.png" });
  } finally {
    await linear.close();
  }
});
