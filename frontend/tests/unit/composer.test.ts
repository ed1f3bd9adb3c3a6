import { describe, expect, test } from "vitest";
import { apply_pick, continue_list, EditorHistory, menu_trigger, rank_commands, remember_command, type SlashCommand } from "../../chat/composer-rules";

describe("menu trigger", () => {
  const cases: [string, string, number, unknown][] = [
    ["a lone slash", "/", 1, { kind: "slash", query: "", start: 0, end: 1 }],
    ["slash query", "/rev the diff", 3, { kind: "slash", query: "rev", start: 0, end: 4 }],
    ["caret past the first word", "/rev the diff", 6, null],
    ["slash not at the start", "a /rev", 6, null],
    ["file mention", "look at @src/a now", 12, { kind: "files", query: "src/a", start: 8, end: 14 }],
    ["issue after a bracket", "fix (#eng", 9, { kind: "issues", query: "eng", start: 5, end: 9 }],
    ["task tag", "ask &fix", 8, { kind: "tasks", query: "fix", start: 4, end: 8 }],
    ["plain word", "hello", 3, null],
    ["caret after a space", "@a ", 3, null],
  ];
  test.each(cases)("%s", (_n, text, caret, expected) => {
    expect(menu_trigger(text, caret)).toEqual(expected);
  });
});

describe("picking a row", () => {
  test.each([
    ["slash with more text", "/re the diff", 2, "/review", { text: "/review the diff", caret: 8 }],
    ["slash alone", "/re", 3, "/review", { text: "/review ", caret: 8 }],
    ["file", "see @ma now", 7, "@src/main.ts", { text: "see @src/main.ts  now", caret: 17 }],
    ["task", "&fi", 3, "&Fix login (0190a0b0-1111-4222-8333-444455556666)", { text: "&Fix login (0190a0b0-1111-4222-8333-444455556666) ", caret: 50 }],
  ])("%s", (_n, text, caret, replacement, expected) => {
    expect(apply_pick(text, menu_trigger(text, caret)!, replacement)).toEqual(expected);
  });
});

describe("slash command ranking", () => {
  const cmd = (name: string, description = "", aliases: string[] = []): SlashCommand => ({ name, description, argumentHint: null, aliases });
  const commands = [cmd("compact", "Compact the context"), cmd("review", "Review changes", ["rv"]), cmd("preview", "Show it"), cmd("tools:revise", "Plugin"), cmd("deploy", "Ship (project)"), cmd("help", "How to review")];
  const names = (groups: ReturnType<typeof rank_commands>) => groups.map((g) => [g.heading, g.commands.map((c) => c.name)]);
  test("a lone slash shows recently used first, then own commands, then the others", () => {
    expect(names(rank_commands(commands, "", ["help", "gone", "review"]))).toEqual([
      ["Recently used", ["help", "review"]],
      [null, ["compact", "preview"]],
      [null, ["tools:revise", "deploy"]],
    ]);
  });
  test("name start, alias, part after the colon, name, description", () => {
    expect(names(rank_commands(commands, "rev", []))).toEqual([[null, ["review", "tools:revise", "preview", "help"]]]);
    expect(names(rank_commands(commands, "RV", []))).toEqual([[null, ["review"]]]);
    expect(rank_commands(commands, "zzz", [])).toEqual([]);
  });
  test("recent commands: newest first, no repeats, at most 20", () => {
    const many = Array.from({ length: 20 }, (_, k) => `c${k}`);
    expect(remember_command(["a", "b", "c"], "b")).toEqual(["b", "a", "c"]);
    expect(remember_command(many, "new")).toHaveLength(20);
  });
});

describe("list continuation", () => {
  const at_end_of = (text: string, line: string) => text.indexOf(line) + line.length;
  test.each([
    ["bullet", "- one", "- one", { text: "- one\n- ", caret: 8 }],
    ["indented star", "  * a", "  * a", { text: "  * a\n  * ", caret: 10 }],
    ["numbered renumbers below", "1. a\n2. b\n3. c\n4. d", "3. c", { text: "1. a\n2. b\n3. c\n4. \n5. d", caret: 18 }],
    ["empty item ends the list", "1. a\n2. \n3. b", "2. ", { text: "1. a\n\n2. b", caret: 5 }],
    ["paren numbers", "1) a", "1) a", { text: "1) a\n2) ", caret: 8 }],
    ["not a list", "hello", "hello", null],
  ])("%s", (_n, text, line, expected) => {
    expect(continue_list(text, at_end_of(text, line))).toEqual(expected);
  });
  test("the caret must be at the end of the item", () => {
    expect(continue_list("- one two", 4)).toBeNull();
  });
  test("a new empty item taken back with a second Shift+Enter", () => {
    const first = continue_list("1. a\n2. b", 4)!;
    expect(first.text).toBe("1. a\n2. \n3. b");
    expect(continue_list(first.text, first.caret)).toEqual({ text: "1. a\n\n2. b", caret: 5 });
  });
});

describe("editor history", () => {
  test("typed characters share one state, a space starts a new one", () => {
    const h = new EditorHistory();
    for (const t of ["h", "hi", "hi ", "hi y", "hi yo"]) h.record(t, t.length);
    expect(h.undo()?.text).toBe("hi ");
    expect(h.undo()?.text).toBe("hi");
    expect(h.undo()?.text).toBe("");
    expect(h.undo()).toBeNull();
    expect(h.redo()?.text).toBe("hi");
  });
  test("backward deletes share one state; a new edit drops the redo states", () => {
    const h = new EditorHistory("abc", 3);
    h.record("ab", 2);
    h.record("a", 1);
    expect(h.undo()?.text).toBe("abc");
    h.record("abcX", 4);
    expect(h.redo()).toBeNull();
  });
  test("at most 200 states", () => {
    const h = new EditorHistory();
    for (let k = 0; k < 300; k++) h.record(`w ${k} `, 0);
    let n = 0;
    while (h.undo()) n++;
    expect(n).toBe(199);
  });
});
