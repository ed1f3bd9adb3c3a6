// Every interface preference the page keeps in local storage: its key, its
// default and the check its value passes on reading. Theme and mode are bare
// text (the pre-paint script reads them); every other value is JSON.
import { read_pref } from "../core/store";

type Check = (value: unknown) => boolean;
export type Preference = Readonly<{ key: string; fallback: unknown; check?: Check }>;

const bool: Check = (v) => typeof v === "boolean";
const num: Check = (v) => typeof v === "number" && Number.isFinite(v);
const one_of = (...values: unknown[]): Check => (v) => values.includes(v);
const list: Check = (v) => Array.isArray(v);
const record: Check = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const text_or_null: Check = (v) => v === null || (typeof v === "string" && v !== "");

export const PREFERENCES: readonly Preference[] = [
  { key: "qel.codeTheme", fallback: "auto", check: (v) => typeof v === "string" },
  { key: "qel.zoom", fallback: 1, check: (v) => num(v) && (v as number) >= 0.5 && (v as number) <= 3 },
  { key: "qel.sidebarCollapsed", fallback: false, check: bool },
  { key: "qel.sidebarWidth", fallback: 240, check: num },
  { key: "qel.panelSide", fallback: "right", check: one_of("left", "right") },
  { key: "qel.rightPanelWidth", fallback: 512, check: num },
  { key: "qel.autoHideSidebarInBrowser", fallback: true, check: bool },
  { key: "qel.autoHidePanelInBrowser", fallback: true, check: bool },
  { key: "qel.autoHideSidebarNoticed", fallback: false, check: bool },
  { key: "qel.projectFilter", fallback: null, check: text_or_null },
  { key: "qel.space", fallback: null, check: text_or_null },
  { key: "qel.spaces", fallback: [], check: list },
  { key: "qel.splitGroups", fallback: [], check: list },
  { key: "qel.splitLearned", fallback: false, check: bool },
  { key: "qel.shortcuts", fallback: {}, check: record },
  { key: "qel.updateChannel", fallback: "stable", check: one_of("stable", "beta") },
  { key: "qel.openWith", fallback: null, check: text_or_null },
  { key: "qel.openFileWith", fallback: null, check: text_or_null },
  { key: "qel.runInTerminal", fallback: null, check: text_or_null },
  { key: "qel.composerPrefs", fallback: {}, check: record },
  { key: "qel.disabledAgents", fallback: [], check: list },
  { key: "qel.starredModelsByHarness", fallback: {}, check: record },
  { key: "qel.starredModels", fallback: [], check: list },
  { key: "qel.fxStarsSeeded", fallback: [], check: list },
  { key: "qel.fxModels", fallback: {}, check: record },
  { key: "qel.fxModelPick", fallback: {}, check: record },
  { key: "qel.piModels", fallback: [], check: list },
  { key: "qel.recentCommands", fallback: [], check: list },
  { key: "qel.issueTracker", fallback: "linear", check: one_of("linear", "github") },
  { key: "qel.issueRepo", fallback: null, check: text_or_null },
  { key: "qel.browserDevices", fallback: [], check: list },
  { key: "qel.diffStyle", fallback: "split", check: one_of("split", "unified") },
  { key: "qel.filesListShown", fallback: true, check: bool },
  { key: "qel.filesListSide", fallback: "right", check: one_of("left", "right") },
  { key: "qel.filesListWidth", fallback: 288, check: num },
];
// read as bare text by the theme code, before anything else runs
export const BARE_TEXT_KEYS = ["qel.theme", "qel.mode"] as const;

const BY_KEY = new Map(PREFERENCES.map((p) => [p.key, p]));

/** A preference's value: missing, unreadable or failing its check gives the default. */
export const read_preference = <T>(key: string): T => {
  const p = BY_KEY.get(key);
  if (!p) throw new Error(`no preference ${key}`);
  const value = read_pref<unknown>(key, p.fallback);
  return (p.check && !p.check(value) ? p.fallback : value) as T;
};
