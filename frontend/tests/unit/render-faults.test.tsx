// @vitest-environment jsdom
// An answer with a malformed link, and a turn whose row throws: each shows
// its text, and the rest of the page stays.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { load_markdown, Markdown } from "../../chat/LazyMarkdown";
import { TurnBoundary } from "../../chat/TurnFallback";
import type { Turn } from "../../chat/turns";
import type { AgentEvent } from "../../core/events";

declare global {
  // eslint-disable-next-line no-var
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
beforeEach(() => {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.restoreAllMocks();
});

test.each([
  ["a web link with a Latin-1 escape", "[page](https://example.com/caf%E9)", "https://example.com/caf%E9"],
  ["a cut-off escape", "[x](%E0%A4%A)", "%E0%A4%25A"],
  ["a file link with a bad escape", "see [notes](docs/a%ZZ.md)", null],
])("%s renders as a link, still and streaming", async (_, text, href) => {
  await load_markdown();
  for (const streaming of [false, true]) {
    act(() => root.render(<Markdown text={`before ${text} after`} streaming={streaming} />));
    expect(host.textContent).toContain("before");
    expect(host.textContent).toContain("after");
    expect(host.querySelector(".markdown-plain")).toBeNull();
    if (href) expect(host.querySelector("a")?.getAttribute("href")).toBe(href);
  }
}, 60_000);

const event = (id: string, payload: unknown) => ({ id, payload }) as unknown as AgentEvent;
const TURN = {
  key: "t1",
  prompt: event("e1", { type: "user_message", text: "What broke?" }),
  work: [{ kind: "event", key: "e2", event: event("e2", { type: "assistant_text", block: null, text: "This **row** throws." }) }],
  completed: null,
  finalText: "This **row** throws.",
  finalIsLastRow: true,
  failed: false,
  toolCalls: 0,
  messages: 1,
  rows: 1,
} as unknown as Turn;

const Throws = (): never => {
  throw new Error("URIError: URI malformed");
};

test("a turn that throws while drawing shows its prompt and answer as plain text; its neighbours draw", () => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  act(() =>
    root.render(
      <>
        <TurnBoundary turn={TURN}>
          <Throws />
        </TurnBoundary>
        <p id="next">next turn</p>
      </>,
    ),
  );
  expect(host.querySelector('[data-turn="t1"] .markdown-plain')?.textContent).toBe("What broke?\n\nThis **row** throws.");
  expect(host.querySelector("#next")?.textContent).toBe("next turn");
});
