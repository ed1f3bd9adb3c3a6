// The session operations against the in-memory back end, without a page.
import { beforeAll, expect, test } from "vitest";
import { create_fake_backend, type FakeBackend } from "../fake-backend/index";

type S = typeof import("../../core/session");
let s: S;
let fake: FakeBackend;

beforeAll(async () => {
  const g = globalThis as unknown as { window: Record<string, unknown> };
  g.window = globalThis as unknown as Record<string, unknown>;
  fake = create_fake_backend({
    sessions: [
      { item: { sessionId: "p", title: "Parent" } },
      { item: { sessionId: "c", title: "Child", hidden: true, parentSessionId: "p" } },
      { item: { sessionId: "d", title: "Done", status: "completed" } },
    ],
  });
  g.window.__tolk_backend = { invoke: fake.invoke };
  s = await import("../../core/session");
  s.start_session_state();
  for (let k = 0; k < 50 && s.SESSION.get().sessionIndexItems.length < 3; k++) await new Promise((r) => setTimeout(r, 10));
});

test("forking selects the fork; deleting drops it with its hidden children", async () => {
  expect(await s.handleSelectSessionIndexItem("p")).toBe(true);
  expect(await s.forkSession("p", false)).toBe(true);
  const fork = fake.calls_of("fork_session")[0];
  expect(fork).toMatchObject({ sessionId: "p", worktree: false });
  expect(s.SESSION.get().selectedSessionId).toBe(fork.forkId);
  expect(s.SESSION.get().sessionIndexItems.map((i) => i.sessionId)).toContain(fork.forkId);

  await s.handleSelectSessionIndexItem("p");
  expect(await s.deleteSession("p")).toBe(true);
  expect(fake.calls_of("delete_session")).toEqual([{ sessionId: "p", shown: null }, { sessionId: "c", shown: null }]);
  const state = s.SESSION.get();
  expect(state.sessionIndexItems.map((i) => i.sessionId).sort()).toEqual(["d", fork.forkId].sort());
  expect(state.selectedSessionId).toBeNull();
  expect(state.sessions.some((x) => x.sessionId === "p")).toBe(false);
});

test("settling hides the session from the list and settles its hidden children", async () => {
  fake.sessions.set("c2", { item: { ...fake.sessions.get("d")!.item, sessionId: "c2", hidden: true, parentSessionId: "d", status: "idle" }, events: [] });
  s.SESSION.set((x) => ({ ...x, sessionIndexItems: [...x.sessionIndexItems, fake.sessions.get("c2")!.item] }));
  expect(await s.setSessionFlags("d", { archived: true })).toBe(true);
  await expect.poll(() => fake.calls_of("set_session_flags").length).toBe(2);
  expect(fake.calls_of("set_session_flags")[1]).toEqual({ sessionId: "c2", archived: true, pinned: null, hidden: null });
  expect(s.SESSION.get().sessionIndexItems.some((i) => i.sessionId === "d" || i.sessionId === "c2")).toBe(false);
  expect(await s.setSessionFlags("gone", { pinned: true })).toBe(false);
});

test("badge count: distinct sessions asking or completed", () => {
  const base = s.SESSION.get();
  const item = (id: string, status: "idle" | "completed") => ({ ...base.sessionIndexItems[0], sessionId: id, status });
  expect(
    s.badge_count({
      ...base,
      sessionIndexItems: [item("a", "completed"), item("b", "completed"), item("c", "idle")],
      statusBySession: { b: "idle", c: "completed" },
      asking: { a: ["r1"], e: ["r2"], f: [] },
    }),
  ).toBe(3);
});

test("context usage: the newest used figure and the newest window size", async () => {
  const { context_usage_of } = await import("../../core/session");
  const at = (payload: unknown, seq: number) => ({ id: `e${seq}`, sessionId: "x", harness: "claude_code", seq, ts: "", turnId: null, subagent: null, payload }) as never;
  const done = (used: number, max: number, seq: number) =>
    at({ type: "turn_completed", status: "success", stopReason: null, finalText: null, durationMs: null, head: null, authFailed: false, usage: { contextWindow: { usedTokens: used, maxTokens: max } } }, seq);
  expect(context_usage_of([done(1000, 200000, 0), at({ type: "context_compacted", trigger: null, preTokens: 9000, postTokens: 300, durationMs: null }, 1)])).toEqual({ used: 300, max: 200000 });
  expect(context_usage_of([done(1000, 200000, 0), done(5000, 100000, 1)])).toEqual({ used: 5000, max: 100000 });
  expect(context_usage_of([at({ type: "context_compacted", trigger: null, preTokens: 1, postTokens: 1, durationMs: null }, 0)])).toBeNull();
});

test("marking a session read, by becoming visible or by the window's focus, tells the notices", async () => {
  const read: string[] = [];
  s.wire_app({ read: (id) => read.push(id) });
  s.set_focused(true);
  s.setOnScreen([]);
  s.markSessionUnread("p");
  s.markSessionUnread("d");
  // on screen in a focused window
  s.setOnScreen(["d"]);
  expect(read).toEqual(["d"]);
  // the window regains focus while the session is on screen
  s.set_focused(false);
  s.setOnScreen(["p"]);
  expect(read).toEqual(["d"]);
  s.set_focused(true);
  expect(read).toEqual(["d", "p"]);
  expect(s.SESSION.get().statusBySession.p).toBe("idle");
  s.setOnScreen([]);
  s.wire_app({});
});

test("a failed fork from another row's menu is that session's error: the shown session keeps its composer clear until the user goes there", async () => {
  await s.handleSelectSessionIndexItem("d");
  fake.fail("fork_session", "Codex sessions cannot be forked yet");
  expect(await s.forkSession("c2", false)).toBe(false);
  expect([s.shown_error(s.SESSION.get()), s.SESSION.get().errorFor]).toEqual([null, "c2"]);
  await s.handleSelectSessionIndexItem("c2");
  expect(s.shown_error(s.SESSION.get())).toBe("Codex sessions cannot be forked yet");
  // an error set for whatever shows replaces it
  s.setError("Attach a project first.");
  await s.handleSelectSessionIndexItem("d");
  expect(s.shown_error(s.SESSION.get())).toBeNull();
});

// 2026-12: a title named before send_msg answered was overwritten in the
// header by the answer's older snapshot, while the sidebar kept it.
test.each([["the title first"], ["the answer first"]])("a new session's generated title wins whatever came first: %s", async (order) => {
  s.wire_app({
    choices_for_send: () => ({ harness: "claude_code", model: "opus", effort: null, permissionMode: "auto", sentPermissionMode: "auto", fast: false, projectPath: "/repo", branch: null, useWorktree: false }),
  });
  s.SESSION.set((x) => ({ ...x, selectedSessionId: null }));
  fake.hold("send_msg");
  const sent = s.handleSendMsg("Please fix the flaky login test", []);
  const id = s.SESSION.get().selectedSessionId!;
  const title = () => ({ header: s.SESSION.get().sessions.find((x) => x.sessionId === id)?.title, row: s.SESSION.get().sessionIndexItems.find((i) => i.sessionId === id)?.title });
  if (order === "the title first") {
    fake.emit("session_title", { sessionId: id, title: "Fix flaky login test" });
    fake.release("send_msg");
    await sent;
  } else {
    fake.release("send_msg");
    await sent;
    fake.emit("session_title", { sessionId: id, title: "Fix flaky login test" });
  }
  expect(title()).toEqual({ header: "Fix flaky login test", row: "Fix flaky login test" });
});

// 2026-12: a prompt queued by the companion CLI while the session waited
// showed nothing in the window until it ran; the user typed it again.
test("every queued message shows, whoever queued it, once", async () => {
  const message = { id: "q-cli", sessionId: "d", text: "from the CLI", attachmentPaths: [] };
  fake.emit("message_queued", message);
  fake.emit("message_queued", message);
  expect(s.SESSION.get().queued["d"]?.map((q) => q.message.text)).toEqual(["from the CLI"]);
});
