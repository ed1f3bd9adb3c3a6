// The changes views' data without a page: baselines, caches, diff rows.
import { describe, expect, test } from "vitest";
import { CHANGE_SET_LIMIT, Lru, computed_sub_tab, change_set_key, fetch_delay, panel_revision, split_rows, turn_baseline, unified_rows, avatar_url } from "../../changes/diff-data";
import type { AgentEvent, AgentEventPayload } from "../../core/events";
import type { ChangeSet } from "../../core/commands";

let n = 0;
const ev = (payload: Partial<AgentEventPayload> & { type: string }): AgentEvent =>
  ({ id: `e${n++}`, sessionId: "s", harness: "claude_code", seq: n, ts: "", turnId: null, subagent: null, payload }) as AgentEvent;
const user = (baseline: string | null) => ev({ type: "user_message", text: "hi", images: [], issues: [], baseline, queued: false, from: null, cwd: null } as AgentEventPayload);
const done = (head: string | null) => ev({ type: "turn_completed", status: "success", stopReason: null, finalText: null, usage: null, durationMs: null, head, authFailed: false } as AgentEventPayload);
const tool_done = () => ev({ type: "tool_call_completed", callId: "c", result: { text: "", isError: false, structured: null, exitCode: null, durationMs: null, images: [] } } as AgentEventPayload);

describe("turn baseline", () => {
  test.each([
    ["no user message carries a baseline", [user(null), done("h1")], { baseline: null, head: null }],
    ["a running turn compares with the live tree", [user("b0"), done("h0"), user("b1")], { baseline: "b1", head: null }],
    ["a completed turn is a fixed pair", [user("b1"), done(null), done("h1")], { baseline: "b1", head: "h1" }],
    ["an older turn's head does not leak into a running one", [user("b0"), done("h0"), user("b1"), tool_done()], { baseline: "b1", head: null }],
  ])("%s", (_name, events, expected) => expect(turn_baseline(events)).toEqual(expected));

  test("panel revision: the newest completed tool call and the idle counter", () => {
    const t = tool_done();
    expect([panel_revision([user("b")], 2), panel_revision([user("b"), t, done(null)], 3)]).toEqual([":2", `${t.id}:3`]);
  });

  test("the change-set key names an absent head live", () => {
    expect([change_set_key("/r", "b", null), change_set_key("/r", "b", "h"), change_set_key("/r", null, null)]).toEqual(["/r\u0000b\u0000live", "/r\u0000b\u0000h", null]);
  });
});

describe("caches", () => {
  test("the change-set cache keeps the newest dozen, a re-insert counting as new", () => {
    const lru = new Lru<number>((l) => l.map.size <= CHANGE_SET_LIMIT);
    for (let k = 0; k < CHANGE_SET_LIMIT; k++) lru.set(`k${k}`, k);
    lru.set("k0", 0);
    lru.set("k12", 12);
    expect([lru.get("k0"), lru.get("k1"), lru.get("k12"), lru.map.size]).toEqual([0, undefined, 12, CHANGE_SET_LIMIT]);
  });

  test("the texts cache drops the oldest past its budget but keeps a single oversized entry", () => {
    const lru = new Lru<string>((l) => l.weight <= 10, (v) => v.length + 1);
    lru.set("a", "aaaa");
    lru.set("b", "bbbb");
    lru.set("c", "cc");
    expect([...lru.map.keys()]).toEqual(["b", "c"]);
    lru.set("big", "x".repeat(50));
    expect([[...lru.map.keys()], lru.weight]).toEqual([["big"], 51]);
  });

  test.each([
    ["idle: debounced", false, 0, 1000, 300],
    ["busy: fifteen seconds after the last start", true, 0, 1000, 14_000],
    ["busy and long since the last: the debounce", true, 0, 20_000, 300],
    ["busy with no fetch yet: the debounce", true, null, 1000, 300],
  ])("fetch delay, %s", (_name, busy, last, now, delay) => expect(fetch_delay(busy, last, now)).toBe(delay));
});

describe("diff rows", () => {
  test("unified rows number both sides and put removed lines before the added", () => {
    expect(unified_rows("a\nb\nc\n", "a\nB\nc\nd\n").map((r) => `${r.kind}:${r.old ?? "-"}:${r.new ?? "-"}:${r.text}`)).toEqual([
      "same:1:1:a",
      "del:2:-:b",
      "add:-:2:B",
      "same:3:3:c",
      "add:-:4:d",
    ]);
  });

  test.each([
    ["an added file has only new lines", "", "x\ny\n", ["add", "add"]],
    ["a deleted file has only old lines", "x\ny\n", "", ["del", "del"]],
    ["a file without a final newline", "x", "x\ny", ["del", "add", "add"]],
  ])("%s", (_name, a, b, kinds) => expect(unified_rows(a, b).map((r) => r.kind)).toEqual(kinds));

  test("split rows face a run of removed lines with the added run after it", () => {
    const rows = split_rows(unified_rows("a\nb\nc\nz\n", "a\nB\nz\n"));
    expect(rows.map((r) => [r.left?.text ?? null, r.right?.text ?? null])).toEqual([
      ["a", "a"],
      ["b", "B"],
      ["c", null],
      ["z", "z"],
    ]);
  });
});

describe("diff view choices", () => {
  const set = (files: number): ChangeSet => ({ base: "b", head: "h", files: Array.from({ length: files }, (_, k) => ({ path: `f${k}`, status: "modified", added: 1, removed: 0, binary: false })), added: 0, removed: 0 });
  test.each([
    ["a clean tree with branch commits opens on Branch", set(0), 2, "branch"],
    ["a clean tree without branch commits opens on Uncommitted", set(0), 0, "uncommitted"],
    ["uncommitted work opens on Uncommitted", set(1), 5, "uncommitted"],
    ["before the working tree is read: Uncommitted", null, 5, "uncommitted"],
  ])("%s", (_name, changes, commits, tab) => expect(computed_sub_tab(changes, commits)).toBe(tab));

  test("author avatars: the code host's for a no-reply address, else Gravatar's by SHA-256", async () => {
    expect(await avatar_url("12345+someone@users.noreply.github.com")).toBe("https://avatars.githubusercontent.com/u/12345?s=48");
    expect(await avatar_url("  Dev@Example.com ")).toBe(await avatar_url("dev@example.com"));
    expect(await avatar_url("dev@example.com")).toMatch(/^https:\/\/www\.gravatar\.com\/avatar\/[0-9a-f]{64}\?s=48&d=404$/);
  });
});
