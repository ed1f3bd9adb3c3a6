import { afterAll, beforeAll, expect, test } from "vitest";
import { start, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

test("the page mounts and lists the back end's sessions", async () => {
  const page = await h.open({ sessions: [{ item: { sessionId: "s1", title: "Fix the parser" } }] });
  await page.getByText("Fix the parser").waitFor();
  // a list this short comes whole in the first screen's answer
  expect(await page.evaluate(() => window.__tolk_fake!.calls_of("first_session_index_items"))).toEqual([{ rows: 150 }]);
  expect(await page.evaluate(() => window.__tolk_fake!.calls_of("list_session_index_items"))).toEqual([]);
});

// The first render waits for the list: drawn before it, the window showed
// "No tasks yet." for a frame and rendered everything twice.
test("the sidebar's first drawn content is the list, never the empty text", async () => {
  const page = await h.open({ sessions: [{ item: { sessionId: "s1", title: "Fix the parser" } }] });
  await page.getByText("Fix the parser").waitFor();
  await page.addInitScript(() => {
    const w = window as unknown as { __first_sidebar?: string };
    new MutationObserver((_, observer) => {
      const sidebar = document.querySelector(".sidebar");
      if (!sidebar) return;
      w.__first_sidebar = sidebar.textContent ?? "";
      observer.disconnect();
    }).observe(document, { childList: true, subtree: true });
  });
  await page.reload();
  await page.getByText("Fix the parser").waitFor();
  const first = await page.evaluate(() => (window as unknown as { __first_sidebar?: string }).__first_sidebar);
  expect(first).toContain("Fix the parser");
  expect(first).not.toContain("No tasks yet.");
});
