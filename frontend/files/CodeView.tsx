// A numbered range of a file inside a tool call: wrapped, at most 24 rem high.
import { useMemo } from "react";
import { useCodeTheme } from "../core/theme";
import { split_lines } from "./CodeViewer";
import { language_of_path, useLineHtml } from "./line-html";

export type CodeRange = Readonly<{ path: string; text: string; startLine: number }>;

export const CodeView = ({ range }: { range: CodeRange }) => {
  const lines = useMemo(() => split_lines(range.text), [range.text]);
  const { pair } = useCodeTheme();
  const html = useLineHtml(range.text, lines, language_of_path(range.path), pair);
  return (
    <div className="code-view shiki">
      {lines.map((l, k) => (
        <div key={k} className="code-line" data-line={k + range.startLine}>
          <span className="ln">{k + range.startLine}</span>
          {html?.[k] !== undefined ? <span className="code" dangerouslySetInnerHTML={{ __html: html[k] || " " }} /> : <span className="code">{l || " "}</span>}
        </div>
      ))}
    </div>
  );
};
