import { afterAll, beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { draft, fake, start, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

const field = (page: Page) => page.getByRole("textbox");
const sent = async (page: Page) => (await fake<Record<string, unknown>[]>(page, "calls_of", "send_msg")).map((c) => c.prompt);

test("slash menu ranks and picks; the command is remembered", async () => {
  const page = await h.open({
    answers: {
      list_slash_commands: [
        { name: "preview", description: "Show a preview", argumentHint: null, aliases: [] },
        { name: "review", description: "Review changes", argumentHint: "[path]", aliases: [] },
      ],
    },
  });
  await field(page).click();
  await page.keyboard.type("/rev");
  const menu = page.getByRole("listbox", { name: "Slash commands" });
  await expect.poll(() => menu.getByRole("option").allInnerTexts()).toEqual([expect.stringContaining("/review"), expect.stringContaining("/preview")]);
  await page.keyboard.press("Enter");
  await page.keyboard.type("now");
  expect(await draft(page)).toBe("/review now");
  await page.keyboard.press("Enter");
  await expect.poll(() => sent(page)).toEqual(["/review now"]);
  expect(await page.evaluate(() => localStorage.getItem("qel.recentCommands"))).toBe('["review"]');
});

test("a picked file becomes a chip that reads back as its full text", async () => {
  const page = await h.open();
  await fake(page, "answer", "search_files", [{ path: "src/main.ts", name: "main.ts", dir: "src" }]);
  await field(page).click();
  await page.keyboard.type("see @ma");
  await page.getByRole("listbox", { name: "Files" }).getByRole("option", { name: /main\.ts/ }).waitFor();
  await expect.poll(() => fake<Record<string, unknown>[]>(page, "calls_of", "search_files").then((c) => c.at(-1))).toEqual({ cwd: "/home/dev/project", query: "ma", limit: 25 });
  await page.keyboard.press("Tab");
  await page.keyboard.type("please");
  await field(page).locator(".chip.tok-mention").getByText("main.ts").waitFor();
  await page.keyboard.press("Enter");
  await expect.poll(() => sent(page)).toEqual(["see @src/main.ts please"]);
});

test("shift+enter continues a numbered list; undo and redo", async () => {
  const page = await h.open();
  await field(page).click();
  await page.keyboard.type("1. one");
  await page.keyboard.press("Shift+Enter");
  await page.keyboard.type("two");
  expect(await draft(page)).toBe("1. one\n2. two");
  await page.keyboard.press("Shift+Enter");
  await page.keyboard.press("Shift+Enter");
  expect(await draft(page)).toBe("1. one\n2. two\n");
  await page.keyboard.press("Control+z");
  expect(await draft(page)).toBe("1. one\n2. two\n3. ");
  await page.keyboard.press("Control+z");
  await page.keyboard.press("Control+z");
  expect(await draft(page)).toBe("1. one\n2. ");
  await page.keyboard.press("Control+Shift+z");
  expect(await draft(page)).toBe("1. one\n2. two");
});

test("pasting a file attaches it and inserts no text; plain text is inserted", async () => {
  const page = await h.open();
  await fake(page, "answer", "paste_attachments", ["/tmp/tolk-paste/x/Pasted image.png"]);
  await field(page).click();
  await page.keyboard.type("look ");
  const paste = (text: string) =>
    field(page).evaluate((el, t) => {
      const data = new DataTransfer();
      data.setData("text/plain", t);
      el.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    }, text);
  await paste("ignored");
  await page.getByRole("button", { name: "Remove Pasted image.png" }).waitFor();
  expect(await draft(page)).toBe("look ");
  await fake(page, "answer", "paste_attachments", []);
  await paste("here");
  await expect.poll(() => draft(page)).toBe("look here");
  // files dropped on the window attach as well
  await fake(page, "emit", "shell:drag_drop", { kind: "enter", paths: [] });
  await page.getByText("Drop to attach").waitFor();
  await fake(page, "emit", "shell:drag_drop", { kind: "drop", paths: ["/home/dev/notes.txt"] });
  await page.getByRole("button", { name: "Remove notes.txt" }).waitFor();
  expect(await page.getByText("Drop to attach").count()).toBe(0);
  await page.keyboard.press("Enter");
  await expect.poll(() => fake<Record<string, unknown>[]>(page, "calls_of", "send_msg").then((c) => c[0]?.attachmentPaths)).toEqual([
    "/tmp/tolk-paste/x/Pasted image.png",
    "/home/dev/notes.txt",
  ]);
});

test("the task menu inserts a session tag", async () => {
  const id = "0190a0b0-1111-4222-8333-444455556666";
  const page = await h.open({ sessions: [{ item: { sessionId: id, title: "Fix login" } }] });
  await page.getByRole("button", { name: "Fix login" }).waitFor();
  await field(page).click();
  await page.keyboard.type("ask &fix");
  await page.getByRole("listbox", { name: "Tasks" }).getByRole("option", { name: "Fix login" }).click();
  await field(page).locator(".chip.tok-session").getByText("Fix login").waitFor();
  await page.keyboard.press("Enter");
  await expect.poll(() => sent(page)).toEqual([`ask &Fix login (${id})`]);
});

test("the permission control's tooltip gives way to its open menu, opened by pointer or by keyboard: every mode shows, none under the tooltip", async () => {
  const page = await h.open();
  const picker = page.getByRole("button", { name: "Permission mode" });
  // the open menu hides the rest of the page from the accessibility tree: the box is taken before
  const at = (await picker.boundingBox())!;
  const modes = async () => {
    await page.getByRole("menuitemradio", { name: "Auto" }).waitFor();
    expect(await page.locator(".tooltip").count()).toBe(0);
    for (const name of ["Bypass permissions", "Ask every time", "Plan", "Auto"]) {
      const item = page.getByRole("menuitemradio", { name });
      const box = (await item.boundingBox())!;
      // what lies at the item's centre is the item itself
      expect(await item.evaluate((el, [x, y]) => el.contains(document.elementFromPoint(x, y)), [box.x + box.width / 2, box.y + box.height / 2])).toBe(true);
    }
  };
  await picker.hover();
  await page.getByRole("tooltip").filter({ hasText: "Switch permission" }).first().waitFor();
  await picker.click();
  await page.mouse.move(at.x + 4, at.y + 4);
  await page.mouse.move(at.x + 6, at.y + 5);
  await modes();
  await page.keyboard.press("Escape");
  await page.mouse.move(0, 0);
  // by keyboard: the focused control shows its tooltip until the menu opens
  await page.locator('button[aria-label="Permission mode"]').focus();
  await page.getByRole("tooltip").filter({ hasText: "Switch permission" }).first().waitFor();
  await page.keyboard.press("Enter");
  await modes();
}, 40_000);
