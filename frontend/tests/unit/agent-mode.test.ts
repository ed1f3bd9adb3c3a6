// The back end's "session_permission_mode" (an agent that switched its own
// mode) against the composer's picker, without a page.
import { beforeAll, expect, test } from "vitest";
import { create_fake_backend, type FakeBackend } from "../fake-backend/index";

type S = typeof import("../../core/session");
type C = typeof import("../../core/choices-state");
let s: S;
let c: C;
let fake: FakeBackend;
const until = async (ok: () => boolean) => {
  for (let k = 0; k < 100 && !ok(); k++) await new Promise((r) => setTimeout(r, 10));
};

beforeAll(async () => {
  const g = globalThis as unknown as { window: Record<string, unknown> };
  g.window = globalThis as unknown as Record<string, unknown>;
  await import("../../core/bridge");
  fake = create_fake_backend({ sessions: [{ item: { sessionId: "a", title: "Alpha", harness: "grok", permissionMode: "auto" } }] });
  g.window.__tolk_backend = { invoke: fake.invoke };
  s = await import("../../core/session");
  c = await import("../../core/choices-state");
  s.start_session_state();
  c.start_choices();
  await until(() => s.SESSION.get().sessionIndexItems.length === 1);
});

test("the mode an agent chose itself shows in the picker of its session", async () => {
  expect(await s.handleSelectSessionIndexItem("a")).toBe(true);
  fake.emit("session_permission_mode", { sessionId: "a", permissionMode: "plan" });
  await until(() => c.CHOICES.get().permissionMode === "plan");
  expect(c.CHOICES.get().permissionMode).toBe("plan");
});
