// @vitest-environment jsdom
// The model picker's waits: an fx provider switch that takes longer than
// 200 ms empties the list ("Loading models…"); the fast-mode note is the
// session's latest.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { beforeAll, expect, test, vi } from "vitest";

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
let toolbar: typeof import("../../chat/Toolbar");
beforeAll(async () => {
  toolbar = await import("../../chat/Toolbar");
}, 60_000);

test("a provider switch pending past 200 ms counts as slow; a quicker one, or none, does not", () => {
  vi.useFakeTimers();
  try {
    const seen: { slow: boolean } = { slow: false };
    const Probe = ({ pending }: { pending: string | null }) => {
      seen.slow = toolbar.useSlowSwitch(pending);
      return null;
    };
    const root = createRoot(document.createElement("div"));
    act(() => root.render(<Probe pending="codex" />));
    act(() => vi.advanceTimersByTime(toolbar.SLOW_SWITCH_MS - 10));
    expect(seen.slow).toBe(false);
    act(() => vi.advanceTimersByTime(20));
    expect(seen.slow).toBe(true);
    act(() => root.render(<Probe pending={null} />));
    expect(seen.slow).toBe(false);
    // a new pick starts the wait again
    act(() => root.render(<Probe pending="grok" />));
    expect(seen.slow).toBe(false);
  } finally {
    vi.useRealTimers();
  }
});

test("the fast-mode note is the session's latest notice, none without one", () => {
  const ev = (payload: unknown) => ({ id: String(Math.random()), sessionId: "s", harness: "claude_code", seq: 0, ts: "", turnId: null, subagent: null, payload }) as never;
  expect(toolbar.fast_note_of([ev({ type: "fast_mode_notice", text: "Fast mode is on." }), ev({ type: "assistant_text", block: 0, text: "hi" }), ev({ type: "fast_mode_notice", text: "Fast mode is unavailable for this model." })])).toBe("Fast mode is unavailable for this model.");
  expect(toolbar.fast_note_of([ev({ type: "assistant_text", block: 0, text: "hi" })])).toBeNull();
});
