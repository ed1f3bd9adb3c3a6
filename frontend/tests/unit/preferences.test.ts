// The preference table: with empty storage every key gives its default, and a
// stored value of the wrong kind gives the default too.
import { beforeEach, expect, test } from "vitest";
import { BARE_TEXT_KEYS, PREFERENCES, read_preference } from "../../shell/preferences";

const storage = new Map<string, string>();
beforeEach(() => {
  storage.clear();
  (globalThis as unknown as { localStorage: unknown }).localStorage = {
    getItem: (k: string) => storage.get(k) ?? null,
    setItem: (k: string, v: string) => void storage.set(k, v),
  };
});

test("thirty-seven keys, each once, all under qel.", () => {
  const keys = [...PREFERENCES.map((p) => p.key), ...BARE_TEXT_KEYS];
  expect(keys).toHaveLength(37);
  expect(new Set(keys).size).toBe(37);
  expect(keys.every((k) => k.startsWith("qel."))).toBe(true);
});

test("empty storage gives every default: sidebar shown at 240 px, panel on the right, stable channel, no spaces, no groups", () => {
  expect(PREFERENCES.map((p) => [p.key, read_preference(p.key)])).toEqual(PREFERENCES.map((p) => [p.key, p.fallback]));
  expect([read_preference("qel.sidebarCollapsed"), read_preference("qel.sidebarWidth"), read_preference("qel.panelSide"), read_preference("qel.updateChannel")]).toEqual([false, 240, "right", "stable"]);
});

test("stored values: the right kind is taken, the wrong kind or unreadable text gives the default", () => {
  const cases: [string, string, unknown][] = [
    ["qel.zoom", "1.25", 1.25],
    ["qel.zoom", '"1.25"', 1],
    ["qel.zoom", "7", 1],
    ["qel.issueTracker", '"github"', "github"],
    ["qel.issueTracker", '"jira"', "linear"],
    ["qel.issueRepo", '""', null],
    ["qel.panelSide", '"left"', "left"],
    ["qel.spaces", "{not json", []],
    ["qel.sidebarCollapsed", "true", true],
  ];
  expect(
    cases.map(([key, text]) => {
      storage.set(key, text);
      return [key, text, read_preference(key)];
    }),
  ).toEqual(cases);
});
