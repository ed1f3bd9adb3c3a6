import { describe, expect, test } from "vitest";
import { compact_number, find_paths, join_issue_titles, tokenize_prompt } from "../../chat/tokens";

const kinds = (text: string) => tokenize_prompt(text).map((t) => [t.kind, t.text]);

describe("prompt tokenizer", () => {
  const cases: [string, string, (string | undefined)[][]][] = [
    ["leading command", "/review the diff", [["command", "/review"], ["text", " the diff"]]],
    ["mention", "look at @src/a.ts now", [["text", "look at "], ["mention", "@src/a.ts"], ["text", " now"]]],
    ["bare domain before a full stop", "see example.com.", [["text", "see "], ["url", "example.com"], ["text", "."]]],
    ["localhost with port and path", "open localhost:3000/x", [["text", "open "], ["url", "localhost:3000/x"]]],
    ["localhost without port", "open localhost now", [["text", "open localhost now"]]],
    ["asterisks inside a word stay plain", "a*b*c", [["text", "a*b*c"]]],
    ["emphasis between spaces", "an *odd* word", [["text", "an "], ["em", "*odd*"], ["text", " word"]]],
    ["bold", "a **big** one", [["text", "a "], ["strong", "**big**"], ["text", " one"]]],
    ["code span", "run `ls -la` here", [["text", "run "], ["code", "`ls -la`"], ["text", " here"]]],
    ["markdown link", "[docs](https://x.dev/a_(b)) ok", [["link", "[docs](https://x.dev/a_(b))"], ["text", " ok"]]],
    ["linear issue", "fix #eng-12 soon", [["text", "fix "], ["issue", "#eng-12"], ["text", " soon"]]],
    ["github issue key only", "(#acme/web#7)", [["text", "("], ["issue", "#acme/web#7"], ["text", ")"]]],
    ["hash without a key", "#notakey", [["text", "#notakey"]]],
    [
      "session tag",
      "ask &Fix login (0190a0b0-1111-4222-8333-444455556666) please",
      [["text", "ask "], ["session", "&Fix login (0190a0b0-1111-4222-8333-444455556666)"], ["text", " please"]],
    ],
  ];
  test.each(cases)("%s", (_name, text, expected) => {
    expect(kinds(text)).toEqual(expected);
  });

  test("issue keys are upper-cased for Linear and joined with a known title", () => {
    const tokens = join_issue_titles(tokenize_prompt("#eng-12 Fix login now"), (k) => (k === "ENG-12" ? "Fix login" : undefined));
    expect(tokens[0]).toMatchObject({ kind: "issue", text: "#eng-12 Fix login", inner: "ENG-12 Fix login" });
    expect(tokens[1]).toEqual({ kind: "text", text: " now" });
  });

  test("a title that runs on into a word is not joined", () => {
    const tokens = join_issue_titles(tokenize_prompt("#eng-12 Fix loginx"), () => "Fix login");
    expect(tokens[0].text).toBe("#eng-12");
  });
});

describe("path finder", () => {
  const cases: [string, string, [string, string | null][]][] = [
    ["relative found, absolute with spaces refused", "see src/foo.md, then /Users/me/My Files/a.txt", [["src/foo.md", null]]],
    ["lone file name is not a path", "edit foo.md", []],
    ["line suffix split off", "at src/a.ts:42 and /etc/x/y.conf#L7", [["src/a.ts", "42"], ["/etc/x/y.conf", "7"]]],
    ["host-like first component refused", "example.com/a/b.html", []],
    ["absolute followed by another absolute", "/a/b /c/d", [["/a/b", null], ["/c/d", null]]],
    ["trailing punctuation cut", "(src/lib/x.rs).", [["src/lib/x.rs", null]]],
    [
      "paths after a refused spaced path",
      "/Users/me/My Files/a.txt and then /a/b.ts:12 and src/c.ts",
      [["/a/b.ts", "12"], ["src/c.ts", null]],
    ],
    ["a spaced path ends before the next absolute word", "/Users/me/My Big /x/y.ts src/z.ts", [["/x/y.ts", null], ["src/z.ts", null]]],
  ];
  test.each(cases)("%s", (_name, text, expected) => {
    expect(find_paths(text).map((p) => [p.path, p.line])).toEqual(expected);
  });
});

test.each([
  [999, "999"],
  [1000, "1k"],
  [1500, "1.5k"],
  [2_345_678, "2.3M"],
])("compact number %d", (n, s) => expect(compact_number(n)).toBe(s));
