import { afterAll, beforeAll, expect, test } from "vitest";
import { fake, start, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());


test("an archived session offers unsettling and worktree removal instead of the composer", async () => {
  const page = await h.open({ sessions: [{ item: { sessionId: "s1", title: "Old", archived: false, worktreeName: "wt-old", cwd: "/home/dev/wt-old" } }] });
  await fake(page, "answer", "get_session_by_id", { ...(await fake<Record<string, unknown>>(page, "invoke", "session_index_item", { sessionId: "s1" })), archived: true, events: [], olderBefore: null });
  await page.getByRole("button", { name: "Old" }).click();
  await page.getByText("Unsettle this task to send a follow-up.").waitFor();
  expect(await page.getByRole("textbox").count()).toBe(0);
  await page.getByRole("button", { name: "Delete worktree" }).click();
  // it asks first, saying what goes
  const dialog = page.getByRole("dialog", { name: "Delete this worktree?" });
  await dialog.getByText("Deletes wt-old and its branch. Nothing unsaved is in it. The task and everything it said stay.").waitFor();
  expect(await fake(page, "calls_of", "remove_session_worktree")).toEqual([]);
  await dialog.getByRole("button", { name: "Delete worktree" }).click();
  await expect
    .poll(() => fake(page, "calls_of", "remove_session_worktree"))
    .toEqual([{ sessionId: "s1", shown: { exists: true, changedFiles: 0, unpushedCommits: 0, lockedBy: null } }]);
  await expect.poll(() => page.getByRole("button", { name: "Delete worktree" }).count()).toBe(0);
  await page.getByRole("button", { name: "Unsettle" }).click();
  expect(await fake(page, "calls_of", "set_session_flags")).toEqual([{ sessionId: "s1", archived: false, pinned: null, hidden: null }]);
  await page.getByRole("textbox").waitFor();
});

test("the badge counts sessions that completed or ask, and clears", async () => {
  const page = await h.open({ sessions: [{ item: { sessionId: "s1", title: "Done", status: "completed" } }, { item: { sessionId: "s2", title: "Other" } }] });
  await expect.poll(() => fake<Record<string, unknown>[]>(page, "calls_of", "shell:set_badge").then((c) => c.at(-1))).toEqual({ count: 1 });
  await page.getByRole("button", { name: "Done" }).click();
  await expect.poll(() => fake<Record<string, unknown>[]>(page, "calls_of", "shell:set_badge").then((c) => c.at(-1))).toEqual({ count: null });
});

test("a new task's row shows with its first prompt, before the back end answers; a failed send takes it away", async () => {
  const page = await h.open();
  const rows = page.locator(".sidebar .session-row");
  await page.getByText("No tasks yet.").waitFor();
  await fake(page, "hold", "send_msg");
  await page.getByRole("textbox").fill("Fix the parser");
  await page.keyboard.press("Enter");
  await expect.poll(() => fake<unknown[]>(page, "calls_of", "send_msg").then((c) => c.length)).toBe(1);
  await rows.filter({ hasText: "Fix the parser" }).waitFor();
  expect(await page.getByText("No tasks yet.").count()).toBe(0);
  await fake(page, "release", "send_msg");
  await expect.poll(() => page.locator(".user-bubble.provisional").count()).toBe(0);
  expect(await rows.count()).toBe(1);

  await page.getByRole("button", { name: "New Task", exact: true }).click();
  await fake(page, "hold", "send_msg");
  await fake(page, "fail", "send_msg", "the agent could not start");
  await page.getByRole("textbox").fill("Second try");
  await page.keyboard.press("Enter");
  await rows.filter({ hasText: "Second try" }).waitFor();
  await fake(page, "release", "send_msg");
  await expect.poll(() => rows.filter({ hasText: "Second try" }).count()).toBe(0);
  expect(await rows.count()).toBe(1);
});

// 2026-12: with 50,000 sessions the back end answers the list a second
// after it is asked, and the sidebar said "No tasks yet." until then.
test("the sidebar says the list is loading until it comes, never that there are no tasks", async () => {
  const page = await h.open({ sessions: [{ item: { sessionId: "s1", title: "Ship the parser" } }], holds: ["first_session_index_items", "list_session_index_items"] });
  await page.getByText("Loading tasks…").waitFor();
  expect(await page.getByText("No tasks yet.").count()).toBe(0);
  await fake(page, "release", "first_session_index_items");
  await fake(page, "release", "list_session_index_items");
  await page.getByRole("button", { name: "Ship the parser" }).waitFor();
  expect(await page.getByText("Loading tasks…").count()).toBe(0);
});
