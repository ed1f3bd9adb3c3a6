// Changes, files, documents and other applications, through the page.
import { readFileSync } from "node:fs";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { AgentEvent, AgentEventPayload } from "../../core/events";
import { parse_jsonl } from "../fake-backend/index";
import { fake, start, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

const fixture = (name: string) => parse_jsonl(readFileSync(new URL(`../fixtures/${name}`, import.meta.url), "utf8"));
let seq = 0;
const ev = (payload: AgentEventPayload): AgentEvent => ({ id: `j-${seq}`, sessionId: "s1", harness: "claude_code", seq: seq++, ts: "2025-01-01T00:00:00.000Z", turnId: null, subagent: null, payload });
const user = (text: string, baseline: string | null = null) => ev({ type: "user_message", text, images: [], issues: [], baseline, queued: false, from: null, cwd: null });
const answer = (text: string) => ev({ type: "assistant_text", block: null, text });
const done = (head: string | null = null) => ev({ type: "turn_completed", status: "success", stopReason: null, finalText: null, usage: null, durationMs: 1, head, authFailed: false });
const APPS = [
  { kind: "editor", name: "Cursor", path: "/usr/share/applications/cursor.desktop", icon: null },
  { kind: "editor", name: "VS Code", path: "/usr/share/applications/code.desktop", icon: null },
  { kind: "files", name: "Files", path: "/usr/share/applications/org.gnome.Nautilus.desktop", icon: null },
];

test("an edit tool call shows the diff of its two sides", async () => {
  const page = await h.open({ sessions: [{ item: { sessionId: "s-tools", title: "Tools" }, events: fixture("tool-calls.jsonl") }] });
  await page.getByRole("button", { name: "Tools" }).click();
  const edit = page.locator('.tool-row[data-call="ed1"]');
  // the file name in the head is a link of its own; the verb opens the body
  await edit.locator(".verb").click();
  const rows = edit.locator(".diff-view .diff-row");
  await expect.poll(() => rows.count()).toBe(4);
  expect(await rows.evaluateAll((els) => els.map((e) => `${e.className.replace("diff-row ", "")}:${e.querySelector(".code")?.textContent}`))).toEqual(["same:a", "del:b", "add:c", "add:d"]);
  // the result "ok" says nothing the diff does not
  expect(await edit.locator(".result").count()).toBe(0);
});

test("a ranged read is numbered from its offset", async () => {
  seq = 0;
  const events = [
    user("look"),
    ev({ type: "tool_call_started", callId: "r1", name: "Read", toolType: "file_read", input: { file_path: "/home/dev/project/src/a.ts", offset: 40, limit: 2 }, rawInput: null, title: null }),
    ev({ type: "tool_call_completed", callId: "r1", result: { text: "    40\tconst a = 1;\n    41\tconst b = 2;", isError: false, structured: null, exitCode: null, durationMs: 1, images: [] } }),
    done(),
  ];
  const page = await h.open({ sessions: [{ item: { sessionId: "s1", title: "Reads" }, events }] });
  await page.getByRole("button", { name: "Reads" }).click();
  const read = page.locator('.tool-row[data-call="r1"]');
  // the target is a link to the file, by its name
  expect(await read.locator(".file-link").innerText()).toBe("a.ts");
  // on the verb: the head's middle may be the file link, which opens the file
  await read.locator(".tool-head .verb").click();
  await expect.poll(() => read.locator(".code-view .code-line").evaluateAll((els) => els.map((e) => e.textContent))).toEqual(["40const a = 1;", "41const b = 2;"]);
});

test("a file name clicked with Control opens at its line in the chosen editor, else the file manager shows it", async () => {
  seq = 0;
  const events = [user("fix it"), answer("Changed src/main.ts:12 for you."), done()];
  const page = await h.open({ sessions: [{ item: { sessionId: "s1", title: "Edits" }, events }], answers: { list_open_apps: APPS } }, { storage: { "qel.openFileWith": JSON.stringify(APPS[0].path) } });
  await page.getByRole("button", { name: "Edits" }).click();
  const link = page.locator('.file-link[data-path="/home/dev/project/src/main.ts"]').last();
  await link.click({ modifiers: ["Control"] });
  await expect.poll(() => fake(page, "calls_of", "open_in_app")).toEqual([{ appPath: APPS[0].path, path: "cursor://file/home/dev/project/src/main.ts:12" }]);
  await fake(page, "fail", "open_in_app", "Cursor is not installed");
  await link.click({ modifiers: ["Control"] });
  await expect.poll(() => fake(page, "calls_of", "shell:reveal")).toEqual([{ paths: ["/home/dev/project/src/main.ts"] }]);
});

const lines = (n: number, word = "line") => Array.from({ length: n }, (_, k) => `const ${word}${k + 1} = ${k + 1};`).join("\n") + "\n";

test("a root commit is compared with the empty tree", async () => {
  seq = 0;
  const root = { sha: "c0ffee0000000000000000000000000000000000", subject: "First commit", body: "", author: "Dev", authorEmail: "dev@example.com", authoredAt: "2025-01-01T00:00:00Z" };
  const page = await h.open({
    sessions: [{ item: { sessionId: "s1", title: "Repo" }, events: [user("hi"), done()] }],
    answers: { head_tree: "tree1", log_branch_commits: [root] },
  });
  await page.evaluate((sha) => {
    const f = window.__tolk_fake!;
    f.on("changes_since", ({ baseline, head }) =>
      head === sha
        ? { base: baseline, head, files: [{ path: "hello.txt", status: "added", added: 1, removed: 0, binary: false }], added: 1, removed: 0 }
        : { base: baseline, head: "snap", files: [], added: 0, removed: 0 },
    );
    f.on("file_change", () => ({ newText: "hello\n" }));
  }, root.sha);
  await page.getByRole("button", { name: "Repo" }).click();
  await page.getByRole("button", { name: "Diff", exact: true }).click();
  // a clean tree with a commit of its own opens on Branch, on the newest commit
  await page.getByRole("tab", { name: "Branch", selected: true }).waitFor();
  await page.locator(".commit-header").getByText("c0ffee0").waitFor();
  // split view: nothing on the old side, the new line on the other
  await expect.poll(() => page.locator(".diff-pane .diff-row .half.add .code").allInnerTexts()).toEqual(["hello"]);
  expect(await page.locator(".diff-pane .diff-row .half.none").count()).toBe(1);
  expect((await fake<Record<string, unknown>[]>(page, "calls_of", "changes_since")).filter((c) => c.head === root.sha)).toEqual([
    { cwd: "/home/dev/project", baseline: "4b825dc642cb6eb9a060e54bf8d69288fbee4904", head: root.sha },
  ]);
  expect(await fake(page, "calls_of", "file_change")).toEqual([{ cwd: "/home/dev/project", base: "4b825dc642cb6eb9a060e54bf8d69288fbee4904", head: root.sha, path: "hello.txt", oldPath: null }]);
});

test("a path:line link in an answer opens the file at that line in the Files view", async () => {
  seq = 0;
  const path = "/home/dev/project/src/main.ts";
  const page = await h.open({ sessions: [{ item: { sessionId: "s1", title: "Lines" }, events: [user("where?"), answer("It is in src/main.ts:150 now."), done()] }], files: { [path]: lines(400) } });
  await page.getByRole("button", { name: "Lines" }).click();
  await page.locator(`.file-link[data-path="${path}"]`).click();
  await page.getByRole("group", { name: "View" }).getByRole("button", { name: "Files", pressed: true }).waitFor();
  const target = page.locator('.files-view .code-line.target[data-line="150"]');
  await target.waitFor();
  expect(await page.locator(".files-view .code-line.target").count()).toBe(1);
  // brought to the middle of the reader
  const [row, view] = await Promise.all([target.boundingBox(), page.locator(".files-view .code-viewer").boundingBox()]);
  expect(Math.abs(row!.y + row!.height / 2 - (view!.y + view!.height / 2))).toBeLessThan(40);
  // the tree shows where it is
  await page.locator('.file-tree [data-path="src/main.ts"][aria-selected="true"]').waitFor();
  expect(await fake(page, "calls_of", "read_file")).toEqual([{ path }]);
});

test("a Markdown link opens the Docs tab; a change on disk during an edit asks, and Overwrite saves regardless", async () => {
  seq = 0;
  const path = "/home/dev/project/docs/PLAN.md";
  const page = await h.open({ sessions: [{ item: { sessionId: "s1", title: "Plan" }, events: [user("plan it"), answer("Wrote docs/PLAN.md for you."), done()] }], files: { [path]: "# Plan\n\nStep one.\n" } });
  await page.getByRole("button", { name: "Plan" }).click();
  await page.locator(`.file-link[data-path="${path}"]`).click();
  // the right panel opened on its Docs tab
  await page.getByRole("tablist", { name: "Panel tabs" }).getByRole("tab", { name: "Docs", selected: true }).waitFor();
  const panel = page.locator(".docs-panel");
  await panel.getByRole("heading", { name: "Plan" }).waitFor();
  await panel.getByRole("button", { name: "Edit", exact: true }).click();
  const editor = panel.getByRole("textbox", { name: "Edit PLAN.md" });
  await editor.fill("# Plan\n\nStep one, mine.\n");
  await panel.getByRole("img", { name: "Unsaved" }).waitFor();
  await page.evaluate((p) => {
    window.__tolk_fake!.files.set(p, "# Plan\n\nStep one, theirs.\n");
    window.__tolk_fake!.emit("doc_changed", p);
  }, path);
  await panel.getByText("This file changed on disk since you opened it.").waitFor();
  await panel.getByRole("img", { name: "Unsaved, and changed on disk" }).waitFor();
  await panel.getByRole("button", { name: "Overwrite" }).click();
  await expect.poll(() => page.evaluate((p) => window.__tolk_fake!.files.get(p), path)).toBe("# Plan\n\nStep one, mine.\n");
  expect(await fake(page, "calls_of", "save_doc")).toEqual([{ path, text: "# Plan\n\nStep one, mine.\n", expect: null }]);
  await expect.poll(() => panel.getByText("This file changed on disk since you opened it.").count()).toBe(0);
  expect(await panel.getByRole("img", { name: /Unsaved/ }).count()).toBe(0);
});

test("open in: the listed applications are offered, the choice is remembered and opens the file at its line", async () => {
  seq = 0;
  const path = "/home/dev/project/src/main.ts";
  const scenario = { sessions: [{ item: { sessionId: "s1", title: "Apps" }, events: [user("where?"), answer("See src/main.ts:7."), done()] }], files: { [path]: lines(20) }, answers: { list_open_apps: APPS } };
  const page = await h.open(scenario);
  await page.getByRole("button", { name: "Apps" }).click();
  await page.locator(`.file-link[data-path="${path}"]`).click();
  const open = page.locator(".files-view .open-in-main");
  // the file manager until an editor is chosen
  await expect.poll(() => open.getAttribute("title")).toBe("Open in Files");
  await page.getByRole("button", { name: "Choose which app to open in" }).click();
  const items = page.getByRole("menuitem");
  expect(await items.allInnerTexts()).toEqual(["Cursor", "VS Code", "Files"]);
  expect(await page.locator(".menu .menu-separator").count()).toBe(1);
  await items.filter({ hasText: "VS Code" }).click();
  expect(await fake(page, "calls_of", "open_in_app")).toEqual([]);
  await expect.poll(() => open.getAttribute("title")).toBe("Open in VS Code");
  await open.click();
  await expect.poll(() => fake(page, "calls_of", "open_in_app")).toEqual([{ appPath: APPS[1].path, path: `vscode://file${path}:7` }]);
  expect(await page.evaluate(() => localStorage.getItem("qel.openFileWith"))).toBe(JSON.stringify(APPS[1].path));
  await page.reload();
  await page.getByRole("button", { name: "Apps" }).click();
  await page.locator(`.file-link[data-path="${path}"]`).click();
  await expect.poll(() => page.locator(".files-view .open-in-main").getAttribute("title")).toBe("Open in VS Code");
});

test("a large split diff jumped to its end draws the rows on screen, every one of them exact", async () => {
  seq = 0;
  // every seventh line changed: 3,000 lines, far more rows than a screen
  const old_text = lines(3000);
  const new_text = old_text
    .split("\n")
    .map((l, k) => (k % 7 === 3 ? `${l} // changed` : l))
    .join("\n");
  const page = await h.open({
    sessions: [{ item: { sessionId: "s1", title: "Big" }, events: [user("hi"), done()] }],
    answers: {
      head_tree: "tree0",
      changes_since: { base: "tree0", head: "snap0", files: [{ path: "src/big.ts", status: "modified", added: 429, removed: 429, binary: false }], added: 429, removed: 429 },
      file_change: { oldText: old_text, newText: new_text },
    },
  });
  await page.getByRole("button", { name: "Big" }).click();
  await page.getByRole("button", { name: "Diff", exact: true }).click();
  const scroller = page.locator(".diff-pane .vrows");
  await page.locator(".diff-pane .diff-row.split").first().waitFor();
  await scroller.evaluate((el) => (el.scrollTop = el.scrollHeight));
  // the rows come a share per frame; once settled they cover the view to its last row
  const shown = () =>
    scroller.evaluate((el) => {
      const view = el.getBoundingClientRect();
      const rows = [...el.querySelectorAll(".diff-row.split")].filter((r) => {
        const b = r.getBoundingClientRect();
        return b.bottom > view.top && b.top < view.bottom;
      });
      const top = rows[0]?.getBoundingClientRect().top ?? view.bottom;
      const bottom = rows[rows.length - 1]?.getBoundingClientRect().bottom ?? view.top;
      const text = (r: Element, side: number) => r.querySelectorAll(".half")[side].textContent;
      return { covered: top <= view.top + 1 && bottom >= view.bottom - 25, last: rows.length ? [text(rows[rows.length - 1], 0), text(rows[rows.length - 1], 1)] : null };
    });
  await expect.poll(shown).toEqual({ covered: true, last: ["3000const line3000 = 3000;", "3000const line3000 = 3000; // changed"] });
  // a changed pair faces itself, numbered on both sides
  const pair = page.locator(".diff-pane .diff-row.split").filter({ has: page.locator(".half.del") }).last();
  const [left, right] = await pair.locator(".half").allTextContents();
  const n = Number(left.match(/^\d+/)![0]);
  expect([left, right]).toEqual([`${n}const line${n} = ${n};`, `${n}const line${n} = ${n}; // changed`]);
});

test("shortcut hints: the Diff view's sub-tabs, the empty Changes tab, file tabs, and documents only while their arrows work", async () => {
  seq = 0;
  const plan = "/home/dev/project/docs/PLAN.md";
  const notes = "/home/dev/project/docs/NOTES.md";
  const page = await h.open({
    sessions: [{ item: { sessionId: "s1", title: "Hints" }, events: [user("hi", "base0"), answer("See docs/PLAN.md and docs/NOTES.md, and src/a.ts:2."), done("base0")] }],
    files: { [plan]: "# Plan\n", [notes]: "# Notes\n", "/home/dev/project/src/a.ts": lines(5) },
    answers: { head_tree: "tree0", changes_since: { base: "base0", head: "base0", files: [], added: 0, removed: 0 }, log_branch_commits: [] },
  });
  await page.getByRole("button", { name: "Hints" }).click();
  const arrows = "Previous or next tab (Ctrl+Shift+←→)";
  // the Changes tab with nothing changed offers the Diff view and its shortcut
  await page.keyboard.press("Control+e");
  await page.getByRole("complementary", { name: "Panel" }).getByRole("tab", { name: "Changes" }).click();
  const open_diff = page.getByRole("button", { name: "Open Diff view" });
  expect(await open_diff.getAttribute("title")).toBe("Open Diff view (Ctrl+3)");
  expect(await open_diff.locator(".shortcut-hint").innerText()).toMatch(/Ctrl\s*3/);
  await open_diff.click();
  const sub_tabs = page.locator(".sub-tabs [role=tab]");
  await sub_tabs.first().waitFor();
  expect(await sub_tabs.evaluateAll((els) => els.map((e) => e.getAttribute("title")))).toEqual([arrows, arrows, arrows]);
  // a file tab's close button names its shortcut
  await page.getByRole("button", { name: "Chat", exact: true }).click();
  await page.locator('.file-link[data-path="/home/dev/project/src/a.ts"]').click();
  expect(await page.getByRole("button", { name: "Close a.ts" }).getAttribute("title")).toBe("Close (Ctrl+W)");
  // documents: with two open in Read mode the tabs show the arrows; in Edit mode not
  await page.getByRole("button", { name: "Chat", exact: true }).click();
  await page.locator(`.file-link[data-path="${plan}"]`).click();
  await page.locator(`.file-link[data-path="${notes}"]`).click();
  const tabs = page.locator(".doc-tab");
  await expect.poll(() => tabs.evaluateAll((els) => els.map((e) => e.getAttribute("title")))).toEqual([`${plan} (Ctrl+Shift+←→)`, `${notes} (Ctrl+Shift+←→)`]);
  await page.keyboard.press("Control+Shift+ArrowLeft");
  await page.locator(".doc-tab.active", { hasText: "PLAN.md" }).waitFor();
  await page.locator(".docs-panel").getByRole("button", { name: "Edit", exact: true }).click();
  await expect.poll(() => tabs.evaluateAll((els) => els.map((e) => e.getAttribute("title")))).toEqual([plan, notes]);
  await page.locator(".docs-panel").getByRole("button", { name: "Edit", exact: true }).focus();
  await page.keyboard.press("Control+Shift+ArrowRight");
  await page.waitForTimeout(100);
  expect(await page.locator(".doc-tab.active").innerText()).toContain("PLAN.md");
});

test("the documents' reader is loaded when the first document opens, not with the page", async () => {
  seq = 0;
  const path = "/home/dev/project/docs/README.md";
  const page = await h.open({ sessions: [{ item: { sessionId: "s1", title: "Docs" }, events: [user("hi"), answer("See docs/README.md."), done()] }], files: { [path]: "# Read me\n\nHello.\n" } });
  await page.getByRole("button", { name: "Docs" }).click();
  await page.locator(`.file-link[data-path="${path}"]`).waitFor();
  const scripts = () => page.evaluate(() => performance.getEntriesByType("resource").map((e) => e.name.split("/").pop()!).filter((n) => n.startsWith("DocsBody")));
  expect(await scripts()).toEqual([]);
  await page.locator(`.file-link[data-path="${path}"]`).click();
  await page.locator(".docs-panel").getByRole("heading", { name: "Read me" }).waitFor();
  expect(await scripts()).toEqual(["DocsBody.js"]);
});

test("at 1024x700 with the panel open the Diff view overlaps nothing and keeps the diff readable", async () => {
  seq = 0;
  const page = await h.open(
    {
      sessions: [{ item: { sessionId: "s1", title: "Narrow" }, events: [user("hi"), answer("Done with it."), done()] }],
      answers: {
        head_tree: "tree0",
        changes_since: { base: "tree0", head: "snap0", files: [{ path: "src/components/settings/a-rather-long-file-name.tsx", status: "modified", added: 1, removed: 1, binary: false }], added: 1, removed: 1 },
        file_change: { oldText: "const a = 1;\n", newText: "const a = 2;\n" },
      },
    },
    { viewport: { width: 1024, height: 700 } },
  );
  await page.getByRole("button", { name: "Narrow" }).click();
  await page.getByRole("button", { name: "Diff", exact: true }).click();
  const panel = page.getByRole("complementary", { name: "Panel" });
  if (!(await panel.isVisible())) await page.keyboard.press("Control+e");
  await panel.waitFor();
  await page.locator(".diff-pane .diff-row").first().waitFor();
  const boxes = await page.evaluate(() => {
    const box = (el: Element | null) => {
      const b = el!.getBoundingClientRect();
      return { left: b.left, right: b.right, top: b.top, bottom: b.bottom, width: b.width };
    };
    const view = document.querySelector('[data-view="changes"] .changes-view');
    return {
      panel: box(document.querySelector(".right-panel")),
      main: box(view!.querySelector(".changes-main")),
      toggle: box(view!.querySelector(".diff-header .toggle")),
      row: box(view!.querySelector(".diff-pane .diff-row")),
      view: box(view),
    };
  });
  // nothing of the Diff view draws over the panel
  for (const part of [boxes.main, boxes.toggle, boxes.row]) expect(part.right).toBeLessThanOrEqual(boxes.panel.left + 1);
  // a diff line has room to be read, and shows
  expect(boxes.main.width).toBeGreaterThanOrEqual(320);
  expect(boxes.row.bottom).toBeLessThanOrEqual(boxes.view.bottom);
  expect(await page.locator(".diff-pane .diff-row").first().isVisible()).toBe(true);
});

test("while a new answer of the working tree is read after an empty one, the Diff view says it is reading, then lists it", async () => {
  seq = 0;
  const page = await h.open({
    sessions: [{ item: { sessionId: "s1", title: "Busy" }, events: [user("hi"), done()] }],
    answers: { head_tree: "tree0", changes_since: { base: "tree0", head: "snap0", files: [], added: 0, removed: 0 }, log_branch_commits: [] },
  });
  await page.getByRole("button", { name: "Busy" }).click();
  await page.getByRole("button", { name: "Diff", exact: true }).click();
  await page.getByText("No uncommitted changes.").waitFor();
  const files = Array.from({ length: 50 }, (_, k) => ({ path: `src/f${k}.ts`, status: "modified", added: 1, removed: 1, binary: false }));
  await page.evaluate((files) => {
    const f = window.__tolk_fake!;
    f.hold("changes_since");
    f.on("changes_since", ({ baseline }) => ({ base: baseline, head: "snap1", files, added: 50, removed: 50 }));
  }, files);
  // a tool finished: the tree is read again
  await fake(page, "agent_event", "s1", { type: "tool_call_started", callId: "w1", name: "Write", toolType: "file_edit", input: { file_path: "/home/dev/project/src/f0.ts" }, rawInput: null, title: null });
  await fake(page, "agent_event", "s1", { type: "tool_call_completed", callId: "w1", result: { text: "ok", isError: false, structured: null, exitCode: null, durationMs: 1, images: [] } });
  await expect.poll(() => fake<unknown[]>(page, "calls_of", "changes_since").then((c) => c.length)).toBe(2);
  const list = page.locator(".changes-list");
  await list.getByText("Reading the working tree…").waitFor();
  expect(await list.getByText("No uncommitted changes.").count()).toBe(0);
  await fake(page, "release", "changes_since");
  await expect.poll(() => list.locator(".change-row").count()).toBe(50);
});

test("Escape in the Files view's search empties it and puts the focus on the tree", async () => {
  seq = 0;
  const root = "/home/dev/project";
  const page = await h.open({
    sessions: [{ item: { sessionId: "s1", title: "Find" }, events: [user("hi"), done()] }],
    files: { [`${root}/src/alpha.ts`]: "a\n", [`${root}/src/beta.ts`]: "b\n", [`${root}/README.md`]: "# r\n" },
    answers: { search_files: [{ path: "src/alpha.ts", name: "alpha.ts", dir: "src" }] },
  });
  await page.getByRole("button", { name: "Find" }).click();
  await page.getByRole("button", { name: "Files", exact: true }).click();
  await page.locator(".file-tree [role=treeitem]").first().waitFor();
  // a listing asked for now is answered late: the tree must not need one
  await fake(page, "hold", "list_dir");
  const search = page.getByPlaceholder("Search files");
  await search.fill("alpha");
  await page.locator(".file-results [role=option]").first().waitFor();
  await search.press("Escape");
  expect(await search.inputValue()).toBe("");
  await expect.poll(() => page.evaluate(() => !!document.activeElement?.closest("[role=tree]"))).toBe(true);
  await fake(page, "release", "list_dir");
});
