import { afterAll, beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { draft, fake, start, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

const send = async (page: Page, text: string) => {
  await page.getByRole("textbox").click();
  await page.keyboard.type(text);
  await page.keyboard.press("Enter");
  return expect.poll(() => fake<Record<string, unknown>[]>(page, "calls_of", "send_msg").then((c) => c.at(-1)?.prompt)).toBe(text);
};
const last_send = (page: Page) => fake<Record<string, unknown>[]>(page, "calls_of", "send_msg").then((c) => c.at(-1)!);

test("model and effort from the picker reach send_msg; the shortlist was seeded", async () => {
  const page = await h.open();
  const trigger = page.getByRole("button", { name: "Model" });
  await expect.poll(() => trigger.innerText()).toMatch(/Opus 5\.5\s*High/);
  await trigger.click();
  const menu = page.getByRole("menu");
  // secondary models are not shortlisted at first
  expect(await menu.getByRole("menuitem").allInnerTexts()).toEqual(expect.arrayContaining([expect.stringContaining("Fable 5.1"), expect.stringContaining("Opus 5.5")]));
  expect(await menu.getByText("Sonnet 5").count()).toBe(0);
  await menu.getByRole("menuitem", { name: /Fable 5\.1/ }).hover();
  await page.getByRole("menuitem", { name: "Extra High" }).click();
  await expect.poll(() => trigger.innerText()).toMatch(/Fable 5\.1\s*Extra High/);
  await send(page, "go");
  expect(await last_send(page)).toMatchObject({ model: "fable", effort: "xhigh", harness: "claude_code", fast: false });
  expect(JSON.parse((await page.evaluate(() => localStorage.getItem("qel.starredModelsByHarness")))!)).toEqual({ claude_code: ["fable", "opus"] });
});

test("plan then Grok sends manual; Shift+Tab cycles the model", async () => {
  const page = await h.open();
  await page.getByRole("button", { name: "Permission mode" }).click();
  await page.getByRole("menuitemradio", { name: "Plan" }).click();
  await page.getByRole("button", { name: "Model" }).click();
  await page.getByRole("menuitemradio", { name: /Grok/ }).click();
  await page.keyboard.press("Escape");
  await expect.poll(() => page.getByRole("button", { name: "Permission mode" }).innerText()).toMatch(/Ask every time/);
  await send(page, "hello grok");
  expect(await last_send(page)).toMatchObject({ harness: "grok", model: "grok-4.7", permissionMode: "manual" });

  await page.getByRole("button", { name: "New Task", exact: true }).click();
  await page.getByRole("button", { name: "Model" }).click();
  await page.getByRole("menuitemradio", { name: /Claude Code/ }).click();
  await page.keyboard.press("Escape");
  await expect.poll(() => page.getByRole("button", { name: "Model" }).innerText()).toMatch(/Opus 5\.5/);
  await page.getByRole("textbox").click();
  await page.keyboard.press("Shift+Tab");
  await expect.poll(() => page.getByRole("button", { name: "Model" }).innerText()).toMatch(/Fable 5\.1/);
});

test("a dirty branch switch asks, and stashing checks out", async () => {
  const page = await h.open();
  await fake(page, "answer", "list_branches", { branches: ["main", "dev"], current: "main", defaultBase: "main", dirty: 2 });
  await page.getByRole("button", { name: "Branch" }).click();
  await page.getByRole("menuitemradio", { name: "dev" }).click();
  await page.getByText("2 uncommitted files").waitFor();
  // answered before the menu has closed: the popover keeps the keys, the menu's close does not take them back
  await expect.poll(() => page.evaluate(() => document.activeElement?.closest(".popover") !== null)).toBe(true);
  await page.getByRole("button", { name: "Stash changes" }).click();
  expect(await fake(page, "calls_of", "checkout_branch")).toEqual([{ cwd: "/home/dev/project", branch: "dev", stash: true }]);
  await expect.poll(() => page.getByRole("button", { name: "Branch" }).innerText()).toMatch(/dev/);
  // the popover gives the focus back a task after it goes
  await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("role"))).toBe("textbox");
  await page.keyboard.type("go");
  await expect.poll(() => draft(page)).toBe("go");
});

test("fx: a provider switch reloads its list and seeds its shortlist once", async () => {
  const page = await h.open({ serves: ["set_fx_provider"] });
  const trigger = page.getByRole("button", { name: "Model" });
  await trigger.click();
  await page.getByRole("menuitemradio", { name: /^fx/ }).click();
  // choosing the agent closes the menu; fx's providers show when it opens again
  await trigger.click();
  await page.getByRole("menuitemradio", { name: "Vercel AI Gateway" }).waitFor();
  expect(await page.getByRole("menuitemradio", { name: "Vercel AI Gateway" }).getAttribute("aria-checked")).toBe("true");
  await page.getByRole("menuitemradio", { name: "Codex subscription" }).click();
  await expect.poll(() => fake(page, "calls_of", "set_fx_provider")).toEqual([{ provider: "codex" }]);
  await expect.poll(() => page.getByRole("menuitemradio", { name: "Codex subscription" }).getAttribute("aria-checked")).toBe("true");
  const stars = () => page.evaluate(() => JSON.parse(localStorage.getItem("qel.starredModelsByHarness") ?? "{}").fx);
  await expect.poll(stars).toEqual(["gateway/gpt-5.6-sol", "gateway/claude-opus-5", "codex/gpt-6-astra", "codex/gpt-5.6-sol"]);
  expect(JSON.parse((await page.evaluate(() => localStorage.getItem("qel.fxStarsSeeded")))!)).toEqual(expect.arrayContaining(["gateway", "codex"]));
});

// list_branches is served: every project selection asks for the branches,
// and the picker lists what the back end answers, without an error line.
test("a selected project lists its branches in the branch picker, and another project its own", async () => {
  const projects = [
    { path: "/home/dev/other", name: "other", space: null, lastSelected: "2025-01-01T00:00:00.000Z" },
    { path: "/home/dev/project", name: "project", space: null, lastSelected: "2025-02-01T00:00:00.000Z" },
  ];
  const branches = { branches: ["feature/x", "main", "release"], current: "main", defaultBase: "origin/main", dirty: 0 };
  const page = await h.open({ projects, answers: { list_branches: branches } });
  const picker = async () => {
    await page.getByRole("button", { name: "Branch" }).click();
    const names = await page.getByRole("menuitemradio").allInnerTexts();
    await page.keyboard.press("Escape");
    return names.map((n) => n.trim());
  };
  await expect.poll(() => fake(page, "calls_of", "list_branches")).toEqual([{ cwd: "/home/dev/project" }]);
  await page.getByRole("switch", { name: "Worktree" }).waitFor();
  expect(await page.getByText("list_branches is not available yet").count()).toBe(0);
  expect(await page.getByRole("alert").count()).toBe(0);
  await expect.poll(() => page.getByRole("button", { name: "Branch" }).innerText()).toMatch(/main/);
  expect(await picker()).toEqual(["feature/x", "main", "release"]);

  await fake(page, "answer", "list_branches", { ...branches, branches: ["main", "only-here"] });
  await page.getByRole("button", { name: "Project", exact: true }).click();
  await page.getByRole("menuitemradio", { name: "other" }).click();
  await expect.poll(() => fake(page, "calls_of", "list_branches")).toEqual([{ cwd: "/home/dev/project" }, { cwd: "/home/dev/other" }]);
  await expect.poll(() => picker()).toEqual(["main", "only-here"]);
  expect(await page.getByText("not available").count()).toBe(0);
  expect(await page.getByRole("alert").count()).toBe(0);
});

test("the project selected last is chosen at start, wherever it is in the list", async () => {
  const at = (day: string) => `2025-01-${day}T00:00:00.000Z`;
  const page = await h.open({
    projects: [
      { path: "/home/dev/alpha", name: "alpha", space: null, lastSelected: at("02") },
      { path: "/home/dev/beta", name: "beta", space: null, lastSelected: at("09") },
      { path: "/home/dev/gamma", name: "gamma", space: null, lastSelected: at("05") },
    ],
  });
  await expect.poll(() => page.getByRole("button", { name: "Project", exact: true }).innerText()).toMatch(/beta/);
  expect(await fake(page, "calls_of", "list_branches")).toEqual([{ cwd: "/home/dev/beta" }]);
});
