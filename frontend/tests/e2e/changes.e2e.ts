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
  await read.locator(".tool-head").click();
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
