// A file's text with line numbers and highlighting, in a virtual scroller;
// the target line is marked and brought to the middle.
import { memo, useMemo, useRef } from "react";
import { useCodeTheme } from "../core/theme";
import { language_of_path, split_lines, useLineHtml } from "./line-html";
import { useCentreRow, VirtualRows } from "./VirtualRows";

export { split_lines };

const Line = memo(({ n, text, html, target }: { n: number; text: string; html: string | undefined; target: boolean }) => (
  <div className={`code-line${target ? " target" : ""}`} data-line={n}>
    <span className="ln">{n}</span>
    {html !== undefined ? <span className="code" dangerouslySetInnerHTML={{ __html: html || " " }} /> : <span className="code">{text || " "}</span>}
  </div>
));

type Props = Readonly<{ path: string; text: string; line: number | null; reveal: number }>;

export const CodeViewer = ({ path, text, line, reveal }: Props) => {
  const lines = useMemo(() => split_lines(text), [text]);
  const width = useMemo(() => lines.reduce((m, l) => Math.max(m, l.length), 0), [lines]);
  const { pair } = useCodeTheme();
  const html = useLineHtml(text, lines, language_of_path(path), pair);
  const scroller = useRef<HTMLDivElement | null>(null);
  const target = line !== null && line >= 1 && line <= lines.length ? line : null;
  useCentreRow(scroller, target === null ? null : target - 1, lines.length, `${path}\u0000${reveal}\u0000${target}`);
  return (
    <VirtualRows
      scroller={scroller}
      className="code-viewer shiki"
      count={lines.length}
      widthCh={width}
      render={(k) => <Line key={k} n={k + 1} text={lines[k]} html={html?.[k]} target={target === k + 1} />}
    />
  );
};
