import { describe, expect, test } from "vitest";
import { diff_counts, group_verb, is_benign_failure, mcp_name, permission_description, permission_target, pluralize, streaming_call, tool_target } from "../../chat/tools";
import type { ToolCallStarted } from "../../core/events";

const call = (name: string, toolType: ToolCallStarted["toolType"], input: unknown): ToolCallStarted => ({
  type: "tool_call_started", callId: "c", name, toolType, input, rawInput: null, title: null,
});

describe("tool words", () => {
  test.each([
    ["codex shell shows its command", call("shell", "shell", { command: "npm test" }), "npm test"],
    ["read path shortened to two components", call("Read", "file_read", { file_path: "/home/me/src/a.ts" }), "src/a.ts"],
    ["pattern wins", call("Grep", "search", { pattern: "TODO", path: "/x/y/z" }), "TODO"],
    ["skill name", call("Skill", "other", { skill: "pdf" }), "pdf"],
  ])("%s", (_name, c, target) => expect(tool_target(c)).toBe(target));

  test("group verbs and nouns", () => {
    expect([group_verb("shell", "past"), pluralize("command", 3), pluralize("directory", 2), pluralize("file", 1)]).toEqual(["Ran", "commands", "directories", "file"]);
  });

  test("MCP names become readable", () => {
    expect(mcp_name("mcp__github__create_issue", null)).toMatchObject({ server: "Github", method: "Create Issue" });
    // a server part may hold "_" itself: the name splits at the "__" before the method
    expect(mcp_name("my_server__create_issue", null)).toMatchObject({ server: "My Server", method: "Create Issue", tooltip: "my_server · create_issue" });
    expect(mcp_name("_odd__x", null)).toBeNull();
  });

  test.each([
    ["edit with both sides", { file_path: "/a", old_string: "a\nb\n", new_string: "a\nc\nd\n" }, { added: 2, removed: 1 }],
    ["edit with both sides empty", { file_path: "/a", old_string: "", new_string: "" }, { added: 0, removed: 0 }],
    ["new file", { file_path: "/a", content: "1\n2\n3\n" }, { added: 3, removed: 0 }],
  ])("diff counts: %s", (_name, input, counts) => {
    expect(diff_counts(call("Edit", "file_edit", input), [])).toEqual(counts);
  });

  test("benign failures", () => {
    expect(["zsh: command not found: foo", "Blocked: outside", "boom"].map(is_benign_failure)).toEqual([true, true, false]);
  });
});

describe("streaming row", () => {
  test("a Write streams a growing line count and a complete path", () => {
    const lines = Array.from({ length: 10 }, (_, k) => `line ${k}`);
    const counts = lines.map((_, k) => streaming_call("Write", `{"file_path":"/r/src/new.ts","content":${JSON.stringify(lines.slice(0, k + 1).join("\n") + "\n").slice(0, -1)}`).added);
    expect(counts).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
    expect(streaming_call("Write", `{"file_path":"/r/src/new.ts","content":"x`)).toMatchObject({ verb: "Writing", target: "src/new.ts" });
  });
  test("without a complete target the verb takes an article and the noun", () => {
    expect(streaming_call("Bash", `{"command":"np`).verb).toBe("Running a command");
    expect(streaming_call("ls", `{`).verb).toBe("Listing a directory");
  });
});

test.each([
  ["Claude Code's Bash shows its command, not its description", { command: "touch f && echo x", description: "Run a command" }, "touch f && echo x"],
  ["Codex's command keeps its leading slash", { command: "/bin/bash -lc 'rm -rf build'", cwd: "/home/dev/project", path: null }, "/bin/bash -lc 'rm -rf build'"],
  ["a file path is shortened", { file_path: "/home/dev/project/src/a.ts", content: "x" }, "src/a.ts"],
  ["a search shows its pattern", { pattern: "TODO", description: "Find todos" }, "TODO"],
  ["nothing to show", { description: "Run a command" }, null],
])("permission card argument: %s", (_, input, target) => {
  expect(permission_target(input)).toBe(target);
});

const asked = (description: string | null, title: string | null) => ({ description, title, displayName: "Shell", toolName: "shell" });
test.each([
  ["Codex's command is shown once", asked(null, "/bin/bash -lc 'touch a'"), "/bin/bash -lc 'touch a'", "Shell"],
  ["a reason stays", asked("needs the network", "/bin/bash -lc 'curl x'"), "/bin/bash -lc 'curl x'", "needs the network"],
  ["a title that says more stays", asked(null, "Edit a.ts"), "src/a.ts", "Edit a.ts"],
  ["no argument shown", asked(null, "/bin/bash -lc 'touch a'"), null, "/bin/bash -lc 'touch a'"],
])("permission card description: %s", (_, p, shown, description) => {
  expect(permission_description(p, shown)).toBe(description);
});
