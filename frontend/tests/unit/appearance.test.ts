import { existsSync } from "node:fs";
import { beforeAll, describe, expect, test } from "vitest";
import { avatar_data_url, avatar_svg, layout_of, palette_of, seed_of } from "../../core/avatar";
import { code_pair, next_theme, resolve_mode, valid_code_theme, valid_mode, valid_theme } from "../../core/theme";

describe("themes", () => {
  test.each([
    ["cobalt2", "light", false, "dark"],
    ["gruvbox", "light", true, "light"],
    ["default", "system", true, "dark"],
    ["default", "system", false, "light"],
    ["one-dark-pro", "system", false, "dark"],
    ["catppuccin", "dark", false, "dark"],
  ] as const)("%s in %s mode (system dark %s) paints %s", (theme, mode, system, resolved) => {
    expect(resolve_mode(theme, mode, system)).toBe(resolved);
  });
  test("unknown stored values read as the defaults", () => {
    expect([valid_theme("nope"), valid_mode("dim"), valid_code_theme("zzz")]).toEqual(["default", "light", "auto"]);
  });
  test("code theme auto follows the app theme; unknown ids give pierre", () => {
    expect(code_pair("auto", "cobalt2")).toEqual({ light: "night-owl-light", dark: "night-owl" });
    expect(code_pair("auto", "one-dark-pro")).toEqual({ light: "one-light", dark: "one-dark-pro" });
    expect(code_pair("auto", "default")).toEqual({ light: "pierre-light", dark: "pierre-dark" });
    expect(code_pair("nord", "gruvbox")).toEqual({ light: "min-light", dark: "nord" });
    expect(code_pair("gone", "default")).toEqual({ light: "pierre-light", dark: "pierre-dark" });
  });
  test("cycling wraps from gruvbox to default", () => {
    expect(next_theme("gruvbox")).toBe("default");
    expect(next_theme("default")).toBe("catppuccin");
  });
});

describe("session avatar", () => {
  const id = "0190a0b0-1111-4222-8333-444455556666";
  test("the same id gives the same drawing; case and spaces do not matter", () => {
    expect(avatar_svg(id)).toBe(avatar_svg(id));
    expect(avatar_svg(`  ${id.toUpperCase()} `)).toBe(avatar_svg(id));
    expect(seed_of("a")).not.toBe(seed_of("b"));
    expect(avatar_svg(id)).toMatch(/^<svg xmlns="http:\/\/www.w3.org\/2000\/svg" viewBox="0 0 100 100"><g fill="#[0-9a-f]{6}">/);
  });
  test("fixed traits: 1 acts as the last row, negatives as 0", () => {
    expect(layout_of(id, { traits: { shape: 1 } }).shape).toBe("triangle");
    expect(layout_of(id, { traits: { shape: -3 } }).shape).toBe("round");
    expect(layout_of(id, { traits: { shape: 0.5 } }).shape).toBe("boxy");
  });
  test("dark tones get light eyes, light tones dark eyes, always with contrast", () => {
    const dark = palette_of(id, { tone: 0.99 });
    const light = palette_of(id, { tone: 0.1 });
    const lum = (hex: string) => parseInt(hex.slice(1, 3), 16) + parseInt(hex.slice(3, 5), 16) + parseInt(hex.slice(5, 7), 16);
    expect(lum(dark.eye)).toBeGreaterThan(lum(dark.head));
    expect(lum(light.eye)).toBeLessThan(lum(light.head));
    for (let k = 0; k < 60; k++) expect(palette_of(`session-${k}`).eyeContrast).toBeGreaterThanOrEqual(4.5);
  });
  test("every shape draws a closed outline; the data address is escaped", () => {
    for (const shape of [0.1, 0.3, 0.5, 0.65, 0.75, 0.83, 0.9, 0.93, 0.97, 0.99]) {
      const svg = avatar_svg(id, { traits: { shape }, title: "A & <B>", background: "circle", size: 20 });
      expect(svg).toContain("<title>A &amp; &lt;B&gt;</title>");
      expect(svg).not.toMatch(/NaN|-0[ ,"]/);
    }
    const url = avatar_data_url(id, { title: "x" });
    expect(url.startsWith("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg'")).toBe(true);
    expect(url).not.toMatch(/[<>#"]/);
  });
});

describe("file icons", () => {
  // The icon table is a large module: its first import alone took over the
  // default 5 s on a loaded machine, so it loads once, outside the cases.
  let file_icon_name: (path: string) => string;
  beforeAll(async () => {
    ({ file_icon_name } = await import("../../chat/file-icons"));
  }, 120_000);
  test.each([
    ["src/main.ts", "typescript"],
    ["a/b/View.tsx", "react_ts"],
    ["types.d.ts", "typescript-def"],
    ["x.test.ts", "test-ts"],
    ["package.json", "nodejs"],
    ["Makefile", "makefile"],
    ["notes.unknownext", "file"],
    // the file-name table, as the name stands, then lower-cased
    ["README", "readme"],
    ["Dockerfile", "docker"],
    ["src/.gitignore", "git"],
    // extensions after the first ".", then the last, case-sensitive
    ["foo.spec.ts", "test-ts"],
    ["a.b.rs", "rust"],
    ["App.TSX", "file"],
    ["notes.MD", "file"],
    ["page.x.html", "html"],
    // names an object's prototype holds
    ["constructor", "file"],
    ["__proto__", "file"],
    ["", "file"],
  ])("%s → %s", (path, icon) => {
    expect(file_icon_name(path)).toBe(icon);
  });

  test("every icon a table names is served under /file-icons/", async () => {
    const { icon_files } = await import("../../scripts/file-icons");
    const { file_icon_url } = await import("../../chat/file-icons");
    const { fileExtensions, fileNames } = await import("material-icon-theme/dist/material-icons.json");
    const files = icon_files();
    const named = new Set([...Object.values(fileExtensions as Record<string, string>), ...Object.values(fileNames as Record<string, string>)]);
    expect(named.size).toBeGreaterThan(400);
    for (const icon of [...named, "file", "folder"]) expect(existsSync(files.get(icon) ?? ""), icon).toBe(true);
    expect(file_icon_url("src/main.rs")).toBe("/file-icons/rust.svg");
    expect(file_icon_url("src", true)).toBe("/file-icons/folder.svg");
  });
});
