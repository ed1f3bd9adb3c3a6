// What the window draws fits where it is drawn, against the real back end at
// the walked sizes with the panel open: the header's texts (project, task,
// branch, views, panel toggle) never overlap, and a text that does not fit
// ends in an ellipsis rather than a cut letter; a code block's Copy button
// lies clear of the code.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, expect, test, vi } from "vitest";
import { start, type Harness } from "./harness";
import { make_repo, new_task, REAL_JOURNEY_MS, REAL_WAIT } from "./real-backend";
import { each_turn, INIT, open_session, result, text } from "./real-road";

vi.setConfig({ testTimeout: REAL_JOURNEY_MS });

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

type Box = Readonly<{ left: number; right: number; top: number; bottom: number }>;
type Piece = Readonly<{ text: string; box: Box; cut: boolean; ellipsis: boolean }>;

// Each text node of the header, as drawn: its box clipped by the elements
// that clip it, whether it runs past them, and whether its own element ends
// a cut text in an ellipsis (only a block box does; a flex box cuts).
const header_pieces = (page: Page) =>
  page.evaluate((): Piece[] => {
    const header = document.querySelector(".header")!;
    const out: Piece[] = [];
    const walker = document.createTreeWalker(header, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = (node.textContent ?? "").trim();
      if (!text) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      const r = range.getBoundingClientRect();
      if (r.width === 0) continue;
      let box = { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
      let cut = false;
      for (let el = node.parentElement; el && el !== header.parentElement; el = el.parentElement) {
        if (getComputedStyle(el).overflowX === "visible") continue;
        const c = el.getBoundingClientRect();
        if (box.right > c.right + 0.5 || box.left < c.left - 0.5) cut = true;
        box = { left: Math.max(box.left, c.left), right: Math.min(box.right, c.right), top: box.top, bottom: box.bottom };
      }
      const own = getComputedStyle(node.parentElement!);
      const ellipsis = own.textOverflow === "ellipsis" && !own.display.includes("flex") && own.overflowX !== "visible";
      if (box.right > box.left) out.push({ text, box, cut, ellipsis });
    }
    return out;
  });

const overlap = (a: Box, b: Box) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom && b.top < a.bottom;

const FIRST_LINE = "const answer = compute_the_rich_answer_with_tables_and_code(first_argument, second_argument, third_argument);";
const ANSWER = "Here it is:\n\n```ts\n" + FIRST_LINE + "\nreturn answer;\n```\n";

test.each([
  { width: 1024, height: 700 },
  { width: 1600, height: 1000 },
])("at $width x $height with the panel open the header's texts do not overlap and what does not fit is ellipsised; the Copy button is clear of the code", async (viewport) => {
  const title = "Rich answer with tables and code";
  const before = async (backend: Parameters<NonNullable<Parameters<Harness["open_real"]>[0]>["before"] & {}>[0]) => {
    const repo = make_repo(backend.home, "demo-workbench");
    repo.git("checkout", "-q", "-b", "feature/rich-answer-tables");
    await backend.invoke("add_project", { path: repo.dir });
    await new_task(backend, repo.dir, "rich", title);
  };
  const { page } = await h.open_real({ ...each_turn([INIT, text("m1", ANSWER), result(ANSWER)], { rich: title }), before, viewport });
  await open_session(page, title);
  await page.getByRole("button", { name: "Toggle panel" }).click();
  await page.getByRole("complementary", { name: "Panel" }).waitFor(REAL_WAIT);
  await page.locator(".code-block").waitFor(REAL_WAIT);
  // the layout settles once the panel's width is known
  await expect.poll(async () => (await header_pieces(page)).map((p) => p.text).join(" | "), REAL_WAIT).toContain("demo-workbench");

  const pieces = await header_pieces(page);
  for (const p of pieces) expect(p.cut && !p.ellipsis, `"${p.text}" is cut without an ellipsis`).toBe(false);
  for (const [i, a] of pieces.entries())
    for (const b of pieces.slice(i + 1)) expect(overlap(a.box, b.box), `"${a.text}" overlaps "${b.text}"`).toBe(false);
  // the project and the task both keep a readable share
  const name = pieces.find((p) => p.text.startsWith("demo"))!;
  expect(name.box.right - name.box.left).toBeGreaterThan(24);

  const clear = await page.evaluate(() => {
    const block = document.querySelector(".code-block")!;
    const button = block.querySelector(".copy")!.getBoundingClientRect();
    const range = document.createRange();
    range.selectNodeContents(block.querySelector("pre")!);
    const lines = [...range.getClientRects()].filter((r) => r.width > 0);
    const code = block.querySelector("pre")!.getBoundingClientRect();
    // the code's text as drawn, inside the scrolled box
    const drawn = lines.map((r) => ({ left: Math.max(r.left, code.left), right: Math.min(r.right, code.right), top: r.top, bottom: r.bottom }));
    return drawn.every((r) => !(r.left < button.right && button.left < r.right && r.top < button.bottom && button.top < r.bottom));
  });
  expect(clear, "the Copy button lies over the code").toBe(true);
});
