// The back end's "session_created" and "issues_changed" against the session
// state, without a page.
import { beforeAll, expect, test } from "vitest";
import { create_fake_backend, make_item, type FakeBackend } from "../fake-backend/index";

type S = typeof import("../../core/session");
let s: S;
let fake: FakeBackend;
const until = async (ok: () => boolean) => {
  for (let k = 0; k < 100 && !ok(); k++) await new Promise((r) => setTimeout(r, 10));
};

beforeAll(async () => {
  const g = globalThis as unknown as { window: Record<string, unknown> };
  g.window = globalThis as unknown as Record<string, unknown>;
  await import("../../core/bridge");
  fake = create_fake_backend({ sessions: [{ item: { sessionId: "a", title: "Alpha" } }] });
  g.window.__tolk_backend = { invoke: fake.invoke };
  s = await import("../../core/session");
  s.start_session_state();
  await until(() => s.SESSION.get().sessionIndexItems.length === 1);
});

test("a created session joins the active list once; a settled one does not", () => {
  fake.emit("session_created", make_item({ sessionId: "b", title: "Beta" }));
  fake.emit("session_created", make_item({ sessionId: "b", title: "Beta again" }));
  fake.emit("session_created", make_item({ sessionId: "c", title: "Settled", archived: true }));
  expect(s.SESSION.get().sessionIndexItems.map((i) => `${i.sessionId} ${i.title}`)).toEqual(["a Alpha", "b Beta again"]);
});

test("changed issues reach the index item and the loaded session", async () => {
  expect(await s.handleSelectSessionIndexItem("a")).toBe(true);
  const issues = [{ id: "ENG-1", identifier: "ENG-1", title: "Crash on start", url: "https://example.com/ENG-1" }];
  fake.emit("issues_changed", { sessionId: "a", issues });
  const state = s.SESSION.get();
  expect(state.sessionIndexItems.find((i) => i.sessionId === "a")?.issues).toEqual(issues);
  expect(state.sessions.find((x) => x.sessionId === "a")?.issues).toEqual(issues);
});
