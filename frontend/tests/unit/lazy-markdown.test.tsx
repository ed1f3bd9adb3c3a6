import { describe, expect, it } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";
import { load_markdown, Markdown } from "../../chat/LazyMarkdown";

describe("the markdown renderer on demand", () => {
  it("shows an answer's text as written until the renderer has loaded, then renders it", async () => {
    const text = "A **b** and\n\nc";
    expect(renderToStaticMarkup(<Markdown text={text} />)).toBe('<div class="markdown"><p class="markdown-plain">A **b** and\n\nc</p></div>');
    await load_markdown();
    const html = renderToStaticMarkup(<Markdown text={text} />);
    expect(html).toContain("<strong>b</strong>");
    expect(html).not.toContain("markdown-plain");
    // loading the parser and its plugins took 8 s on a loaded machine
  }, 60_000);
});
