// Tasks as the real back end keeps them: the first drawn list, a settled
// task with its worktree, a hidden task whose lead is settled without it, two asks of
// one task raising one notice, and a Codex turn that edited a file.
import { spawnSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test, vi } from "vitest";
import { start, type Harness } from "./harness";
import { is_status, make_repo, new_task, open_gate, REAL_JOURNEY_MS, REAL_WAIT, type RealBackend } from "./real-backend";
import { can_use_tool, each_turn, init, message, open_session, project, result, send, send_new } from "./real-road";

vi.setConfig({ testTimeout: REAL_JOURNEY_MS });

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

const INIT = init(["Bash", "Edit"]);

test("the page lists the back end's tasks, and its first drawn sidebar is that list, never the empty text", async () => {
  const { before } = project(undefined, (backend, repo) => new_task(backend, repo.dir, "parser", "Fix the parser").then(() => {}));
  const { page, backend } = await h.open_real({ ...each_turn([INIT, message("m1", [{ type: "text", text: "ok" }]), result("ok")], { parser: "Fix the parser" }), before });
  await page.getByText("Fix the parser").waitFor();
  // a list this short comes whole in the first screen's answer
  expect(backend.calls.find((c) => c.cmd === "first_session_index_items")?.args).toEqual({ rows: 150 });
  expect(backend.calls.filter((c) => c.cmd === "list_session_index_items")).toEqual([]);
  await page.addInitScript(() => {
    const w = window as unknown as { __first_sidebar?: string };
    new MutationObserver((_, observer) => {
      const sidebar = document.querySelector(".sidebar");
      if (!sidebar) return;
      w.__first_sidebar = sidebar.textContent ?? "";
      observer.disconnect();
    }).observe(document, { childList: true, subtree: true });
  });
  await page.reload();
  await page.getByText("Fix the parser").waitFor();
  const first = await page.evaluate(() => (window as unknown as { __first_sidebar?: string }).__first_sidebar);
  expect(first).toContain("Fix the parser");
  expect(first).not.toContain("No tasks yet.");
});

test("a settled task in a worktree offers Unsettle and Delete worktree instead of the composer; the worktree goes after a confirmation", async () => {
  const ids = { task: "" };
  const { before } = project(undefined, async (backend, repo) => {
    ids.task = await send_new(backend, repo.dir, "old work", "codex", { useWorktree: true, worktreeName: "wt-old" });
    await backend.wait_event("session_status", is_status(ids.task, "completed"));
    await backend.invoke("set_session_flags", { sessionId: ids.task, archived: true, pinned: null, hidden: null });
  });
  const { page, backend } = await h.open_real({ before });
  const item = await backend.invoke<{ cwd: string; worktreeName: string | null; title: string }>("session_index_item", { sessionId: ids.task });
  expect(item.worktreeName).toBe("wt-old");
  expect(existsSync(item.cwd)).toBe(true);
  await page.getByRole("button", { name: "Show settled" }).click();
  await page.locator(".sidebar .session-row").first().click();
  await page.getByText("Unsettle this task to send a follow-up.").waitFor();
  expect(await page.getByRole("textbox").count()).toBe(0);
  await page.getByRole("button", { name: "Delete worktree" }).click();
  const dialog = page.getByRole("dialog", { name: "Delete this worktree?" });
  await dialog.getByText("Deletes wt-old and its branch. Nothing unsaved is in it. The task and everything it said stay.").waitFor();
  expect(existsSync(item.cwd)).toBe(true);
  await dialog.getByRole("button", { name: "Delete worktree" }).click();
  await expect.poll(() => page.getByRole("button", { name: "Delete worktree" }).count(), REAL_WAIT).toBe(0);
  expect(existsSync(item.cwd)).toBe(false);
  await page.getByRole("button", { name: "Unsettle" }).click();
  await page.getByRole("textbox").waitFor();
  expect((await backend.invoke<{ archived: boolean }>("session_index_item", { sessionId: ids.task })).archived).toBe(false);
  // as the row's own Unsettle does: the active list, the task selected in it
  await page.getByRole("button", { name: "Show settled" }).waitFor(REAL_WAIT);
  await page.locator(".sidebar .session-row").getByRole("button", { name: item.title }).and(page.locator("[aria-current]")).waitFor(REAL_WAIT);
  expect(await page.getByText("Nothing settled yet.").count()).toBe(0);
});

// 2026-12: a task forked "here" works in its source's worktree; settling the
// source offered "Nothing unsaved is in it", and Delete took the fork's files
// and moved the fork to the main checkout.
test("a worktree a fork works in is never offered: the dialog keeps it, the row's Delete says it stays, and the fork goes on in it", async () => {
  const ids = { task: "", fork: "", dir: "" };
  const { before } = project(undefined, async (backend, repo) => {
    ids.task = await send_new(backend, repo.dir, "shared work", "claude_code", { useWorktree: true, worktreeName: "wt-shared" });
    await backend.wait_event("session_status", is_status(ids.task, "completed"));
    const fork = await backend.invoke<{ sessionId: string; cwd: string }>("fork_session", { sessionId: ids.task, forkId: randomUUID(), worktree: false });
    ids.fork = fork.sessionId;
    ids.dir = fork.cwd;
    writeFileSync(join(fork.cwd, "fork-notes.txt"), "the fork's work\n");
  });
  const { page, backend } = await h.open_real({ before });
  const title = async (id: string) => (await backend.invoke<{ title: string }>("session_index_item", { sessionId: id })).title;
  const source_title = await title(ids.task);
  const fork_title = await title(ids.fork);
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  const source_row = page.locator(`.session-row[data-session="${ids.task}"]`);
  await source_row.hover();
  await source_row.getByRole("button", { name: "Settle" }).click();
  await expect.poll(() => backend.calls.filter((c) => c.cmd === "worktree_disposition").length, REAL_WAIT).toBe(1);

  await page.getByRole("button", { name: "Show settled" }).click();
  await source_row.getByRole("button", { name: source_title }).click();
  await page.getByRole("button", { name: "Delete worktree" }).click();
  const dialog = page.getByRole("dialog", { name: "Delete this worktree?" });
  await dialog.getByText(`"${fork_title}" works in wt-shared too, so it is kept.`).waitFor(REAL_WAIT);
  expect(await dialog.getByRole("button", { name: /^Delete/ }).count()).toBe(0);
  // settling raised no offer: its answer came long before this dialog's
  expect(await page.locator(".notice", { hasText: "Delete worktree?" }).count()).toBe(0);
  await dialog.getByRole("button", { name: "Keep it" }).click();

  await source_row.click({ button: "right" });
  await page.getByRole("menuitem", { name: "Delete" }).click();
  await page.getByText(`Its worktree wt-shared stays: "${fork_title}" works in it.`).waitFor(REAL_WAIT);
  await page.getByRole("menuitem", { name: "Delete" }).click();
  await expect.poll(() => backend.invoke("session_index_item", { sessionId: ids.task }), REAL_WAIT).toBeNull();
  expect(readFileSync(join(ids.dir, "fork-notes.txt"), "utf8")).toBe("the fork's work\n");
  expect(await backend.invoke("session_index_item", { sessionId: ids.fork })).toMatchObject({ cwd: ids.dir, worktreeName: "wt-shared" });
  // its next prompt runs there
  await backend.invoke("send_msg", {
    sessionId: ids.fork, prompt: "go on", attachmentPaths: [], harness: "claude_code", model: "opus", effort: null, permissionMode: "manual",
    fast: false, cwd: ids.dir, branch: null, useWorktree: false, worktreeName: null, isNewSession: false,
  });
  await backend.wait_event("session_status", is_status(ids.fork, "completed"));
  expect(existsSync(join(ids.dir, "fork-notes.txt"))).toBe(true);
  const launches = readFileSync(join(backend.records, "launches.jsonl"), "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l) as { cwd: string; env: { TOLK_SESSION_ID: string | null } });
  expect(launches.filter((l) => l.env.TOLK_SESSION_ID === ids.fork).map((l) => l.cwd)).toEqual([ids.dir]);
});

// A source and its fork made "here", with a file of the fork's in the source's worktree.
const shared_worktree = (name: string, more: (backend: RealBackend, sessions: string) => Promise<void> | void = () => {}) => {
  const ids = { task: "", fork: "", dir: "", repo: "" };
  const { before } = project(undefined, async (backend, repo) => {
    ids.repo = repo.dir;
    ids.task = await send_new(backend, repo.dir, "shared work", "claude_code", { useWorktree: true, worktreeName: name });
    await backend.wait_event("session_status", is_status(ids.task, "completed"));
    const fork = await backend.invoke<{ sessionId: string; cwd: string }>("fork_session", { sessionId: ids.task, forkId: randomUUID(), worktree: false });
    ids.fork = fork.sessionId;
    ids.dir = fork.cwd;
    writeFileSync(join(fork.cwd, "fork-notes.txt"), "the fork's work\n");
    await more(backend, join(backend.home, ".tolk", "sessions"));
  });
  return { ids, before };
};
const SIZES = [
  { width: 1024, height: 700 },
  { width: 1600, height: 1000 },
];

// 2026-12: a fork left its deleted source's worktree was still listed as
// working in someone else's: settling it asked nothing, and the worktree,
// its branch and the fork's file stayed without a word.
test.each(SIZES)("a fork left its deleted source's worktree is asked about it when settled, as its owner, at $width x $height", async (viewport) => {
  const { ids, before } = shared_worktree("wt-handed");
  const { page, backend } = await h.open_real({ before, viewport });
  const fork_title = (await backend.invoke<{ title: string }>("session_index_item", { sessionId: ids.fork })).title;
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  const source_row = page.locator(`.session-row[data-session="${ids.task}"]`);
  await source_row.click({ button: "right" });
  await page.getByRole("menuitem", { name: "Delete" }).click();
  await page.getByText(`Its worktree wt-handed stays: "${fork_title}" works in it.`).waitFor(REAL_WAIT);
  await page.getByRole("menuitem", { name: "Delete" }).click();
  await expect.poll(() => source_row.count(), REAL_WAIT).toBe(0);

  const fork_row = page.locator(`.session-row[data-session="${ids.fork}"]`);
  await fork_row.hover();
  await fork_row.getByRole("button", { name: "Settle" }).click();
  const card = page.locator(".notice", { hasText: "Delete worktree?" });
  await card.locator(".notice-detail").getByText("1 uncommitted file would go with it. The chat stays either way.").waitFor(REAL_WAIT);
  expect(await card.locator(".notice-subject").innerText()).toBe(fork_title);
  await card.getByRole("button", { name: /^Delete/ }).click();
  // the item is moved once the worktree is gone
  await expect.poll(() => backend.invoke("session_index_item", { sessionId: ids.fork }), REAL_WAIT).toMatchObject({ cwd: ids.repo, worktreeName: null });
  expect(existsSync(ids.dir)).toBe(false);
  expect(spawnSync("git", ["branch", "--list", "worktree-wt-handed"], { cwd: ids.repo, encoding: "utf8" }).stdout).toBe("");
});

// 2026-12: once the list was made again from the logs, the fork was listed
// as the worktree's owner beside its source: settling the source offered to
// delete the worktree the fork works in, with the fork's file.
test.each(SIZES)("after the list is made again, a source whose fork works in its worktree is still never offered its removal, at $width x $height", async (viewport) => {
  const { ids, before } = shared_worktree("wt-again", async (backend, sessions) => {
    writeFileSync(join(sessions, "index.json"), "");
    await backend.invoke("list_session_index_items", { archived: false });
  });
  const { page, backend } = await h.open_real({ before, viewport });
  const fork_title = (await backend.invoke<{ title: string }>("session_index_item", { sessionId: ids.fork })).title;
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  const source_row = page.locator(`.session-row[data-session="${ids.task}"]`);
  await source_row.hover();
  await source_row.getByRole("button", { name: "Settle" }).click();
  await expect.poll(() => backend.calls.filter((c) => c.cmd === "worktree_disposition").length, REAL_WAIT).toBe(1);
  await page.getByRole("button", { name: "Show settled" }).click();
  await source_row.locator(".row-main").click();
  await page.getByRole("button", { name: "Delete worktree" }).click();
  const dialog = page.getByRole("dialog", { name: "Delete this worktree?" });
  await dialog.getByText(`"${fork_title}" works in wt-again too, so it is kept.`).waitFor(REAL_WAIT);
  expect(await dialog.getByRole("button", { name: /^Delete/ }).count()).toBe(0);
  // settling raised no offer: its answer came long before this dialog's
  expect(await page.locator(".notice", { hasText: "Delete worktree?" }).count()).toBe(0);
  expect(readFileSync(join(ids.dir, "fork-notes.txt"), "utf8")).toBe("the fork's work\n");
});

// 2026-12: a file written once the offer was drawn went with the worktree
// the offer called empty; then the worktree kept on purpose was headed
// "Worktree cleanup failed".
test.each(SIZES)("the offer's Delete looks at the worktree again: a file written after it keeps the worktree and says so, at $width x $height", async (viewport) => {
  const ids = { task: "", dir: "" };
  const { before } = project(undefined, async (backend, repo) => {
    ids.task = await send_new(backend, repo.dir, "late work", "codex", { useWorktree: true, worktreeName: "wt-late" });
    await backend.wait_event("session_status", is_status(ids.task, "completed"));
    ids.dir = (await backend.invoke<{ cwd: string }>("session_index_item", { sessionId: ids.task })).cwd;
  });
  const { page, backend } = await h.open_real({ before, viewport });
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  const row = page.locator(`.session-row[data-session="${ids.task}"]`);
  await row.hover();
  await row.getByRole("button", { name: "Settle" }).click();
  const card = page.locator(".notice", { hasText: "Delete worktree?" });
  await card.locator(".notice-detail").getByText("Nothing unsaved is in it, and the chat stays either way.").waitFor(REAL_WAIT);
  writeFileSync(join(ids.dir, "late.txt"), "written after the offer\n");
  await card.getByRole("button", { name: /^Delete/ }).click();
  const kept = page.locator(".notice", { hasText: "wt-late changed since you were asked" });
  await kept.locator(".notice-detail").getByText("wt-late changed since you were asked: now 1 uncommitted file would go with it, so it stays").waitFor(REAL_WAIT);
  expect(await kept.locator(".notice-label").innerText()).toBe("Worktree kept");
  expect(readFileSync(join(ids.dir, "late.txt"), "utf8")).toBe("written after the offer\n");
  expect(await backend.invoke("session_index_item", { sessionId: ids.task })).toMatchObject({ worktreeName: "wt-late" });
});

test("a hidden task whose lead is settled without it shows in the sidebar and names the lead in its header, asked of the back end once", async () => {
  const spawn_once = 'mkdir "$FAKE_RECORD_DIR/spawned" 2>/dev/null && tolk new --hidden "mate, check the tests"';
  const turn = [INIT, { $run: { name: "new", argv: ["sh", "-c", spawn_once] } }, message("m1", [{ type: "text", text: "reporting in" }]), result("reporting in")];
  const ids = { lead: "" };
  const { before } = project(undefined, async (backend, repo) => {
    ids.lead = await new_task(backend, repo.dir, "lead the way", "Far lead");
    const mate = (await backend.wait_event("session_title", (p) => (p as { title?: string }).title === "Mate")) as { sessionId: string };
    // settling the lead settles its hidden crew; the mate alone is taken back
    await backend.invoke("set_session_flags", { sessionId: ids.lead, archived: true, pinned: null, hidden: null });
    await backend.invoke("set_session_flags", { sessionId: mate.sessionId, archived: false, pinned: null, hidden: null });
  });
  const { page, backend } = await h.open_real({ ...each_turn(turn, { lead: "Far lead", mate: "Mate" }), socket: true, before });
  await open_session(page, "Mate");
  await page.locator(".header-parent").getByText("Far lead").waitFor(REAL_WAIT);
  expect(backend.calls.filter((c) => c.cmd === "session_index_item").map((c) => c.args)).toEqual([{ sessionId: ids.lead }]);
});

test("a task asking twice while another is shown leaves one notice with the newer label, at the end; the answer removes it", async () => {
  const questions = { questions: [{ question: "Which?", header: "Pick", options: [{ label: "A" }, { label: "B" }] }] };
  const asker = [
    INIT,
    message("m1", [{ type: "tool_use", id: "toolu_1", name: "Bash", input: { command: "touch f" } }]),
    can_use_tool("perm-1", "Bash", { command: "touch f" }, "toolu_1"),
    { $gate: "ask" },
    message("m2", [{ type: "tool_use", id: "toolu_q", name: "AskUserQuestion", input: questions }]),
    can_use_tool("ask-1", "AskUserQuestion", questions, "toolu_q"),
    { $await: "control_response" },
    result("done"),
  ];
  const { made, before } = project(undefined, async (backend, repo) => {
    const here = await send_new(backend, repo.dir, "here", "codex");
    await backend.wait_event("session_status", is_status(here, "completed"));
  });
  const { page, backend } = await h.open_real({ ...each_turn(asker), before });
  await page.locator(".sidebar .session-row").first().click();
  await page.locator(".turn").getByText("ok", { exact: true }).waitFor(REAL_WAIT);
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  const labels = () => page.locator(".notice-label").allInnerTexts();
  const ask = await send_new(backend, made.dir, "ask me", "claude_code");
  await backend.wait_event("agent_event", (p) => (p as { sessionId?: string; payload?: { type?: string } }).sessionId === ask && (p as { payload: { type: string } }).payload.type === "permission_requested");
  const done = await send_new(backend, made.dir, "finish", "codex");
  await backend.wait_event("session_status", is_status(done, "completed"));
  open_gate(backend, "ask");
  await expect.poll(labels, REAL_WAIT).toEqual(["Task finished", "Needs an answer"]);
  await backend.invoke("respond_permission", { sessionId: ask, requestId: "perm-1", optionId: "once" });
  await expect.poll(labels, REAL_WAIT).toEqual(["Task finished"]);
});

// Codex is the agent whose turns report the files they changed.
test("a Codex turn that edited a file offers its changes on the closed panel's toggle", async () => {
  const item = (dir: string) => ({ type: "fileChange", id: "fc-1", status: "completed", changes: [{ path: `${dir}/a.ts`, kind: { type: "update" }, diff: "@@ -1 +1 @@\n-one\n+two\n" }] });
  const codex = (dir: string) => ({
    default: [
      { method: "turn/started", params: { threadId: "${THREAD_ID}", turn: { id: "${TURN_ID}" } } },
      { method: "item/started", params: { threadId: "${THREAD_ID}", item: { ...item(dir), status: "inProgress" } } },
      { $run: ["sh", "-c", `echo two > '${dir}/a.ts'`] },
      { method: "item/completed", params: { threadId: "${THREAD_ID}", item: item(dir) } },
      { method: "item/completed", params: { threadId: "${THREAD_ID}", item: { type: "agentMessage", id: "msg-1", text: "Edited." } } },
      { method: "turn/completed", params: { threadId: "${THREAD_ID}", turn: { id: "${TURN_ID}", status: "completed", items: [] } } },
    ],
  });
  const made = { dir: "" };
  const { page } = await h.open_real({
    env: { FAKE_CODEX_SCRIPT: "${HOME}/codex.json" },
    before: async (backend) => {
      made.dir = make_repo(backend.home, "project", { "a.ts": "one\n" }).dir;
      writeFileSync(join(backend.home, "codex.json"), JSON.stringify(codex(made.dir)));
      await backend.invoke("add_project", { path: made.dir });
    },
  });
  await page.getByRole("button", { name: "Model" }).click();
  await page.getByRole("menuitemradio", { name: "Codex", exact: true }).click();
  await page.keyboard.press("Escape");
  await expect.poll(() => page.locator(".toolbar").getAttribute("data-harness"), REAL_WAIT).toBe("codex");
  await send(page, "edit a.ts");
  await page.locator(".turn").getByText("Edited.").waitFor(REAL_WAIT);
  const toggle = page.getByRole("button", { name: "Show changes" });
  await toggle.waitFor(REAL_WAIT);
  expect(await toggle.getAttribute("title")).toBe("Last turn's changes (Ctrl+E)");
  await toggle.click();
  await expect.poll(() => page.getByRole("complementary", { name: "Panel" }).getByRole("tab", { selected: true }).innerText(), REAL_WAIT).toBe("Changes");
  await page.getByRole("button", { name: "Toggle panel" }).waitFor();
});
