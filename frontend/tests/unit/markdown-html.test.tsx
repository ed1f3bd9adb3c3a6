import { describe, expect, test } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";
import { Markdown } from "../../chat/Markdown";
import { table_text } from "../../chat/table-copy";
import { is_recording } from "../../chat/RecordingPlayer";

const html = (text: string) => renderToStaticMarkup(<Markdown text={text} />);

describe("markdown of agent answers", () => {
  test("raw HTML is parsed, then cleaned: safe tags keep their text, scripts and bad links go", () => {
    const details = html("<details><summary>Sum</summary>Body</details>");
    expect(details).toContain("<summary>Sum</summary>");
    expect(details).toContain("Body");
    const hostile = html('Hi <script>alert(1)</script><a href="javascript:alert(2)">click</a> <img src="x" onerror="alert(3)">');
    expect(hostile).not.toMatch(/<script|javascript:|onerror/);
    expect(hostile).toContain("click");
  });

  test("a link or an image the sanitiser refuses is its text alone, with no link left", () => {
    const refused = html('[run](javascript:alert(1)) and <a href="vbscript:x">this</a> and ![a chart](http://host/c.png)');
    expect(refused).not.toMatch(/<a|<img|javascript:|vbscript:|http:/);
    expect(refused).toContain("run and this and a chart");
    const kept = html("[docs](https://example.com/d) ![logo](https://example.com/l.png)");
    expect(kept).toContain('href="https://example.com/d"');
    expect(kept).toContain('<img src="https://example.com/l.png" alt="logo"');
  });

  test.each([
    ["a bare domain before a full stop links without the stop", "See example.com.", "https://example.com", "example.com"],
    ["localhost with a port and a path links over http", "Open localhost:3000/x now", "http://localhost:3000/x", "localhost:3000/x"],
  ])("%s", (_, text, href, shown) => {
    expect(html(text)).toContain(`href="${href}">${shown}</a>`);
  });

  test("localhost without a port, and addresses in code, stay text", () => {
    expect(html("on localhost only")).not.toContain("<a");
    expect(html("run `curl example.com`")).not.toContain("<a");
  });

  test("tables get the copy button", () => {
    expect(html("| a | b |\n|---|---|\n| 1 | 2 |")).toContain('aria-label="Copy table"');
  });
});

test("a table copies as Markdown, CSV and TSV", () => {
  const rows = [
    [" Name ", "Note"],
    ["a|b", 'say "hi",\n  then'],
  ];
  expect(table_text(rows, "markdown")).toBe('| Name | Note |\n| --- | --- |\n| a\\|b | say "hi", then |');
  expect(table_text(rows, "csv")).toBe('Name,Note\na|b,"say ""hi"", then"');
  expect(table_text(rows, "tsv")).toBe('Name\tNote\na|b\t"say ""hi"", then"');
});

test.each([
  ["/home/dev/.tolk/browser/recordings/s1/take.mp4", true],
  ["/home/dev/.tolk/browser-dev/recordings/s1/take.mp4", true],
  ["/home/dev/.tolk/browser/recordings/take.mp4", false],
  ["/home/dev/videos/s1/take.mp4", false],
  ["/home/dev/.tolk/browser/recordings/s1/take.webm", false],
])("a recording path: %s", (path, yes) => {
  expect(is_recording(path)).toBe(yes);
});

test("a recording named in an answer gets the player", () => {
  const out = html("Saved /home/dev/.tolk/browser/recordings/s1/take.mp4 for you");
  expect(out).toContain("<video");
  expect(out).toContain('aria-label="Seek"');
  expect(out).toContain("0:00 / 0:00");
  expect(html("Saved /home/dev/videos/s1/take.mp4")).not.toContain("<video");
});
