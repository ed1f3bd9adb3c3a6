import { afterAll, beforeAll, expect, test } from "vitest";
import { start, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await start();
});
afterAll(async () => h.close());

const root_state = (page: import("playwright-core").Page) =>
  page.evaluate(() => ({
    theme: document.documentElement.dataset.theme,
    mode: document.documentElement.dataset.mode,
    dark: document.documentElement.classList.contains("dark"),
  }));

test("a dark-only theme paints dark over a stored light mode; cycling reaches a light theme", async () => {
  const page = await h.open({}, { storage: { "qel.theme": "cobalt2", "qel.mode": "light" } });
  await page.getByRole("textbox").waitFor();
  expect(await root_state(page)).toEqual({ theme: "cobalt2", mode: "dark", dark: true });
  await page.keyboard.press("Alt+Shift+t");
  expect(await root_state(page)).toEqual({ theme: "one-dark-pro", mode: "dark", dark: true });
  await page.keyboard.press("Alt+Shift+t");
  expect(await root_state(page)).toEqual({ theme: "gruvbox", mode: "light", dark: false });
  expect(await page.evaluate(() => [localStorage.getItem("qel.theme"), localStorage.getItem("qel.mode")])).toEqual(["gruvbox", "light"]);
});

test("an unknown stored theme becomes default once the page runs; system mode follows the system", async () => {
  const page = await h.open({}, { storage: { "qel.theme": "nope", "qel.mode": "system" } });
  await page.emulateMedia({ colorScheme: "dark" });
  await page.reload();
  await page.getByRole("textbox").waitFor();
  expect(await root_state(page)).toEqual({ theme: "default", mode: "dark", dark: true });
  expect(await page.evaluate(() => localStorage.getItem("qel.theme"))).toBe("default");
  await page.emulateMedia({ colorScheme: "light" });
  await expect.poll(() => root_state(page)).toEqual({ theme: "default", mode: "light", dark: false });
});

test("each theme swatch shows its own colours in the mode it would take; the active one is marked", async () => {
  const page = await h.open({}, { storage: { "qel.theme": "gruvbox", "qel.mode": "light" } });
  await page.getByRole("textbox").waitFor();
  await page.keyboard.press("Control+Comma");
  const swatches = page.getByRole("radiogroup", { name: "Theme" }).getByRole("radio");
  await swatches.first().waitFor();
  const seen = await swatches.evaluateAll((els) =>
    els.map((e) => ({ mode: e.getAttribute("data-mode"), card: getComputedStyle(e).getPropertyValue("--surface-card").trim(), checked: e.getAttribute("aria-checked") })),
  );
  // default, catppuccin, cobalt2, one-dark-pro, gruvbox
  expect(seen.map((s) => s.mode)).toEqual(["light", "light", "dark", "dark", "light"]);
  expect(seen.map((s) => s.card).slice(2)).toEqual(["#1f4662", "#323842", "#f9f5d7"]);
  expect(seen.map((s) => s.checked)).toEqual(["false", "false", "false", "false", "true"]);
  expect(await swatches.nth(4).evaluate((e) => getComputedStyle(e).outlineStyle)).toBe("solid");
  // drawn as the page's own controls: its font, a flat border, no toolkit bevel; the active one checked as well as ringed
  const look = await swatches.evaluateAll((els) =>
    els.map((e) => {
      const st = getComputedStyle(e);
      return { font: st.fontFamily === getComputedStyle(document.body).fontFamily, border: st.borderTopStyle, appearance: st.appearance, mark: getComputedStyle(e, "::before").content };
    }),
  );
  expect(look.map((l) => [l.font, l.border, l.appearance])).toEqual(Array(5).fill([true, "solid", "none"]));
  expect(look.map((l) => l.mark)).toEqual(["none", "none", "none", "none", '"✓ "']);
});

test("in the light default theme a mention in the blue user bubble stands out from it (contrast 3:1 or more)", async () => {
  const event = {
    id: "u1", sessionId: "s1", harness: "claude_code", seq: 0, ts: "2025-01-01T00:00:00.000Z", turnId: null, subagent: null,
    payload: { type: "user_message", text: "look at @math.ts and /run it", images: [], issues: [], baseline: null, queued: false, from: null, cwd: null },
  };
  const page = await h.open({ sessions: [{ item: { sessionId: "s1", title: "Mentions" }, events: [event as never] }] }, { storage: { "qel.theme": "default", "qel.mode": "light" } });
  await page.getByRole("button", { name: "Mentions", exact: true }).click();
  const mention = page.locator(".user-bubble .bubble").getByText("math.ts").first();
  await mention.waitFor();
  const ratio = await mention.evaluate((el) => {
    // colours of any syntax to sRGB through a canvas pixel
    const rgb = (colour: string) => {
      const c = document.createElement("canvas").getContext("2d")!;
      c.fillStyle = colour;
      c.fillRect(0, 0, 1, 1);
      return [...c.getImageData(0, 0, 1, 1).data.slice(0, 3)];
    };
    const luminance = (colour: string) => {
      const [r, g, b] = rgb(colour).map((v) => (v / 255 <= 0.03928 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4));
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const bubble = el.closest(".bubble")!;
    const [a, b] = [luminance(getComputedStyle(el).color), luminance(getComputedStyle(bubble).backgroundColor)].sort((x, y) => y - x);
    return (a + 0.05) / (b + 0.05);
  });
  expect(ratio).toBeGreaterThanOrEqual(3);
});

test("the activity glyph draws each of its five states its own way, and holds still when reduced motion is asked for", async () => {
  const page = await h.open();
  await page.getByRole("textbox").waitFor();
  const drawn = () =>
    page.evaluate(() =>
      ["listening", "composing", "weaving", "shaping", "searching"].map((state) => {
        const glyph = document.createElement("span");
        glyph.className = "glyph";
        glyph.dataset.state = state;
        document.body.appendChild(glyph);
        const st = getComputedStyle(glyph);
        const look = [st.animationName, st.backgroundColor, st.borderTopStyle, getComputedStyle(glyph, "::before").content].join(" ");
        glyph.remove();
        return look;
      }),
    );
  const moving = await drawn();
  expect(new Set(moving).size).toBe(5);
  expect(moving.every((look) => !look.startsWith("none "))).toBe(true);
  await page.emulateMedia({ reducedMotion: "reduce" });
  expect((await drawn()).every((look) => look.startsWith("none "))).toBe(true);
});

test("in light themes web links in an answer, in Settings and on the Issues connect page take the theme's link colour", async () => {
  const model = { id: "small", name: "Small", description: "Fast enough.", repo: "acme/whisper-small", sizeBytes: 466_000_000, languages: "99 languages", speed: 80, accuracy: 60 };
  const answer: import("../../core/events").AgentEvent = { id: "a-0", sessionId: "s-link", harness: "claude_code", seq: 0, ts: "2025-01-01T00:00:00.000Z", turnId: null, subagent: null, payload: { type: "assistant_text", block: null, text: "See [the guide](https://example.com/guide) for more." } };
  for (const [theme, mode] of [["default", "light"], ["gruvbox", "light"], ["default", "dark"]] as const) {
    const page = await h.open(
      {
        sessions: [{ item: { sessionId: "s-link", title: "Links" }, events: [answer] }],
        answers: { transcription_status: { models: [model], installed: [], selectedModel: null, recommended: "small", devices: [], selectedDevice: null, muteWhileRecording: true, ready: false } },
      },
      { storage: { "qel.theme": theme, "qel.mode": mode } },
    );
    const token = () =>
      page.evaluate(() => {
        const probe = document.createElement("span");
        probe.style.color = "var(--accent-mention)";
        document.body.append(probe);
        const c = getComputedStyle(probe).color;
        probe.remove();
        return c;
      });
    const colour = (name: string) => page.getByRole("link", { name }).evaluate((a) => getComputedStyle(a).color);
    await page.getByRole("button", { name: "Links" }).click();
    const want = await token();
    expect(want).not.toBe("rgb(0, 0, 238)");
    expect([theme, mode, await colour("the guide")]).toEqual([theme, mode, want]);
    await page.keyboard.press("Control+Comma");
    await page.getByRole("tablist", { name: "Settings" }).getByRole("tab", { name: "Transcription" }).click();
    expect([theme, mode, await colour("99 languages")]).toEqual([theme, mode, want]);
    await page.keyboard.press("Escape");
    await page.locator(".issues-button").first().click();
    const connect = page.locator(".connect-screen a").first();
    await connect.waitFor();
    expect([theme, mode, await connect.evaluate((a) => getComputedStyle(a).color)]).toEqual([theme, mode, want]);
    await page.close();
  }
}, 60_000);
