// Sending is held while the chosen agent is replaced: for a new task always,
// for a follow-up only when the agent serves all its sessions from one process.
import { beforeAll, expect, test } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";
import { create_fake_backend } from "../fake-backend/index";

let held: () => string;
let set: (fields: { running: string | null; harness: string; selected: string | null }) => void;

beforeAll(async () => {
  const g = globalThis as unknown as { window: Record<string, unknown> };
  g.window = globalThis as unknown as Record<string, unknown>;
  const fake = create_fake_backend({ sessions: [{ item: { sessionId: "p1", harness: "pi" } }, { item: { sessionId: "c1", harness: "claude_code" } }] });
  g.window.__tolk_backend = { invoke: fake.invoke };
  const { useHeld } = await import("../../shell/AgentNotice");
  const { AGENT_UPDATES } = await import("../../shell/agent-updates");
  const { CHOICES } = await import("../../core/choices-state");
  const { SESSION } = await import("../../core/session");
  const Probe = () => <>{useHeld() ?? "none"}</>;
  held = () => renderToStaticMarkup(<Probe />);
  set = ({ running, harness, selected }) => {
    AGENT_UPDATES.set((u) => ({ ...u, running: running as never }));
    CHOICES.set((c) => ({ ...c, harness: harness as never, availability: [{ harness: "pi", available: true, label: "Pi" } as never] }));
    SESSION.set((s) => ({
      ...s,
      selectedSessionId: selected,
      sessions: selected ? [{ ...fake.sessions.get(selected)!.item, events: [], olderBefore: null }] : [],
    }));
  };
  // the composer's modules take many seconds to load on a loaded machine
}, 60_000);

test.each([
  { name: "a new task while its agent updates", running: "pi", harness: "pi", selected: null, want: "Updating Pi. Send once it finishes." },
  { name: "a new task, label unknown: the harness id", running: "codex", harness: "codex", selected: null, want: "Updating codex. Send once it finishes." },
  { name: "a pi follow-up while pi updates", running: "pi", harness: "claude_code", selected: "p1", want: "Updating Pi. Send once it finishes." },
  { name: "a Claude Code follow-up is not held", running: "claude_code", harness: "claude_code", selected: "c1", want: "none" },
  { name: "another agent updating holds nothing", running: "codex", harness: "pi", selected: null, want: "none" },
])("held: $name", ({ running, harness, selected, want }) => {
  set({ running, harness, selected });
  expect(held()).toBe(want);
});
