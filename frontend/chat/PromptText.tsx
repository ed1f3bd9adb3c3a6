// A prompt's text as sent: commands, mentions, paths, issues, session tags,
// links and inline marks drawn as tokens.
import { FileLink, open_link } from "./links";
import { join_issue_titles, split_paths, tokenize_prompt, type Token } from "./tokens";

const TokenView = ({ token, cwd }: { token: Token; cwd: string | null }) => {
  switch (token.kind) {
    case "command":
      return <span className="tok-command">{token.text}</span>;
    case "mention":
      return (
        <FileLink path={token.inner ?? ""} cwd={cwd} title={token.inner}>
          <span className="tok-mention">@{(token.inner ?? "").split("/").pop()}</span>
        </FileLink>
      );
    case "path":
      return (
        <FileLink path={token.inner ?? ""} line={token.line} cwd={cwd} title={token.text}>
          <span className="tok-mention">
            @{(token.inner ?? "").split("/").pop()}
            {token.line ? `:${token.line}` : ""}
          </span>
        </FileLink>
      );
    case "issue":
      return <span className="tok-issue">{token.text}</span>;
    case "session":
      return <span className="tok-session">{token.inner}</span>;
    case "url":
      return (
        <button type="button" className="tok-url" onClick={(e) => open_link(token.href ?? token.text, e)}>
          {token.text}
        </button>
      );
    case "strong":
      return <strong>{token.inner}</strong>;
    case "em":
      return <em>{token.inner}</em>;
    case "strike":
      return <s>{token.inner}</s>;
    case "code":
      return <code>{token.inner}</code>;
    case "link":
      return (
        <button type="button" className="tok-url" onClick={(e) => open_link(token.href ?? "", e)}>
          {token.inner}
        </button>
      );
    case "text":
      return <>{token.text}</>;
  }
};

export const PromptText = ({ text, cwd = null }: { text: string; cwd?: string | null }) => {
  const tokens = split_paths(join_issue_titles(tokenize_prompt(text), () => undefined));
  return (
    <>
      {tokens.map((t, k) => (
        <TokenView key={k} token={t} cwd={cwd} />
      ))}
    </>
  );
};
