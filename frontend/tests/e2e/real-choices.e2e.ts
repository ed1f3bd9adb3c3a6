// The composer's choices against the real back end: the model and effort
// reaching the agent's command line, the permission mode another agent
// takes, fx's provider, the branches of each real repository, the project
// chosen last.
import { afterAll, beforeAll, expect, test, vi } from "vitest";
import { draft, start, type Harness } from "./harness";
import { agent_input, make_repo, REAL_JOURNEY_MS, REAL_WAIT, type RealBackend } from "./real-backend";
type Repo = ReturnType<typeof make_repo>;
import { acp_chunk, pick_harness, send, sends, with_project } from "./real-road";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

vi.setConfig({ testTimeout: REAL_JOURNEY_MS });

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

const launches = (backend: RealBackend) =>
  readFileSync(join(backend.records, "launches.jsonl"), "utf8")
    .split("\n")
    .filter(Boolean)
    .map((l) => JSON.parse(l) as { program: string; argv: string[] });
const after = (argv: readonly string[], flag: string) => argv[argv.indexOf(flag) + 1];

test("the model and effort picked reach Claude Code's command line; the shortlist was seeded from the back end's models", async () => {
  const { page, backend } = await h.open_real({ before: with_project });
  const trigger = page.getByRole("button", { name: "Model" });
  await expect.poll(() => trigger.innerText(), REAL_WAIT).toMatch(/Opus 5\.5\s*High/);
  await trigger.click();
  const menu = page.getByRole("menu");
  expect(await menu.getByRole("menuitem").allInnerTexts()).toEqual(expect.arrayContaining([expect.stringContaining("Fable 5.1"), expect.stringContaining("Opus 5.5")]));
  expect(await menu.getByText("Sonnet 5").count()).toBe(0);
  await menu.getByRole("menuitem", { name: /Fable 5\.1/ }).hover();
  await page.getByRole("menuitem", { name: "Extra High" }).click();
  await expect.poll(() => trigger.innerText()).toMatch(/Fable 5\.1\s*Extra High/);
  await send(page, "go");
  await page.locator(".turn").getByText("ok", { exact: true }).waitFor(REAL_WAIT);
  expect(sends(backend).at(-1)).toMatchObject({ model: "fable", effort: "xhigh", harness: "claude_code", fast: false });
  const claude = launches(backend).find((l) => l.program === "claude" && l.argv.includes("--session-id"))!;
  expect([after(claude.argv, "--model"), after(claude.argv, "--effort")]).toEqual(["fable", "xhigh"]);
  expect(JSON.parse((await page.evaluate(() => localStorage.getItem("qel.starredModelsByHarness")))!)).toEqual({ claude_code: ["fable", "opus"] });
});

test("Plan, then Grok: the mode reads Ask every time and Grok's task starts with it; every menu, popover and dialog of the toolbar gives the keys back to the composer; Shift+Tab steps Claude Code's models", async () => {
  let repo: Repo | null = null;
  const { page, backend } = await h.open_real({
    env: { FAKE_ACP_SCRIPT: "${HOME}/acp.json" },
    files: { "acp.json": { turns: [[acp_chunk("Hi from Grok.")]] } },
    before: async (b) => {
      repo = make_repo(b.home, "project");
      repo.git("branch", "dev");
      writeFileSync(join(repo.dir, "README.md"), "changed\n");
      await b.invoke("add_project", { path: repo.dir });
    },
  });
  const branch = page.getByRole("button", { name: "Branch" });
  const to_branch = async (name: string) => {
    await branch.click();
    await page.getByRole("menuitemradio", { name }).click();
  };
  const popover_button = async (name: string) => {
    await page.getByText("1 uncommitted file", { exact: true }).waitFor(REAL_WAIT);
    await page.getByRole("button", { name }).click();
  };
  const on_branch = (name: string) => expect.poll(() => branch.innerText(), REAL_WAIT).toMatch(new RegExp(`^\\s*${name}\\s*$`));
  // each closes what it opened; the next typed keys must land in the draft, not on a button
  const cases: readonly (readonly [string, () => Promise<unknown>])[] = [
    ["the permission menu, Plan picked", async () => {
      await page.getByRole("button", { name: "Permission mode" }).click();
      await page.getByRole("menuitemradio", { name: "Plan" }).click();
    }],
    ["the branch menu, closed with Escape", async () => (await branch.click(), page.getByRole("menuitemradio", { name: "dev" }).waitFor(), page.keyboard.press("Escape"))],
    ["the Stash/Bring popover, Cancel", async () => (await to_branch("dev"), await popover_button("Cancel"), on_branch("main"))],
    ["the Stash/Bring popover, Escape", async () => (await to_branch("dev"), await page.getByText("Switching to dev.").waitFor(REAL_WAIT), page.keyboard.press("Escape"))],
    ["the Stash/Bring popover, Bring changes", async () => (await to_branch("dev"), await popover_button("Bring changes"), on_branch("dev"))],
    ["the Stash/Bring popover, Stash changes", async () => (await to_branch("main"), await popover_button("Stash changes"), on_branch("main"))],
    ["the branch menu, a branch picked with nothing to carry", async () => (await to_branch("dev"), on_branch("dev"))],
    ["the Models dialog, closed, then the model menu it reopens", async () => {
      await page.getByRole("button", { name: "Model" }).click();
      await page.getByRole("menuitem", { name: "Shortlist models" }).click();
      await page.getByRole("dialog", { name: "Models" }).waitFor();
      await page.keyboard.press("Escape");
      await expect.poll(() => page.getByRole("dialog", { name: "Models" }).count()).toBe(0);
      // closing it reopens the model menu, which holds the keys until it closes in turn
      await page.getByRole("menuitem", { name: "Shortlist models" }).waitFor();
      await expect.poll(() => page.evaluate(() => document.activeElement?.closest(".menu") !== null)).toBe(true);
      await page.keyboard.press("Escape");
    }],
    ["the model menu, Grok Build picked", async () => {
      await page.getByRole("button", { name: "Model" }).click();
      await page.getByRole("menuitemradio", { name: "Grok Build", exact: true }).click();
      await page.keyboard.press("Escape");
    }],
  ];
  let typed = "";
  for (const [k, [name, close]] of cases.entries()) {
    await close();
    expect(await page.locator(".menu, .popover, .dialog").count(), name).toBe(0);
    // the focus comes back a task after the menu unmounts, and Chromium runs
    // input before timers: typed at once on a busy machine, the key hits the body
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("role")), { ...REAL_WAIT, message: name }).toBe("textbox");
    const word = String.fromCharCode(97 + k);
    await page.keyboard.type(word);
    typed += word;
    await expect.poll(() => draft(page), { ...REAL_WAIT, message: name }).toBe(typed);
  }
  expect(repo!.git("stash", "list").trim().split("\n")).toHaveLength(1);
  await expect.poll(() => page.getByRole("button", { name: "Permission mode" }).innerText(), REAL_WAIT).toMatch(/Ask every time/);
  await send(page, "hello grok");
  await page.locator(".turn").getByText("Hi from Grok.").waitFor(REAL_WAIT);
  expect(sends(backend).at(-1)).toMatchObject({ harness: "grok", permissionMode: "manual" });
  const item = await backend.invoke<{ harness: string; permissionMode: string }>("session_index_item", { sessionId: sends(backend).at(-1)!.sessionId as string });
  expect([item.harness, item.permissionMode]).toEqual(["grok", "manual"]);
  expect(JSON.stringify(agent_input(backend))).toContain("hello grok");
  // Shift+Tab in the composer steps through the back end's models
  await page.getByRole("button", { name: "New Task", exact: true }).click();
  await page.getByRole("button", { name: "Model" }).click();
  await page.getByRole("menuitemradio", { name: "Claude Code", exact: true }).click();
  await page.keyboard.press("Escape");
  await expect.poll(() => page.getByRole("button", { name: "Model" }).innerText(), REAL_WAIT).toMatch(/Opus 5\.5/);
  await page.getByRole("textbox").click();
  await page.keyboard.press("Shift+Tab");
  await expect.poll(() => page.getByRole("button", { name: "Model" }).innerText(), REAL_WAIT).toMatch(/Fable 5\.1/);
});

test("Attach project asks the folder chooser for a project folder, by that title; the folder picked becomes the task's project and the keys go back to the composer", async () => {
  const shell: Record<string, unknown> = {};
  const dirs: Record<string, string> = {};
  const { page, backend } = await h.open_real({
    shell,
    before: (b) => {
      for (const name of ["alpha", "beta"]) dirs[name] = make_repo(b.home, name).dir;
    },
  });
  const project = page.getByRole("button", { name: "Project", exact: true });
  // with no project, a button; then the project menu's last item
  const cases: readonly (readonly [string, string, () => Promise<unknown>])[] = [
    ["the toolbar's Attach project", "alpha", () => page.getByRole("button", { name: "Attach project", exact: true }).click()],
    ["the project menu's Attach project…", "beta", async () => (await project.click(), page.getByRole("menuitem", { name: "Attach project…" }).click())],
  ];
  let typed = "";
  for (const [name, folder, attach] of cases) {
    shell["shell:open_dialog"] = dirs[folder];
    const asked = backend.calls.filter((c) => c.cmd === "shell:open_dialog").length;
    await attach();
    await expect.poll(() => project.innerText(), { ...REAL_WAIT, message: name }).toMatch(new RegExp(folder));
    expect(backend.calls.filter((c) => c.cmd === "shell:open_dialog").slice(asked).map((c) => c.args), name).toEqual([
      { title: "Choose a project folder", directory: true, multiple: false, defaultPath: null },
    ]);
    await page.keyboard.type(folder[0]);
    typed += folder[0];
    await expect.poll(() => draft(page), { ...REAL_WAIT, message: name }).toBe(typed);
  }
  expect((await backend.invoke<{ path: string }[]>("list_projects")).map((p) => p.path).sort()).toEqual([dirs.alpha, dirs.beta].sort());
});

test("each project's branch picker lists its repository's branches; the project selected last is chosen after a reload", async () => {
  let alpha = "";
  let beta = "";
  const { page } = await h.open_real({
    before: async (backend) => {
      const a = make_repo(backend.home, "alpha");
      a.git("branch", "feature/x");
      a.git("branch", "release");
      const b = make_repo(backend.home, "beta");
      b.git("branch", "only-here");
      alpha = a.dir;
      beta = b.dir;
      await backend.invoke("add_project", { path: beta });
      await backend.invoke("add_project", { path: alpha });
    },
  });
  const picker = async () => {
    await page.getByRole("button", { name: "Branch" }).click();
    const names = await page.getByRole("menuitemradio").allInnerTexts();
    await page.keyboard.press("Escape");
    return names.map((n) => n.trim());
  };
  const project = page.getByRole("button", { name: "Project", exact: true });
  await expect.poll(() => project.innerText(), REAL_WAIT).toMatch(/alpha/);
  await expect.poll(() => page.getByRole("button", { name: "Branch" }).innerText(), REAL_WAIT).toMatch(/main/);
  await expect.poll(picker, REAL_WAIT).toEqual(["feature/x", "main", "release"]);
  expect(await page.getByRole("alert").count()).toBe(0);
  await project.click();
  await page.getByRole("menuitemradio", { name: "beta" }).click();
  await expect.poll(picker, REAL_WAIT).toEqual(["main", "only-here"]);
  expect(await page.getByRole("alert").count()).toBe(0);
  // the back end keeps the choice: a reload starts on beta
  await page.reload();
  await expect.poll(() => project.innerText(), REAL_WAIT).toMatch(/beta/);
  await expect.poll(picker, REAL_WAIT).toEqual(["main", "only-here"]);
});

test("fx: a provider switch writes fx's setting, its models are listed again, and its shortlist is seeded once per provider", async () => {
  const { page, backend } = await h.open_real({
    env: {
      FAKE_FX_MODELS_gateway: JSON.stringify({ ids: ["openai/gpt-5.6-sol", "anthropic/claude-opus-5"] }),
      FAKE_FX_MODELS_codex: JSON.stringify({ ids: ["gpt-6-astra", "gpt-5.6-sol"] }),
    },
    files: { ".fx/settings.json": { provider: "gateway" } },
    before: with_project,
  });
  const trigger = page.getByRole("button", { name: "Model" });
  await trigger.click();
  await page.getByRole("menuitemradio", { name: /^fx/ }).click();
  await trigger.click();
  const gateway = page.getByRole("menuitemradio", { name: "Vercel AI Gateway" });
  await expect.poll(() => gateway.getAttribute("aria-checked"), REAL_WAIT).toBe("true");
  await page.getByRole("menuitemradio", { name: "Codex subscription" }).click();
  await expect.poll(() => page.getByRole("menuitemradio", { name: "Codex subscription" }).getAttribute("aria-checked"), REAL_WAIT).toBe("true");
  expect(backend.calls.filter((c) => c.cmd === "set_fx_provider").map((c) => c.args)).toEqual([{ provider: "codex" }]);
  expect(JSON.parse(readFileSync(join(backend.home, ".fx/settings.json"), "utf8"))).toMatchObject({ provider: "codex" });
  const stars = () => page.evaluate(() => JSON.parse(localStorage.getItem("qel.starredModelsByHarness") ?? "{}").fx as string[] | undefined);
  const gateway_ids = ["openai/gpt-5.6-sol", "anthropic/claude-opus-5"];
  const codex_ids = ["gpt-6-astra", "gpt-5.6-sol"];
  await expect.poll(() => stars().then((s) => (s ?? []).some((id) => codex_ids.includes(id))), REAL_WAIT).toBe(true);
  expect((await stars())!.some((id) => gateway_ids.includes(id))).toBe(true);
  // the menu lists what fx lists for the provider now chosen
  for (const id of codex_ids) await page.getByRole("menu").getByText(id, { exact: true }).first().waitFor(REAL_WAIT);
  expect(JSON.parse((await page.evaluate(() => localStorage.getItem("qel.fxStarsSeeded")))!)).toEqual(expect.arrayContaining(["gateway", "codex"]));
});

test("pi: its own configured default is chosen and shortlisted from the start, runs the task, and keeps its label after a reload", async () => {
  const { page, backend } = await h.open_real({
    env: { FAKE_PI_MODE: "turns" },
    files: { ".pi/agent/settings.json": { defaultProvider: "acme", defaultModel: "m2" } },
    before: with_project,
  });
  await pick_harness(page, "pi");
  const trigger = page.getByRole("button", { name: "Model" });
  await expect.poll(() => trigger.innerText(), REAL_WAIT).toMatch(/Model Two/);
  await trigger.click();
  const menu = page.getByRole("menu");
  await expect.poll(() => menu.getByRole("menuitem").allInnerTexts()).toEqual(expect.arrayContaining([expect.stringContaining("Model Two")]));
  expect(await menu.getByText("No models shortlisted yet").count()).toBe(0);
  expect(await menu.getByText("Model One").count()).toBe(0);
  await page.keyboard.press("Escape");
  expect(JSON.parse((await page.evaluate(() => localStorage.getItem("qel.starredModelsByHarness")))!)).toMatchObject({ pi: ["acme/m2"] });
  await send(page, "Say hello");
  await expect.poll(() => sends(backend).at(-1), REAL_WAIT).toMatchObject({ harness: "pi", model: "acme/m2" });
  await expect.poll(() => launches(backend).some((l) => l.program === "pi" && l.argv.includes("--session")), REAL_WAIT).toBe(true);
  const pi = launches(backend).find((l) => l.program === "pi" && l.argv.includes("--session"))!;
  expect([after(pi.argv, "--provider"), after(pi.argv, "--model")]).toEqual(["acme", "m2"]);
  // the same label after a reload, before and after pi is asked again
  await page.getByRole("button", { name: "New Task", exact: true }).click();
  await page.reload();
  await expect.poll(() => trigger.innerText(), REAL_WAIT).toMatch(/Model Two/);
  expect(await trigger.innerText()).not.toMatch(/acme\/m2/);
});
