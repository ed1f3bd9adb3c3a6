// Agent updates against the in-memory back end: checks replace only the
// harnesses they name, an update that changed nothing is a failure, one that
// worked drops the entry and says so.
import { beforeAll, expect, test } from "vitest";
import { create_fake_backend, type FakeBackend } from "../fake-backend/index";

type U = typeof import("../../shell/agent-updates");
let u: U;
let fake: FakeBackend;
const update = (harness: string, latest: string) => ({ harness, label: harness, current: "1.0.0", latest });

beforeAll(async () => {
  const g = globalThis as unknown as { window: Record<string, unknown> };
  g.window = globalThis as unknown as Record<string, unknown>;
  fake = create_fake_backend();
  g.window.__tolk_backend = { invoke: fake.invoke };
  u = await import("../../shell/agent-updates");
});

test("a check replaces the named harnesses' updates and keeps the others, and those whose check failed", async () => {
  fake.answer("check_agent_updates", [{ harness: "codex", update: update("codex", "2.0.0") }, { harness: "pi", update: update("pi", "3.0.0") }]);
  await u.checkAgentUpdates();
  fake.answer("check_agent_updates", [{ harness: "codex", update: null }, { harness: "pi", update: null, error: "pi's version check took over 15 s" }]);
  await u.checkAgentUpdates();
  expect(u.AGENT_UPDATES.get().updates).toEqual([update("pi", "3.0.0")]);
});

test("an update that leaves the version unchanged fails with 'the version did not change'; one that works is done", async () => {
  fake.answer("check_agent_updates", [{ harness: "pi", update: update("pi", "3.0.0") }]);
  fake.answer("update_agent", update("pi", "3.0.0"));
  await u.updateAgent("pi");
  expect(u.AGENT_UPDATES.get()).toMatchObject({ running: null, failed: { harness: "pi", message: "the version did not change" }, updates: [update("pi", "3.0.0")] });

  fake.answer("update_agent", null);
  fake.answer("check_agent_updates", [{ harness: "pi", update: null }]);
  await u.updateAgent("pi");
  expect(u.AGENT_UPDATES.get()).toMatchObject({ running: null, failed: null, done: "pi", updates: [] });

  fake.fail("update_agent", "npm exited with status 1");
  await u.updateAgent("codex");
  expect(u.AGENT_UPDATES.get().failed).toEqual({ harness: "codex", message: "npm exited with status 1" });
  expect(fake.calls_of("update_agent")).toEqual([{ harness: "pi" }, { harness: "pi" }, { harness: "codex" }]);
});
