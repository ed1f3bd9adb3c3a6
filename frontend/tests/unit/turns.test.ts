import { describe, expect, test } from "vitest";
import { build_view, fold_turn, is_shown, NO_RESULT_TEXT, open_view, reset_clause } from "../../chat/turns";
import { call, completed, done, ev, text, user } from "./events";

const idle = { busy: false, liveTaskIds: new Set<string>() };

describe("turn building", () => {
  test("a queued prompt stays inside its turn and splits the fold into two segments", () => {
    const events = [
      ev(user("first")),
      ev(call("a", "Bash", { command: "ls" }, "shell")),
      ev(done("a")),
      ev(user("later", true)),
      ev(text("working")),
      ev(call("b", "Bash", { command: "pwd" }, "shell")),
      ev(done("b")),
      ev(text("all done")),
      ev(completed("success", "all done")),
    ];
    const view = build_view(events, idle);
    expect(view.turns).toHaveLength(1);
    const segments = fold_turn(view.turns[0])!;
    expect(segments.map((s) => [s.summary, s.queued !== null])).toEqual([
      ["1 tool call", true],
      ["1 tool call · 1 message", false],
    ]);
    expect(view.turns[0].finalText).toBe("all done");
  });

  test("a failed turn shows its text once; an aborted one is no failure", () => {
    const failed = build_view([ev(user("go")), ev(text("boom")), ev(completed("error", "boom"))], idle).turns[0];
    expect(failed.failed).toBe(true);
    expect(failed.work).toHaveLength(0);
    expect(failed.finalText).toBeNull();
    const aborted = build_view([ev(user("go")), ev(text("partial")), ev(completed("error", "x", "aborted_by_user"))], idle).turns[0];
    expect(aborted.failed).toBe(false);
  });

  test("a call still open when the session ends gets the no-result text", () => {
    const view = build_view([ev(user("go")), ev(call("c1", "Read", { file_path: "/a/b.ts" }, "file_read"))], idle);
    expect(view.results.get("c1")?.text).toBe(NO_RESULT_TEXT);
    const busy = build_view([ev(user("go")), ev(call("c1", "Read", { file_path: "/a/b.ts" }, "file_read"))], { ...idle, busy: true });
    expect(busy.results.has("c1")).toBe(false);
  });

  test("events before the first prompt make a prompt-less turn", () => {
    const first = ev(text("hello"));
    const view = build_view([first, ev(user("go"))], idle);
    expect(view.turns.map((t) => t.key)).toEqual([`head-${first.id}`, view.turns[1].prompt!.id]);
  });
});

describe("grouping", () => {
  test.each([
    ["different files", ["/r/a.ts", "/r/b.ts", "/r/c.ts"], 3, null],
    ["one file", ["/r/a.ts", "/r/a.ts", "/r/a.ts"], 1, "r/a.ts"],
  ])("three reads of %s", (_name, paths, targets, target) => {
    const events = [ev(user("go")), ...paths.flatMap((p, k) => [ev(call(`r${k}`, "Read", { file_path: p }, "file_read")), ev(done(`r${k}`))])];
    const work = build_view(events, idle).turns[0].work.filter(is_shown);
    expect(work).toHaveLength(1);
    expect(work[0]).toMatchObject({ kind: "group", name: "Read", targets, target });
  });

  test("a shown row of another kind ends the group; a call with images is not grouped", () => {
    const events = [
      ev(user("go")),
      ev(call("a", "Read", { file_path: "/x/a" }, "file_read")),
      ev(text("hm")),
      ev(call("b", "Read", { file_path: "/x/b" }, "file_read")),
      ev(call("c", "Read", { file_path: "/x/c" }, "file_read")),
      ev(done("c", "", { images: [{ path: "/i.png", url: null, mimeType: "image/png" }] })),
    ];
    const work = build_view(events, { busy: true, liveTaskIds: new Set() }).turns[0].work.filter(is_shown);
    expect(work.map((i) => i.kind)).toEqual(["event", "event", "event", "event"]);
  });
});

describe("a view built from the previous one", () => {
  // older turns paged in at the front, a result arriving for the middle turn's
  // call, a new row in the last turn: only the turns those touch are rebuilt
  test("keeps unchanged turns and rebuilds changed ones as a fresh build would", () => {
    const older = [ev(user("old")), ev(text("old answer")), ev(completed("success", "old answer"))];
    const a = [ev(user("a")), ev(call("ra", "Read", { file_path: "/r/a.ts" }, "file_read")), ev(done("ra")), ev(completed())];
    const b = [ev(user("b")), ev(call("rb", "Read", { file_path: "/r/b.ts" }, "file_read"))];
    const c = [ev(user("c")), ev(text("thinking"))];
    const later_result = ev(done("rb"));
    const later_text = ev(text("more"));
    const options = { busy: true, liveTaskIds: new Set<string>() };
    const first = open_view([...a, ...b, ...c], options);
    const before = first.slots.map((_, k) => first.turn(k));
    const next_events = [...older, ...a, ...b, later_result, ...c, later_text].sort((x, y) => x.seq - y.seq);
    const next = open_view(next_events, options, first);
    const after = next.slots.map((_, k) => next.turn(k));
    expect(after.map((t) => t.key)).toEqual([older[0].id, a[0].id, b[0].id, c[0].id]);
    expect([after[1] === before[0], after[2] === before[1], after[3] === before[2]]).toEqual([true, false, false]);
    expect(after).toEqual(build_view(next_events, options).turns);
  });
});

test("a usage limit's reset reads today's time, then tomorrow, then a date", () => {
  const now = new Date(2026, 11, 16, 13, 0);
  const at = (h: number) => new Date(now.getTime() + h * 3600_000);
  const time = (d: Date) => d.toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" });
  const cases: [Date, string][] = [
    [at(2), ` Resets ${time(at(2))}.`],
    [at(12), ` Resets ${time(at(12))} tomorrow.`],
    [at(36), ` Resets ${time(at(36))} on ${at(36).toLocaleDateString(undefined, { month: "short", day: "numeric" })}.`],
  ];
  for (const [when, text] of cases) expect(reset_clause(when.toISOString(), now)).toBe(text);
  expect(reset_clause("not a date", now)).toBe("");
  expect(reset_clause(null, now)).toBe("");
});

test("a call cut short by Stop shows as interrupted, not in the agent's words to itself", () => {
  const note = "The user doesn't want to proceed with this tool use. The tool use was rejected (eg. if it was a file edit, the new_string was NOT written to the file). STOP what you are doing and wait for the user to tell you how to proceed.";
  const view = build_view(
    [ev(user("go")), ev(call("a", "Bash", { command: "touch f" }, "shell")), ev(done("a", note, { isError: true })), ev(call("b", "Write", { file_path: "/x" }, "file_edit")), ev(done("b", "The user denied permission to use Write.", { isError: true })), ev(completed("error", null, "aborted_tools"))],
    idle,
  );
  expect(view.results.get("a")).toMatchObject({ text: NO_RESULT_TEXT, isError: false });
  expect(view.results.get("b")).toMatchObject({ text: "The user denied permission to use Write.", isError: true });
});

test("a prompt queued onto a turn that was stopped before the agent took it opens the next turn", () => {
  const events = [ev(user("first")), ev(call("a", "Bash", { command: "touch f" }, "shell")), ev(user("then this", true)), ev(done("a", "x")), ev(completed("error", null, "aborted_tools")), ev(text("on it")), ev(completed("success", "on it"))];
  const view = build_view(events, idle);
  expect(view.turns.map((t) => (t.prompt?.payload as { text?: string } | undefined)?.text)).toEqual(["first", "then this"]);
  expect(view.turns[0].work.some((i) => i.kind === "event" && i.event.payload.type === "user_message")).toBe(false);
  // a prompt the agent answered inside a finished turn stays in it
  const kept = build_view([ev(user("first")), ev(user("also", true)), ev(text("both done")), ev(completed("success", "both done"))], idle);
  expect(kept.turns).toHaveLength(1);
});
