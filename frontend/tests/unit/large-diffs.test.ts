// What keeps a 5,000-line diff under a frame's work: rows drawn a share at a
// time, fewer token spans, compact worker answers, keys without hashing.
import { describe, expect, test } from "vitest";
import { grow_window, ROWS_PER_FRAME, type RowWindow } from "../../files/VirtualRows";
import { line_markup, type StyledText } from "../../chat/shiki";
import { diff_runs, rows_of_runs, type DiffRow } from "../../changes/diff-data";
import { diffLines } from "diff";
import { text_key } from "../../files/lines";

const w = (start: number, end: number): RowWindow => ({ start, end });

describe("rows drawn a share at a time", () => {
  // visible rows 100..137, wanted with overscan 88..149, 16 rows a step
  const visible = w(100, 137);
  const wanted = w(88, 149);
  test.each([
    ["nothing drawn: the top of the visible rows first", w(0, 0), w(100, 116)],
    ["a jump past every drawn row starts again at the visible top", w(0, 61), w(100, 116)],
    ["drawn rows above the visible ones only do not count as kept", w(80, 99), w(100, 116)],
    ["the visible rows are finished before the overscan", w(100, 130), w(100, 146)],
    ["then the overscan below, then above", w(100, 137), w(96, 149)],
    ["a small scroll keeps the rows still wanted and adds the rest", w(90, 140), w(88, 149)],
    ["rows that left the wanted range go at once", w(60, 149), w(88, 149)],
    ["done: nothing changes", w(88, 149), w(88, 149)],
  ])("%s", (_name, drawn, next) => expect(grow_window(drawn, visible, wanted, ROWS_PER_FRAME)).toEqual(next));

  test("a jump is filled in a few frames, each adding at most a share", () => {
    let drawn = w(0, 61);
    const steps: RowWindow[] = [];
    for (let k = 0; k < 10; k++) {
      const next = grow_window(drawn, visible, wanted, ROWS_PER_FRAME);
      if (next.start === drawn.start && next.end === drawn.end) break;
      steps.push(next);
      drawn = next;
    }
    expect(steps).toEqual([w(100, 116), w(100, 132), w(100, 148), w(88, 149)]);
  });

  test("the end of the list and a shorter list", () => {
    expect(grow_window(w(0, 0), w(5, 10), w(0, 10), ROWS_PER_FRAME)).toEqual(w(0, 10));
    expect(grow_window(w(0, 40), w(0, 3), w(0, 3), ROWS_PER_FRAME)).toEqual(w(0, 3));
  });
});

describe("token spans of a line", () => {
  const name = (style: string) => ({ "color:red": "a", "color:blue": "b", "color:red;text-decoration:underline": "u" })[style] ?? "?";
  const t = (content: string, style = ""): StyledText => ({ content, style });
  test.each([
    ["neighbours of one style share a span", [t("const", "color:red"), t(" x", "color:red")], '<span class="a">const x</span>'],
    ["a blank joins the word before it", [t("a", "color:red"), t(" ", "color:blue"), t("b", "color:red")], '<span class="a">a b</span>'],
    ["leading blanks join the first word", [t("  ", "color:blue"), t("x", "color:red"), t("=", "color:blue")], '<span class="a">  x</span><span class="b">=</span>'],
    ["an underlined blank stays its own", [t("a", "color:red"), t(" ", "color:red;text-decoration:underline"), t("b", "color:blue")], '<span class="a">a</span><span class="u"> </span><span class="b">b</span>'],
    ["unstyled text is not wrapped", [t("x < y"), t(" && ", "color:blue")], 'x &lt; y<span class="b"> &amp;&amp; </span>'],
    ["a blank-only line keeps its blanks", [t("\t ", "color:blue")], '<span class="b">\t </span>'],
  ])("%s", (_name, tokens, html) => {
    expect(line_markup(tokens, name)).toBe(html);
    const text = html.replace(/<[^>]+>/g, "").replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&amp;/g, "&");
    expect(text).toBe(tokens.map((x) => x.content).join(""));
  });
});

describe("worker answers as runs", () => {
  // the rows as the line diff's own pieces give them
  const by_pieces = (a: string, b: string): DiffRow[] => {
    const rows: DiffRow[] = [];
    let o = 1;
    let n = 1;
    for (const c of diffLines(a, b)) {
      const lines = c.value.split("\n");
      if (lines.length > 1 && lines[lines.length - 1] === "") lines.pop();
      for (const text of lines) rows.push(c.added ? { kind: "add", text, old: null, new: n++ } : c.removed ? { kind: "del", text, old: o++, new: null } : { kind: "same", text, old: o++, new: n++ });
    }
    return rows;
  };
  test.each([
    ["changed lines between kept ones", "a\nb\nc\n", "a\nB\nc\nd\n"],
    ["no final line break on either side", "x\ny", "x\nz"],
    ["a final line break added", "x\ny", "x\ny\n"],
    ["blank lines", "\n\na\n\n", "\na\n\n\n"],
    ["carriage returns stay in the text", "a\r\nb\r\n", "a\r\nc\r\n"],
    ["an added file", "", "one\ntwo\n"],
    ["a deleted file", "one\ntwo\n", ""],
  ])("%s", (_name, a, b) => {
    const runs = diff_runs(a, b);
    expect(runs).toBeInstanceOf(Int32Array);
    expect(rows_of_runs(a, b, runs)).toEqual(by_pieces(a, b));
  });
});

describe("text keys", () => {
  const big = (c: string) => `${c}${"x".repeat(30_000)}`;
  test("equal texts share a key, different ones of the same length do not", () => {
    const a = big("a");
    expect(text_key(big("a"))).toBe(text_key(a));
    expect(text_key(big("b"))).not.toBe(text_key(a));
    expect(text_key("small")).toBe(text_key(["sm", "all"].join("")));
    expect(text_key("small")).not.toBe(text_key("smalL"));
  });
});
