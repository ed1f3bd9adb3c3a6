import { memo, useEffect, useState, type ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import rehypeSanitize, { defaultSchema } from "rehype-sanitize";
import remarkGfm from "remark-gfm";
import { ASSET_SCHEME, open_url } from "../core/bridge";
import { cached_html, highlight } from "./highlight";

// Agent text is untrusted: links only to the web and mail, images only
// from data URLs, our asset scheme and https; no raw HTML at all.
export const SANITIZE_SCHEMA = {
  ...defaultSchema,
  protocols: { href: ["http", "https", "mailto"], src: ["data", ASSET_SCHEME, "https"] },
  attributes: { ...defaultSchema.attributes, code: [["className", /^language-./]] },
};

const CodeBlock = ({ lang, code, streaming }: { lang: string | undefined; code: string; streaming: boolean }) => {
  const [html, set_html] = useState<string | null>(() => cached_html(lang ?? "text", code));
  useEffect(() => {
    let cancelled = false;
    const run = () => highlight(lang, code).then((h) => !cancelled && set_html(h)).catch(() => {});
    // while streaming, highlight at most every 150 ms
    const timer = streaming ? setTimeout(run, 150) : (run(), undefined);
    return () => {
      cancelled = true;
      if (timer) clearTimeout(timer);
    };
  }, [lang, code, streaming]);
  const copy = () => navigator.clipboard?.writeText(code).catch(() => console.error("failed to copy"));
  return (
    <div className="code-block" data-lang={lang ?? "text"}>
      <button type="button" className="copy" onClick={copy} aria-label="Copy code">
        Copy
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

const components = (streaming: boolean): Components => ({
  a: ({ href, children }) => (
    <a
      href={href}
      onClick={(e) => {
        e.preventDefault();
        if (href) void open_url(href);
      }}
    >
      {children}
    </a>
  ),
  pre: ({ children }) => {
    const child = Array.isArray(children) ? children[0] : children;
    const props = (child as { props?: { className?: string; children?: ReactNode } })?.props ?? {};
    const lang = /language-(\S+)/.exec(props.className ?? "")?.[1];
    return <CodeBlock lang={lang} code={text_of(props.children).replace(/\n$/, "")} streaming={streaming} />;
  },
  table: ({ children }) => (
    <div className="table-scroll">
      <table>{children}</table>
    </div>
  ),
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

const STATIC = components(false);
const STREAMING = components(true);

export const Markdown = memo(({ text, streaming = false }: { text: string; streaming?: boolean }) => (
  <div className="markdown">
    <ReactMarkdown remarkPlugins={[remarkGfm]} rehypePlugins={[[rehypeSanitize, SANITIZE_SCHEMA]]} components={streaming ? STREAMING : STATIC}>
      {text}
    </ReactMarkdown>
  </div>
));
