// The diff of two texts, split or unified, highlighted once the grammar is
// loaded; shared by the changes views and the tool calls.
import "./changes.css";
import { memo, useId, useMemo, type ReactNode } from "react";
import { useCodeTheme } from "../core/theme";
import { split_lines } from "../files/CodeViewer";
import { language_of_path, useLineHtml } from "../files/line-html";
import { VirtualRows } from "../files/VirtualRows";
import { split_rows, type DiffRow } from "./diff-data";
import { useDiffRows } from "./diff-rows";

export type DiffSides = Readonly<{ path: string; oldText: string | null; newText: string }>;
export type DiffStyle = "split" | "unified";

// Above this many rows a wrapped diff would lay out too long to stay under
// a frame; it is drawn as fixed-height rows that scroll sideways instead.
export const WRAP_ROW_LIMIT = 2000;

export const Counts = ({ added, removed }: { added: number; removed: number }) =>
  added > 0 || removed > 0 ? (
    <span className="counts">
      {added > 0 && <span className="added">+{added}</span>}
      {added > 0 && removed > 0 && " "}
      {removed > 0 && <span className="removed">−{removed}</span>}
    </span>
  ) : null;

export const Note = ({ text, error = false }: { text: string; error?: boolean }) => <div className={`changes-note${error ? " error" : ""}`}>{text}</div>;

type Html = readonly (string | undefined)[] | null;
const html_of = (row: DiffRow | null, old_html: Html, new_html: Html) => {
  if (!row) return undefined;
  return row.kind === "del" ? (row.old !== null ? old_html?.[row.old - 1] : undefined) : row.new !== null ? new_html?.[row.new - 1] : undefined;
};

const Code = ({ row, html }: { row: DiffRow | null; html: string | undefined }) => {
  if (!row) return <span className="code empty"> </span>;
  return html !== undefined ? <span className="code" dangerouslySetInnerHTML={{ __html: html || " " }} /> : <span className="code">{row.text || " "}</span>;
};

// rows get their own line's markup, so a row redraws only when that line is coloured
const UnifiedRow = memo(({ row, html }: { row: DiffRow; html: string | undefined }) => (
  <div className={`diff-row ${row.kind}`}>
    <span className="ln">{row.old ?? ""}</span>
    <span className="ln">{row.new ?? ""}</span>
    <span className="sign">{row.kind === "add" ? "+" : row.kind === "del" ? "-" : " "}</span>
    <Code row={row} html={html} />
  </div>
));

const SplitRowView = memo(({ left, right, left_html, right_html }: { left: DiffRow | null; right: DiffRow | null; left_html: string | undefined; right_html: string | undefined }) => (
  <div className="diff-row split">
    <span className={`half ${left ? (left.kind === "same" ? "same" : "del") : "none"}`}>
      <span className="ln">{left?.old ?? ""}</span>
      <Code row={left} html={left_html} />
    </span>
    <span className={`half ${right ? (right.kind === "same" ? "same" : "add") : "none"}`}>
      <span className="ln">{right?.new ?? ""}</span>
      <Code row={right} html={right_html} />
    </span>
  </div>
));

const Fallback = ({ old_lines, new_lines, fill }: { old_lines: readonly string[]; new_lines: readonly string[]; fill: boolean }) => (
  <VirtualRows
    className={`diff-view fallback${fill ? " fill" : ""}`}
    count={old_lines.length + new_lines.length}
    render={(k) =>
      k < old_lines.length ? (
        <div key={k} className="diff-row del">
          -{old_lines[k]}
        </div>
      ) : (
        <div key={k} className="diff-row add">
          +{new_lines[k - old_lines.length]}
        </div>
      )
    }
  />
);

/**
 * Extra style text for one diff: ":scope" in it stands for this diff's box,
 * so ":scope .diff-row { … }" restyles its rows and no other diff's.
 */
export const scoped_css = (css: string, scope: string) => css.replaceAll(":scope", `[data-diff-scope="${scope.replace(/["\\]/g, "\\$&")}"]`);

const Scoped = ({ css, children }: { css: string | undefined; children: ReactNode }) => {
  const scope = useId();
  if (!css) return children;
  return (
    <div data-diff-scope={scope} style={{ display: "contents" }}>
      <style>{scoped_css(css, scope)}</style>
      {children}
    </div>
  );
};

type Props = Readonly<{ sides: DiffSides; diffStyle?: DiffStyle; overflow?: "wrap" | "scroll"; fill?: boolean; extraCss?: string }>;

export const DiffView = ({ extraCss, ...props }: Props) => (
  <Scoped css={extraCss}>
    <Diff {...props} />
  </Scoped>
);

const Diff = ({ sides, diffStyle = "unified", overflow = "wrap", fill = false }: Omit<Props, "extraCss">) => {
  const old_text = sides.oldText ?? "";
  const rows = useDiffRows(old_text, sides.newText);
  const old_lines = useMemo(() => (old_text === "" ? [] : split_lines(old_text)), [old_text]);
  const new_lines = useMemo(() => (sides.newText === "" ? [] : split_lines(sides.newText)), [sides.newText]);
  const { pair } = useCodeTheme();
  const lang = language_of_path(sides.path);
  const old_html = useLineHtml(old_text, old_lines, lang, pair);
  const new_html = useLineHtml(sides.newText, new_lines, lang, pair);
  const split = useMemo(() => (rows && diffStyle === "split" ? split_rows(rows) : null), [rows, diffStyle]);
  const width = useMemo(() => [...old_lines, ...new_lines].reduce((m, l) => Math.max(m, l.length), 0), [old_lines, new_lines]);
  if (!rows) return <Fallback old_lines={old_lines} new_lines={new_lines} fill={fill} />;
  const count = split ? split.length : rows.length;
  const wrap = overflow === "wrap" && diffStyle === "unified" && count <= WRAP_ROW_LIMIT;
  const cls = `diff-view shiki ${diffStyle}${fill ? " fill" : ""}${wrap ? " wrap" : ""}`;
  if (wrap)
    return (
      <div className={cls} data-rows={count}>
        {rows.map((row, k) => (
          <UnifiedRow key={k} row={row} html={html_of(row, old_html, new_html)} />
        ))}
      </div>
    );
  return (
    <VirtualRows
      className={cls}
      count={count}
      widthCh={split ? width * 2 : width}
      render={(k) =>
        split ? (
          <SplitRowView
            key={k}
            left={split[k].left}
            right={split[k].right}
            left_html={split[k].left ? old_html?.[(split[k].left!.old ?? 0) - 1] : undefined}
            right_html={split[k].right ? new_html?.[(split[k].right!.new ?? 0) - 1] : undefined}
          />
        ) : (
          <UnifiedRow key={k} row={rows[k]} html={html_of(rows[k], old_html, new_html)} />
        )
      }
    />
  );
};
