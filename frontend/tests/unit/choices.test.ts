import { describe, expect, test } from "vitest";
import { allowed_modes, default_model_of, effective_effort, effective_fast, effective_permission, fast_offered, is_locked, type Model } from "../../core/choices";

const model = (id: string, efforts: Model["efforts"], defaultEffort: Model["defaultEffort"] = null, supportsFast = false): Model => ({
  id, label: id, efforts, defaultEffort, supportsFast,
});
const MODELS = [model("a", ["low", "medium", "high"], "medium"), model("b", ["low", "medium"]), model("c", []), model("f", ["high"], null, true)];

describe("effective effort", () => {
  test.each([
    ["chosen and listed", "a", { a: "low" }, "low"],
    ["chosen but not listed falls to the default", "a", { a: "max" }, "medium"],
    ["no default and no high gives the last", "b", {}, "medium"],
    ["listed model without efforts", "c", { c: "high" }, null],
    ["unknown model keeps the chosen effort", "zz", { zz: "xhigh" }, "xhigh"],
    ["unknown model without a choice", "zz", {}, null],
  ] as const)("%s", (_name, id, chosen, expected) => {
    expect(effective_effort(id, MODELS, chosen)).toBe(expected);
  });
});

describe("permission mode per agent", () => {
  test.each([
    ["grok", "plan", "manual"],
    ["codex", "plan", "bypassPermissions"],
    ["pi", "plan", "bypassPermissions"],
    ["fx", "bypassPermissions", "auto"],
    ["fx", "plan", "manual"],
    ["claude_code", "plan", "plan"],
  ] as const)("%s with %s sends %s", (harness, chosen, sent) => {
    expect(effective_permission(harness, chosen)).toBe(sent);
  });
  test("pi offers no permission picker", () => expect(allowed_modes("pi")).toEqual([]));
});

describe("fast mode", () => {
  test.each([
    ["switch off", "claude_code", "f", false, false],
    ["known model that supports it", "claude_code", "f", true, true],
    ["known model that does not", "claude_code", "a", true, false],
    ["pi never", "pi", "f", true, false],
    ["unknown model for at-creation", "fx", "zz", true, true],
    ["unknown model for in-place", "grok", "zz", true, false],
  ] as const)("%s", (_name, harness, id, on, expected) => {
    expect(effective_fast(harness, id, MODELS, on)).toBe(expected);
  });
  test("fx's fast switch is offered for a new session only", () => {
    expect(fast_offered("fx", "zz", MODELS, true)).toBe(true);
    expect(fast_offered("fx", "zz", MODELS, false)).toBe(false);
  });
});

test("a busy Codex session locks every control; Claude Code locks only effort", () => {
  expect((["model", "effort", "permissionMode", "fast"] as const).map((c) => is_locked("codex", c, true))).toEqual([true, true, true, true]);
  expect((["model", "effort", "permissionMode", "fast"] as const).map((c) => is_locked("claude_code", c, true))).toEqual([false, true, false, false]);
});

describe("default model", () => {
  const pi = [model("acme/m1", []), { ...model("acme/m2", []), agentDefault: true }];
  test.each([
    ["pi: the model its own settings run", "pi", pi, "acme/m2"],
    ["pi: none marked gives none", "pi", [model("acme/m1", [])], ""],
    ["a built-in default wins over a mark", "claude_code", [{ ...model("sonnet", []), agentDefault: true }], "opus"],
    ["fx has none", "fx", [model("gpt", [])], ""],
  ] as const)("%s", (_name, harness, list, expected) => expect(default_model_of(harness, list)).toBe(expected));
});
