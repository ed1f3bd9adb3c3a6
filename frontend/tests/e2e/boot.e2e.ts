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
  const calls = await page.evaluate(() => window.__tolk_fake!.calls_of("list_session_index_items"));
  expect(calls[0]).toEqual({ archived: false });
});
