import { describe, expect, test } from "vitest";
import { chord_from_press, chord_matches, conflict_of, effective_chord, hint_parts, is_reserved, load_bindings, SHORTCUTS, type KeyPress } from "../../app/shortcuts";

const press = (key: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  key, code: "", metaKey: false, ctrlKey: false, shiftKey: false, altKey: false, ...mods,
});

describe("matching", () => {
  test.each([
    ["Option changes the digit, matched by code", "pane.1", press("¡", { code: "Digit1", metaKey: true, altKey: true }), {}, true],
    ["Control stands for Command", "session.new", press("n", { ctrlKey: true }), {}, true],
    ["Control does not dictate on macOS", "dictate", press("d", { ctrlKey: true }), { platformOnly: true, mac: true }, false],
    ["Control dictates elsewhere", "dictate", press("d", { ctrlKey: true }), { platformOnly: true, mac: false }, true],
    ["Command with Control is no Command chord: no reload", "panel.refresh", press("r", { code: "KeyR", metaKey: true, ctrlKey: true }), {}, false],
    ["nor on a platform-only chord", "dictate", press("d", { metaKey: true, ctrlKey: true }), { platformOnly: true, mac: false }, false],
    ["Shift+Tab steps the model", "model.next", press("Tab", { shiftKey: true }), {}, true],
    ["Command+Shift+Tab does nothing", "model.next", press("Tab", { shiftKey: true, metaKey: true }), {}, false],
    ["Shift must match", "session.new", press("N", { metaKey: true, shiftKey: true }), {}, false],
  ] as const)("%s", (_name, id, e, options, expected) => {
    expect(chord_matches(effective_chord({}, id)!, e, options)).toBe(expected);
  });
});

describe("stored bindings", () => {
  test("null and unknown ids load as not set and nothing else", () => {
    expect(load_bindings({ "pane.3": null, "no.such": { key: "x", meta: true } }).bindings).toEqual({ "pane.3": null });
  });
  test("a malformed entry is dropped, a well-formed one survives", () => {
    expect(load_bindings({ search: { key: "" }, "tab.close": { key: "k", meta: true, code: 3 } }).bindings).toEqual({
      "tab.close": { key: "k", meta: true, shift: false, alt: false },
    });
  });
  test("view.chat on Option+Command+1 moves pane.1 to Command+1, or unbinds it when that is taken too", () => {
    const moved = load_bindings({ "view.chat": { key: "1", meta: true, alt: true, code: "Digit1" } });
    expect(moved.migrated).toBe(true);
    expect(moved.bindings["pane.1"]).toMatchObject({ key: "1", meta: true, alt: false });
    const taken = load_bindings({ "view.chat": { key: "1", meta: true, alt: true }, "search": { key: "1", meta: true } });
    expect(taken.bindings["pane.1"]).toBeNull();
  });
  test("Command+C is reserved; Command+B is taken by Toggle sidebar", () => {
    expect(is_reserved({ key: "c", meta: true, shift: false, alt: false })).toBe(true);
    expect(conflict_of({}, { key: "b", meta: true, shift: false, alt: false }, "search")).toBe("sidebar.toggle");
  });
});

test.each([
  ["a lone modifier records nothing", press("Shift", { shiftKey: true }), null],
  ["a letter without Command records nothing", press("k"), null],
  ["Option+letter records the physical key", press("å", { altKey: true, metaKey: true, code: "KeyA" }), { key: "a", meta: true, shift: false, alt: true, code: "KeyA" }],
])("recording: %s", (_name, e, chord) => expect(chord_from_press(e)).toEqual(chord));

test("hints merge chords with equal modifiers", () => {
  expect(hint_parts({}, ["session.prev", "session.next"], false)).toEqual([["Ctrl", "Shift", "↑↓"]]);
});

test("off the Mac no default sits on a chord Linux desktops keep (Ctrl+Alt with T or an arrow); those shortcuts take Alt+Shift, still unique", () => {
  const desktop = ["t", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight"];
  const chords = SHORTCUTS.map((s) => effective_chord({}, s.id)!);
  expect(chords.filter((ch) => ch.meta && ch.alt && !ch.shift && desktop.includes(ch.key))).toEqual([]);
  for (const id of ["theme.next", "group.prev", "group.next", "filter.prev", "filter.next"]) {
    expect(effective_chord({}, id)).toMatchObject({ meta: false, alt: true, shift: true });
    expect(conflict_of({}, effective_chord({}, id)!, id)).toBeNull();
  }
  expect(chord_matches(effective_chord({}, "theme.next")!, { key: "T", code: "KeyT", metaKey: false, ctrlKey: false, altKey: true, shiftKey: true } as KeyPress)).toBe(true);
});
