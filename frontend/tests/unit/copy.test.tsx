// @vitest-environment jsdom
// The copy helper: "copied" for 1.6 s after a write the clipboard took; a refused write reports nothing.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, expect, test, vi } from "vitest";
import { useCopy } from "../../core/copy";

(globalThis as unknown as { IS_REACT_ACT_ENVIRONMENT: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
afterEach(() => vi.useRealTimers());

const mount = () => {
  const seen: { copied: boolean; copy: (t: string) => Promise<boolean> } = { copied: false, copy: async () => false };
  const Probe = () => {
    const [copied, copy] = useCopy();
    seen.copied = copied;
    seen.copy = copy;
    return null;
  };
  act(() => createRoot(document.createElement("div")).render(<Probe />));
  return seen;
};

test("copied shows for 1.6 s; a refused write is logged and shows nothing", async () => {
  vi.useFakeTimers();
  const writes: string[] = [];
  let refuse = false;
  Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: async (t: string) => (refuse ? Promise.reject(new Error("denied")) : void writes.push(t)) } });
  const seen = mount();
  await act(async () => void (await seen.copy("npm i")));
  expect(writes).toEqual(["npm i"]);
  expect(seen.copied).toBe(true);
  act(() => vi.advanceTimersByTime(1500));
  expect(seen.copied).toBe(true);
  act(() => vi.advanceTimersByTime(150));
  expect(seen.copied).toBe(false);
  refuse = true;
  const logged = vi.spyOn(console, "error").mockImplementation(() => {});
  await act(async () => expect(await seen.copy("x")).toBe(false));
  expect(seen.copied).toBe(false);
  expect(logged).toHaveBeenCalledWith("failed to copy", expect.any(Error));
});
