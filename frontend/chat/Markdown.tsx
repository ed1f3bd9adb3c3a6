import { memo, useEffect, useRef, useState, type ReactElement, type ReactNode } from "react";
import { Check, Copy } from "lucide-react";
import ReactMarkdown, { type Components } from "react-markdown";
import rehypeRaw from "rehype-raw";
import rehypeSanitize, { defaultSchema } from "rehype-sanitize";
import remarkGfm from "remark-gfm";
import { ASSET_SCHEME } from "../core/bridge";
import { FileLink, open_link } from "./links";
import { find_addresses, find_paths } from "./tokens";
import { table_rows, table_text, type TableFormat } from "./table-copy";
import { is_recording, RecordingPlayer } from "./RecordingPlayer";
import { useCodeTheme } from "../core/theme";
import { cached_html, highlight } from "./highlight";
import { Lru } from "../core/lru";
import { useCopy } from "../core/copy";

// Agent text is untrusted: its raw HTML is parsed, then cleaned to the
// sanitiser's safe tags; links only to the web and mail, images only from
// data URLs, our asset scheme and https.
export const SANITIZE_SCHEMA = {
  ...defaultSchema,
  protocols: { href: ["http", "https", "mailto"], src: ["data", ASSET_SCHEME, "https"] },
  attributes: { ...defaultSchema.attributes, code: [["className", /^language-./]] },
};


const CodeBlock = ({ lang, code, streaming }: { lang: string | undefined; code: string; streaming: boolean }) => {
  const { pair } = useCodeTheme();
  const [html, set_html] = useState<string | null>(() => cached_html(lang ?? "text", code, pair));
  useEffect(() => {
    let cancelled = false;
    const run = () => highlight(lang, code, pair).then((h) => !cancelled && set_html(h)).catch(() => {});
    // while streaming, highlight at most every 150 ms
    const timer = streaming ? setTimeout(run, 150) : (run(), undefined);
    return () => {
      cancelled = true;
      if (timer) clearTimeout(timer);
    };
  }, [lang, code, streaming, pair]);
  const [copied, copy_text] = useCopy();
  const copy = () => void copy_text(code);
  return (
    <div className="code-block" data-lang={lang ?? "text"}>
      <button type="button" className="copy" onClick={copy} aria-label="Copy code">
        {copied ? "Copied" : "Copy"}
      </button>
      {html ? <div className="shiki-wrap" dangerouslySetInnerHTML={{ __html: html }} /> : <pre><code>{code}</code></pre>}
    </div>
  );
};

const text_of = (node: ReactNode): string => {
  if (typeof node === "string" || typeof node === "number") return String(node);
  if (Array.isArray(node)) return node.map(text_of).join("");
  if (node && typeof node === "object" && "props" in node) return text_of((node.props as { children?: ReactNode }).children);
  return "";
};

type Hast = { type: string; tagName?: string; value?: string; properties?: Record<string, unknown>; children?: Hast[] };

// File paths in plain text (not in code or links) become path spans; it runs
// after the sanitiser, so the spans it makes are ours.
const rehype_paths = () => (tree: Hast) => {
  const walk = (node: Hast) => {
    if (!node.children) return;
    if (node.type === "element" && (node.tagName === "code" || node.tagName === "pre" || node.tagName === "a")) return;
    node.children = node.children.flatMap((child): Hast[] => {
      if (child.type !== "text" || !child.value) {
        walk(child);
        return [child];
      }
      const text = child.value;
      const found = find_paths(text);
      if (found.length === 0) return [child];
      const out: Hast[] = [];
      let at = 0;
      for (const f of found) {
        if (f.start > at) out.push({ type: "text", value: text.slice(at, f.start) });
        out.push({ type: "element", tagName: "span", properties: { dataPath: f.path, dataLine: f.line ?? "" }, children: [{ type: "text", value: text.slice(f.start, f.end) }] });
        at = f.end;
      }
      if (at < text.length) out.push({ type: "text", value: text.slice(at) });
      return out;
    });
  };
  walk(tree);
};

// Bare addresses in plain text become links by the prompt tokenizer's rule;
// after the sanitiser, so its hrefs are only the ones made here.
const SKIP_ADDRESSES = new Set(["a", "code", "pre", "script", "style"]);
const rehype_addresses = () => (tree: Hast) => {
  const walk = (node: Hast) => {
    if (!node.children) return;
    if (node.type === "element" && SKIP_ADDRESSES.has(node.tagName ?? "")) return;
    node.children = node.children.flatMap((child): Hast[] => {
      if (child.type !== "text" || !child.value) {
        walk(child);
        return [child];
      }
      const text = child.value;
      const found = find_addresses(text);
      if (found.length === 0) return [child];
      const out: Hast[] = [];
      let at = 0;
      for (const f of found) {
        if (f.start > at) out.push({ type: "text", value: text.slice(at, f.start) });
        out.push({ type: "element", tagName: "a", properties: { href: f.href }, children: [{ type: "text", value: text.slice(f.start, f.end) }] });
        at = f.end;
      }
      if (at < text.length) out.push({ type: "text", value: text.slice(at) });
      return out;
    });
  };
  walk(tree);
};

// a check mark this long after a table is copied
const TABLE_COPIED_MS = 2000;
const FORMATS: readonly { format: TableFormat; label: string }[] = [
  { format: "markdown", label: "Markdown" },
  { format: "csv", label: "CSV" },
  { format: "tsv", label: "TSV" },
];

const CopyTable = ({ children }: { children: ReactNode }) => {
  const table = useRef<HTMLTableElement>(null);
  const [copied, copy_text] = useCopy(TABLE_COPIED_MS);
  const copy = (format: TableFormat) => {
    if (table.current) void copy_text(table_text(table_rows(table.current), format));
  };
  return (
    <div className="table-block">
      <div className="table-copy">
        <button type="button" className="copy" onClick={() => copy("markdown")} aria-label="Copy table" title="Copy table">
          {copied ? <Check size={12} aria-label="Copied" /> : <Copy size={12} aria-hidden />}
        </button>
        <div className="table-copy-menu" role="menu" aria-label="Copy as">
          {FORMATS.map((f) => (
            <button key={f.format} type="button" role="menuitem" onClick={() => copy(f.format)}>
              {f.label}
            </button>
          ))}
        </div>
      </div>
      <div className="table-scroll">
        <table ref={table}>{children}</table>
      </div>
    </div>
  );
};

const is_file_target = (href: string) => !/^[a-z][a-z0-9+.-]*:/i.test(href) && !href.startsWith("#") && (href.startsWith("/") || /\.[A-Za-z][A-Za-z0-9]{0,9}(?:[#:]L?\d+)?$/.test(href));

/** A link target as written: a malformed escape ("caf%E9") is kept as it stands. */
export const decoded_href = (href: string) => {
  try {
    return decodeURIComponent(href);
  } catch {
    return href;
  }
};

const components = (streaming: boolean, cwd: string | null): Components => ({
  a: ({ href, children }) => {
    // a link the sanitiser refused has lost its target: its text alone stays
    if (!href) return <>{children}</>;
    const target = decoded_href(href);
    if (is_file_target(target)) {
      const m = /(?::L?(\d+)|#L(\d+))$/.exec(target);
      return (
        <FileLink path={m ? target.slice(0, m.index) : target} line={m ? (m[1] ?? m[2]) : null} cwd={cwd} title={target} written>
          {children}
        </FileLink>
      );
    }
    return (
      <a
        href={href}
        onClick={(e) => {
          e.preventDefault();
          open_link(href, e);
        }}
      >
        {children}
      </a>
    );
  },
  // an image the sanitiser refused shows its description as text
  img: ({ src, alt, title }) => (typeof src === "string" && src ? <img src={src} alt={alt ?? ""} title={title} /> : <>{alt ?? ""}</>),
  span: ({ children, ...rest }) => {
    const path = (rest as Record<string, unknown>)["data-path"] as string | undefined;
    if (path === undefined) return <span>{children}</span>;
    const line = ((rest as Record<string, unknown>)["data-line"] as string) || null;
    const link = (
      <FileLink path={path} line={line} cwd={cwd}>
        <span className="path-span">{children}</span>
      </FileLink>
    );
    return is_recording(path) ? (
      <>
        {link}
        <RecordingPlayer path={path} />
      </>
    ) : (
      link
    );
  },
  pre: ({ children }) => {
    const child = Array.isArray(children) ? children[0] : children;
    const props = (child as { props?: { className?: string; children?: ReactNode } })?.props ?? {};
    const lang = /language-(\S+)/.exec(props.className ?? "")?.[1];
    return <CodeBlock lang={lang} code={text_of(props.children).replace(/\n$/, "")} streaming={streaming} />;
  },
  table: ({ children }) => <CopyTable>{children}</CopyTable>,
  td: ({ children }) => (
    <td>
      <div className="tolk-table-cell">{children}</div>
    </td>
  ),
  th: ({ children }) => (
    <th>
      <div className="tolk-table-cell">{children}</div>
    </th>
  ),
});

// one set per working directory, and every worktree session has its own
const COMPONENT_SETS_LIMIT = 64;
const by_cwd = new Lru<{ still: Components; streaming: Components }>(COMPONENT_SETS_LIMIT);
const components_for = (cwd: string | null, streaming: boolean) => {
  const key = cwd ?? "";
  let entry = by_cwd.get(key);
  if (!entry) {
    entry = { still: components(false, cwd), streaming: components(true, cwd) };
    by_cwd.set(key, entry);
  }
  return streaming ? entry.streaming : entry.still;
};

const PLUGINS = [rehypeRaw, [rehypeSanitize, SANITIZE_SCHEMA], rehype_addresses, rehype_paths] as never;
const REMARK = [remarkGfm];

// Parsed answers by directory and text. A long transcript mounts a turn each
// time it scrolls into view; parsing again each time made scrolling stutter.
// Elements are immutable, so one tree serves every mount.
// The count alone let a few very long answers hold their trees in the page
// after their sessions had gone; the budget is in characters of answer
// text: the 2,000 answers of the scroll benchmark take about a tenth of it.
const PARSED_LIMIT = 2048;
const PARSED_BUDGET = 2 * 2 ** 20;
const PARSED = new Lru<ReactElement>(PARSED_LIMIT, PARSED_BUDGET, (_, key) => key.length);
const parsed = (text: string, cwd: string | null) => {
  const key = `${cwd ?? ""}\u0000${text}`;
  let tree = PARSED.get(key);
  if (!tree) {
    tree = ReactMarkdown({ children: text, remarkPlugins: REMARK, rehypePlugins: PLUGINS, components: components_for(cwd, false) });
    PARSED.set(key, tree);
  }
  return tree;
};

/** Parses ahead of need (idle time), so a turn scrolling into view mounts quickly. */
export const prepare_markdown = (text: string, cwd: string | null) => void parsed(text, cwd);

// The parser's first run compiles it: some 20 ms that fell into the task
// opening a session. One small answer with the common constructs, at idle.
const WARM_UP_TEXT = "A **b** `c` in src/d.ts:\n\n```ts\nconst e = 1;\n```\n\n- [f](https://example.com)\n\n| g | h |\n|---|---|\n| 1 | 2 |\n";
export const warm_up_markdown = () => void ReactMarkdown({ children: WARM_UP_TEXT, remarkPlugins: REMARK, rehypePlugins: PLUGINS, components: components_for(null, false) });

export const Markdown = memo(({ text, streaming = false, cwd = null }: { text: string; streaming?: boolean; cwd?: string | null }) => (
  <div className="markdown">
    {streaming ? (
      <ReactMarkdown remarkPlugins={REMARK} rehypePlugins={PLUGINS} components={components_for(cwd, true)}>
        {text}
      </ReactMarkdown>
    ) : (
      parsed(text, cwd)
    )}
  </div>
));
