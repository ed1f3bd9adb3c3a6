// The window's focus as the shell reports it, and the analytics client's
// start and stop, against a shell handler and the fake back end.
import { beforeAll, expect, test, vi } from "vitest";
import { create_fake_backend, type FakeBackend } from "../fake-backend/index";

// The library as the page calls it; what reaches the service is the browser journey's.
const library = vi.hoisted(() => {
  const calls: unknown[][] = [];
  let out = false;
  const record = (name: string) => (...args: unknown[]) => void calls.push([name, ...args]);
  return {
    calls,
    default: {
      init: (key: string, options: { loaded?: (c: unknown) => void }) => {
        calls.push(["init", key, options]);
        options.loaded?.(library.default);
      },
      setPersonProperties: record("setPersonProperties"),
      identify: record("identify"),
      opt_in_capturing: (...args: unknown[]) => {
        out = false;
        calls.push(["opt_in_capturing", ...args]);
      },
      opt_out_capturing: () => {
        out = true;
        calls.push(["opt_out_capturing"]);
      },
      has_opted_out_capturing: () => out,
    },
  };
});
vi.mock("posthog-js/dist/module.slim.no-external", () => ({ default: library.default }));

const tick = () => new Promise((r) => setTimeout(r, 0));
let fake: FakeBackend;
const shell_calls: string[] = [];

beforeAll(() => {
  const g = globalThis as unknown as { window: Record<string, unknown> };
  g.window = globalThis as unknown as Record<string, unknown>;
  fake = create_fake_backend();
  // the shell answers its own calls and passes the rest to the back end
  g.window.webkit = {
    messageHandlers: {
      tolk: {
        postMessage: async ({ cmd, args }: { cmd: string; args: Record<string, unknown> }) => {
          shell_calls.push(cmd);
          if (cmd === "shell:window_state") return JSON.stringify({ ok: { focused: false, fullscreen: false } });
          try {
            return JSON.stringify({ ok: await fake.invoke(cmd, args) });
          } catch (err) {
            return JSON.stringify({ err });
          }
        },
      },
    },
  };
});

test("the focus store follows the shell's focus events, not the page's", async () => {
  const { FOCUS, start_focus } = await import("../../core/focus");
  start_focus();
  await tick();
  expect(shell_calls).toContain("shell:window_state");
  expect(FOCUS.get()).toBe(false);
  const deliver = (globalThis as unknown as { __tolk_event: (name: string, payload: unknown) => void }).__tolk_event;
  deliver("shell:focus", true);
  expect(FOCUS.get()).toBe(true);
  deliver("shell:focus", false);
  expect(FOCUS.get()).toBe(false);
});

test("the analytics client starts with the identity, stops when analytics is off and resumes under a new id", async () => {
  const { startAnalytics } = await import("../../shell/analytics");
  const client = await import("../../shell/analytics-client");
  // a port nothing listens on: what reaches the service is the browser journey's
  const identity = { key: "k", host: "http://127.0.0.1:9", distinctId: "install-1", personProperties: { session_count: 3 } };
  expect(client.reports()).toBe(false);
  fake.answer("analytics_identity", identity);
  await startAnalytics();
  expect(client.client_state()).toMatchObject({ distinctId: "install-1", capturing: true });
  expect(client.reports()).toBe(true);
  fake.answer("analytics_identity", null);
  await startAnalytics();
  expect(client.client_state()?.capturing).toBe(false);
  expect(client.reports()).toBe(false);
  fake.answer("analytics_identity", { ...identity, distinctId: "install-2" });
  await startAnalytics();
  expect(client.client_state()).toMatchObject({ distinctId: "install-2", capturing: true });
  expect(client.reports()).toBe(true);
  expect(library.calls).toEqual([
    [
      "init",
      "k",
      expect.objectContaining({
        api_host: "http://127.0.0.1:9",
        bootstrap: { distinctID: "install-1" },
        person_profiles: "always",
        autocapture: false,
        capture_pageview: false,
        capture_pageleave: false,
        disable_session_recording: true,
      }),
    ],
    ["setPersonProperties", { session_count: 3 }],
    ["opt_out_capturing"],
    ["opt_in_capturing", { captureEventName: false }],
    ["identify", "install-2"],
    ["setPersonProperties", { session_count: 3 }],
  ]);
  fake.fail("analytics_identity", "boom");
  await startAnalytics();
  expect(client.client_state()?.capturing).toBe(true);
});
