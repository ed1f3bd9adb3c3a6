// The open-files and documents stores and the openers against the in-memory back end.
import { beforeAll, describe, expect, test } from "vitest";
import { create_fake_backend, type FakeBackend } from "../fake-backend/index";
import { app_in_use, open_target } from "../../files/open-in";
import { merge_read, doc_sections, type DocBody } from "../../docs/docs-store";
import { input_dump, ranged_read, subagent_request } from "../../chat/tools";
import type { ToolCallStarted } from "../../core/events";

type Files = typeof import("../../files/open-files");
type Docs = typeof import("../../docs/docs-store");
type Open = typeof import("../../files/open-in");
let f: Files;
let d: Docs;
let o: Open;
let fake: FakeBackend;
const settle = () => new Promise((r) => setTimeout(r, 0));

beforeAll(async () => {
  const g = globalThis as unknown as { window: Record<string, unknown> };
  g.window = globalThis as unknown as Record<string, unknown>;
  fake = create_fake_backend({ files: { "/p/src/index.ts": "a\nb\n", "/p/lib/index.ts": "c\n", "/p/x.ts": "x", "/p/y.ts": "y", "/p/README.md": "# Read me\n" } });
  g.window.__tolk_backend = { invoke: fake.invoke };
  [f, d, o] = await Promise.all([import("../../files/open-files"), import("../../docs/docs-store"), import("../../files/open-in")]);
});

describe("open files", () => {
  test("opening an open file at another line re-targets it without reading it again", async () => {
    f.openFile("s1", "/p/x.ts", 3);
    await settle();
    f.openFile("s1", "/p/x.ts", 9);
    await settle();
    const file = f.files_of("s1").open[0];
    expect([fake.calls_of("read_file").length, file.line, file.reveal, file.state.kind]).toEqual([1, 9, 1, "ready"]);
  });

  test("closing the active middle tab activates its left neighbour", () => {
    for (const p of ["/p/a", "/p/b", "/p/c"]) f.openFile("s2", p, null);
    f.activateFile("s2", "/p/b");
    f.closeFile("s2", "/p/b");
    expect(f.files_of("s2")).toMatchObject({ active: "/p/a", open: [{ path: "/p/a" }, { path: "/p/c" }] });
  });

  test("a load answer after the file was closed and opened again is dropped", async () => {
    let release: (v: unknown) => void = () => {};
    fake.on("read_file", () => new Promise((r) => (release = r)));
    f.openFile("s3", "/p/y.ts", null);
    const first = release;
    f.closeFile("s3", "/p/y.ts");
    fake.on("read_file", () => ({ kind: "text", text: "new" }));
    f.openFile("s3", "/p/y.ts", null);
    await settle();
    first({ kind: "text", text: "old" });
    await settle();
    expect(f.files_of("s3").open[0].state).toEqual({ kind: "ready", body: { kind: "text", text: "new" } });
  });

  test("two open files of one name are labelled with their directories", () => {
    expect(f.tab_labels(["/p/src/index.ts", "/p/lib/index.ts", "/p/x.ts"])).toEqual(["index.ts — src", "index.ts — lib", "x.ts"]);
  });
});

describe("documents", () => {
  const ready = (base: string, draft: string, stale = false): DocBody => ({ kind: "ready", base, draft, stale, saving: false, saveError: null });
  test.each([
    ["the same text clears a stale mark", ready("a", "a2", true), "a", ready("a", "a2", false)],
    ["a new text replaces an untouched document", ready("a", "a"), "b", ready("b", "b")],
    ["a new text under edits marks the document stale", ready("a", "a2"), "b", ready("a", "a2", true)],
    ["a document in error becomes ready", { kind: "error", message: "gone" } as DocBody, "c", ready("c", "c")],
  ])("reload merge: %s", (_name, body, text, expected) => expect(merge_read(body, text)).toEqual(expected));

  test("a stale save asks first; the forced save writes with expect null", async () => {
    d.openDoc("s4", "/p/README.md");
    await settle();
    d.setDraft("s4", "/p/README.md", "# Mine\n");
    fake.files.set("/p/README.md", "# Theirs\n");
    expect(await d.saveDoc("s4", "/p/README.md")).toBe("stale");
    expect(d.docs_of("s4").docs[0].body).toMatchObject({ stale: true, draft: "# Mine\n" });
    const asked = fake.calls_of("save_doc").length;
    expect(await d.saveDoc("s4", "/p/README.md")).toBe("stale");
    expect(fake.calls_of("save_doc").length).toBe(asked);
    expect(await d.saveDoc("s4", "/p/README.md", true)).toBe("saved");
    expect([fake.calls_of("save_doc").at(-1), fake.files.get("/p/README.md"), d.is_dirty(d.docs_of("s4").docs[0])]).toEqual([
      { path: "/p/README.md", text: "# Mine\n", expect: null },
      "# Mine\n",
      false,
    ]);
  });

  test("closing the active document activates the one after it, else the one before", () => {
    for (const p of ["/p/1.md", "/p/2.md", "/p/3.md"]) d.openDoc("s5", p);
    d.activateDoc("s5", "/p/2.md");
    d.closeDoc("s5", "/p/2.md");
    d.closeDoc("s5", "/p/3.md");
    expect(d.docs_of("s5").activePath).toBe("/p/1.md");
  });

  test.each([
    ["headings start sections once the current one has lines", "# A\ntext\n## B\nmore", ["# A\ntext", "## B\nmore"]],
    ["a heading inside a fence does not split", "# A\n```\n# not\n```\n# B", ["# A\n```\n# not\n```", "# B"]],
    ["front matter keeps one section", "---\ntitle: x\n---\n# A\n# B", ["---\ntitle: x\n---\n# A\n# B"]],
    ["a link reference definition keeps one section", "# A\n[x]: http://x\n# B", ["# A\n[x]: http://x\n# B"]],
    ["a longer fence closes only with as many marks", "````\n```\n# in\n````\n# out", ["````\n```\n# in\n````", "# out"]],
  ])("sections: %s", (_name, text, sections) => expect(doc_sections(text)).toEqual(sections));
});

describe("other applications", () => {
  const app = (name: string, kind: string, path = `/usr/share/applications/${name}.desktop`) => ({ name, kind, path, icon: null });
  const apps = [app("code", "editor"), app("Files", "files", "/usr/share/applications/org.gnome.Nautilus.desktop"), app("kitty", "terminal")];
  test.each([
    ["an uninstalled stored editor falls back to the file manager", "files" as const, "/gone.desktop", "Files"],
    ["the stored one when offered", "files" as const, "/usr/share/applications/code.desktop", "code"],
    ["a terminal is never offered for files", "files" as const, "/usr/share/applications/kitty.desktop", "Files"],
    ["the terminal opener takes the first terminal", "terminal" as const, null, "kitty"],
    ["the general opener takes the first of all", "general" as const, null, "code"],
  ])("%s", (_name, opener, stored, name) => expect(app_in_use(opener, apps, stored)?.name).toBe(name));

  // Vim listed first (its entry sorts first), a terminal, the file manager
  const vim = { ...app("Vim", "editor"), inTerminal: true };
  test.each([
    ["the general opener prefers the file manager to a terminal editor and a terminal", "general" as const, [vim, app("kitty", "terminal"), apps[1]], null, "Files"],
    ["the general opener prefers a graphical editor listed after a terminal editor", "general" as const, [vim, app("gedit", "editor"), apps[1]], null, "gedit"],
    ["the files opener prefers a graphical editor to a terminal editor", "files" as const, [vim, app("gedit", "editor")], null, "gedit"],
    ["a terminal editor chosen before is kept", "general" as const, [vim, apps[1]], vim.path, "Vim"],
    ["a terminal editor alone is still used", "general" as const, [vim], null, "Vim"],
  ])("%s", (_name, opener, list, stored, name) => expect(app_in_use(opener, list, stored)?.name).toBe(name));

  test.each([
    ["a line gives the editor's link, each segment encoded", app("Cursor", "editor", "/a/cursor.desktop"), "/Users/a/My Project/x.ts", 12, "cursor://file/Users/a/My%20Project/x.ts:12"],
    ["no line gives the plain path", app("Zed", "editor", "/a/dev.zed.Zed.desktop"), "/home/a/x.ts", null, "/home/a/x.ts"],
    ["an editor without links gets the plain path", app("Sublime", "editor", "/a/sublime_text.desktop"), "/home/a/x.ts", 4, "/home/a/x.ts"],
  ])("open target: %s", (_name, a, path, line, target) => expect(open_target(a, path, line)).toBe(target));

  test("two asks at once make one list request", async () => {
    fake.answer("list_open_apps", apps);
    const before = fake.calls_of("list_open_apps").length;
    const [a, b] = await Promise.all([o.fetch_apps(), o.fetch_apps()]);
    expect([fake.calls_of("list_open_apps").length - before, a.length, b.length]).toEqual([1, 3, 3]);
  });
});

describe("tool-call bodies", () => {
  const call = (name: string, toolType: ToolCallStarted["toolType"], input: unknown, rawInput: string | null = null): ToolCallStarted => ({ type: "tool_call_started", callId: "c", name, toolType, input, rawInput, title: null });
  const ok = (text: string) => ({ text, isError: false });
  test.each([
    ["line numbers are stripped when every line has them", call("Read", "file_read", { file_path: "/a.ts", offset: 10, limit: 2 }), ok("    10\tconst a = 1;\n    11\tconst b = 2;"), { text: "const a = 1;\nconst b = 2;", startLine: 10 }],
    ["a text with some unnumbered lines is kept", call("Read", "file_read", { file_path: "/a.ts", limit: 2 }), ok("1\tx\nplain"), { text: "1\tx\nplain", startLine: 1 }],
    ["a plain read has no range", call("Read", "file_read", { file_path: "/a.ts" }), ok("1\tx"), null],
    ["a failed read has no range", call("Read", "file_read", { file_path: "/a.ts", offset: 3 }), { text: "nope", isError: true }, null],
  ])("ranged read: %s", (_name, c, result, range) => expect(ranged_read(c, result)).toEqual(range));

  test.each([
    ["keys shown elsewhere are left out", call("Edit", "file_edit", { file_path: "/a", old_string: "x", new_string: "y", extra: 1 }), false, '{\n  "extra": 1\n}'],
    ["nothing left: no dump", call("Bash", "shell", { command: "ls", description: "list" }), false, null],
    ["raw input is shown as given", call("apply_patch", "file_edit", null, "*** Begin Patch"), false, "*** Begin Patch"],
    ["a plain read shows none", call("Read", "file_read", { file_path: "/a", encoding: "utf8" }), false, null],
    ["a ranged read leaves out its range", call("Read", "file_read", { file_path: "/a", offset: 1, limit: 5, encoding: "utf8" }), true, '{\n  "encoding": "utf8"\n}'],
    ["AskUserQuestion shows none", call("AskUserQuestion", "other", { questions: [] }), false, null],
  ])("input dump: %s", (_name, c, ranged, dump) => expect(input_dump(c, ranged)).toBe(dump));

  test("a subagent request gives its task, model with spaces and effort", () => {
    expect(subagent_request(call("spawn_subagent", "subagent_spawn", { request: { task: "Find the bug", model: "claude-opus-5", effort: "high" } }))).toEqual({ task: "Find the bug", model: "claude opus 5", effort: "high" });
  });
});
