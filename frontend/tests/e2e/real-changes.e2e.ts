// A turn's file work against the real back end: an edit's diff, a ranged
// read, and a path:line in an answer opening the real file at that line.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, test, vi } from "vitest";
import { start, type Harness } from "./harness";
import { make_repo, REAL_JOURNEY_MS, REAL_WAIT, type RealBackend } from "./real-backend";
import { init, message, result, send, tool_result } from "./real-road";

vi.setConfig({ testTimeout: REAL_JOURNEY_MS });

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

const INIT = init(["Read", "Edit"]);

const lines = (n: number) => Array.from({ length: n }, (_, k) => `const line${k + 1} = ${k + 1};`).join("\n") + "\n";

/** A project of `files` and a Claude Code whose one turn is `turn` (with ${DIR} the project's folder); resolves once the turn has ended. */
const run_turn = async (files: Record<string, string>, turn: (dir: string) => unknown[]) => {
  let dir = "";
  const { page, backend } = await h.open_real({
    env: { FAKE_CLAUDE_SCRIPT: "${HOME}/claude.json" },
    before: async (b: RealBackend) => {
      dir = make_repo(b.home, "project", files).dir;
      writeFileSync(join(b.home, "claude.json"), JSON.stringify({ turns: [[INIT, ...turn(dir)]] }));
      await b.invoke("add_project", { path: dir });
    },
  });
  await send(page, "Work on the source");
  await page.locator(".turn").getByText("Done here.").waitFor(REAL_WAIT);
  return { page, backend, dir };
};

const tool_row = (page: Page, id: string) => page.locator(`.tool-row[data-call="${id}"]`);

test("an edit Claude Code made shows the diff of its two sides; its result says nothing more", async () => {
  const { page } = await run_turn({ "src/a.ts": "a\nb\n" }, (dir) => [
    message("m1", [{ type: "tool_use", id: "ed1", name: "Edit", input: { file_path: `${dir}/src/a.ts`, old_string: "a\nb\n", new_string: "a\nc\nd\n" } }]),
    tool_result("ed1", `The file ${dir}/src/a.ts has been updated.`),
    message("m2", [{ type: "text", text: "Done here." }]),
    result("Done here."),
  ]);
  const edit = tool_row(page, "ed1");
  await edit.waitFor(REAL_WAIT);
  await edit.locator(".verb").click();
  const rows = edit.locator(".diff-view .diff-row");
  await expect.poll(() => rows.count(), REAL_WAIT).toBe(4);
  expect(await rows.evaluateAll((els) => els.map((e) => `${e.className.replace("diff-row ", "")}:${e.querySelector(".code")?.textContent}`))).toEqual(["same:a", "del:b", "add:c", "add:d"]);
  expect(await edit.locator(".result").count()).toBe(0);
});

test("a ranged read is numbered from its offset and its target links to the file", async () => {
  const { page } = await run_turn({ "src/a.ts": lines(50) }, (dir) => [
    message("m1", [{ type: "tool_use", id: "r1", name: "Read", input: { file_path: `${dir}/src/a.ts`, offset: 40, limit: 2 } }]),
    tool_result("r1", "    40\tconst line40 = 40;\n    41\tconst line41 = 41;"),
    message("m2", [{ type: "text", text: "Done here." }]),
    result("Done here."),
  ]);
  const read = tool_row(page, "r1");
  await read.waitFor(REAL_WAIT);
  expect(await read.locator(".file-link").innerText()).toBe("a.ts");
  // on the verb: the head's middle may be the file link, which opens the file
  await read.locator(".tool-head .verb").click();
  await expect.poll(() => read.locator(".code-view .code-line").evaluateAll((els) => els.map((e) => e.textContent)), REAL_WAIT).toEqual(["40const line40 = 40;", "41const line41 = 41;"]);
});

test("a path:line in an answer opens the real file at that line in the Files view, the tree showing where it is", async () => {
  const { page, backend, dir } = await run_turn({ "src/main.ts": lines(400) }, () => [message("m1", [{ type: "text", text: "It is in src/main.ts:150 now. Done here." }]), result("It is in src/main.ts:150 now. Done here.")]);
  const path = `${dir}/src/main.ts`;
  await page.locator(`.file-link[data-path="${path}"]`).click();
  await page.getByRole("group", { name: "View" }).getByRole("button", { name: "Files", pressed: true }).waitFor();
  const target = page.locator('.files-view .code-line.target[data-line="150"]');
  await target.waitFor(REAL_WAIT);
  expect(await target.textContent()).toContain("const line150 = 150;");
  expect(await page.locator(".files-view .code-line.target").count()).toBe(1);
  const [row, view] = await Promise.all([target.boundingBox(), page.locator(".files-view .code-viewer").boundingBox()]);
  expect(Math.abs(row!.y + row!.height / 2 - (view!.y + view!.height / 2))).toBeLessThan(40);
  await page.locator('.file-tree [data-path="src/main.ts"][aria-selected="true"]').waitFor(REAL_WAIT);
  expect(backend.calls.filter((c) => c.cmd === "read_file").map((c) => c.args)).toContainEqual({ path });
});
