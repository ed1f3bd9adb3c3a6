// A fork into a new worktree against the real back end, before its first
// prompt makes the worktree: what the Diff and Files views and the Changes
// panel say of a folder not made yet, in a small and a large window.
import { existsSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test, vi } from "vitest";
import { start, type Harness } from "./harness";
import { new_task, REAL_JOURNEY_MS, REAL_WAIT } from "./real-backend";
import { panel, project, send } from "./real-road";

vi.setConfig({ testTimeout: REAL_JOURNEY_MS * 2 });

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

const MADE_AT_FIRST_PROMPT = "The worktree is made at the first prompt.";

// 2026-12: before its first prompt the Diff view said "This session is not
// in a git repository.", the Files view read "Reading the directory…" for
// good and the Changes panel said git had collected the turn's snapshot.
for (const viewport of [{ width: 1024, height: 700 }, { width: 1600, height: 1000 }])
  test(`a fork into a new worktree says its worktree is made at the first prompt, then shows it (${viewport.width}×${viewport.height})`, async () => {
    const ids = { task: "" };
    const { made, before } = project(undefined, async (backend, repo) => {
      ids.task = await new_task(backend, repo.dir, "Fix the login redirect");
    });
    const { page, backend } = await h.open_real({ before, viewport });
    const source = page.locator(`.session-row[data-session="${ids.task}"]`);
    await source.waitFor(REAL_WAIT);
    await source.click({ button: "right" });
    await page.getByRole("menuitem", { name: "Fork" }).hover();
    await page.getByRole("menuitem", { name: /Fork in new worktree/ }).click();
    await expect.poll(() => page.locator(".session-row").count(), REAL_WAIT).toBe(2);
    const listed = await backend.invoke<{ sessionId: string; cwd: string; forkFrom: string | null; worktreeName: string | null }[]>("list_session_index_items", { archived: false });
    const fork = listed.find((i) => i.forkFrom === ids.task)!;
    expect(fork.worktreeName).not.toBeNull();
    expect(fork.cwd).toBe(join(made.dir, ".claude/worktrees", fork.worktreeName!));
    expect(existsSync(fork.cwd)).toBe(false);
    await page.locator(`.session-row.selected[data-session="${fork.sessionId}"]`).waitFor(REAL_WAIT);

    await page.keyboard.press("Control+3");
    const diff = page.locator('[data-view="changes"]');
    await diff.getByText(MADE_AT_FIRST_PROMPT).waitFor(REAL_WAIT);
    expect(await diff.getByText("This session is not in a git repository.").count()).toBe(0);
    await page.keyboard.press("Control+4");
    const files = page.locator('[data-view="files"]');
    await files.getByText(MADE_AT_FIRST_PROMPT).waitFor(REAL_WAIT);
    await page.keyboard.press("Control+1");
    if ((await panel(page).count()) === 0) await page.keyboard.press("Control+e");
    const changes_tab = panel(page).getByRole("tab", { name: /^Changes/ });
    if (await changes_tab.count()) await changes_tab.click();
    await panel(page).getByText(MADE_AT_FIRST_PROMPT).waitFor(REAL_WAIT);
    expect(await panel(page).getByText(/collected/).count()).toBe(0);

    // the first prompt makes it, and the views read it
    await send(page, "Go on in the worktree");
    await expect.poll(() => existsSync(join(fork.cwd, "README.md")), REAL_WAIT).toBe(true);
    await page.keyboard.press("Control+4");
    await files.locator(".file-tree").getByRole("treeitem", { name: "README.md" }).waitFor(REAL_WAIT);
    expect(await files.getByText(MADE_AT_FIRST_PROMPT).count()).toBe(0);
    await page.keyboard.press("Control+3");
    await diff.getByRole("tab", { name: /^Uncommitted/ }).waitFor(REAL_WAIT);
    expect(await diff.getByText(MADE_AT_FIRST_PROMPT).count()).toBe(0);
  });
