// A prompt's text as sent: commands, mentions, paths, issues, session tags,
// links and inline marks drawn as tokens.
import type { IssueRef } from "../core/events";
import { FileLink, open_issue_link, open_link, type IssueLink } from "./links";
import { join_issue_titles, normalize_issue_key, split_paths, tokenize_prompt, type Token } from "./tokens";

type CarriedIssue = IssueLink & { title: string | null };

const carried = (issues: readonly IssueRef[]): Map<string, CarriedIssue> => {
  const out = new Map<string, CarriedIssue>();
  for (const i of issues) {
    if (typeof i.identifier !== "string") continue;
    out.set(normalize_issue_key(i.identifier), { identifier: i.identifier, url: typeof i.url === "string" ? i.url : null, title: typeof i.title === "string" && i.title ? i.title : null });
  }
  return out;
};

const TokenView = ({ token, cwd, issues }: { token: Token; cwd: string | null; issues: ReadonlyMap<string, CarriedIssue> }) => {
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
    case "issue": {
      const inner = token.inner ?? "";
      const key = inner.split(" ")[0];
      const issue = issues.get(key);
      if (!issue) return <span className="tok-issue">{token.text}</span>;
      const joined = inner.length > key.length;
      return (
        <button type="button" className="tok-issue chip" title={token.text} onClick={(e) => open_issue_link(issue, e)}>
          {joined && issue.title ? `#${issue.title}` : token.text}
        </button>
      );
    }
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

const NONE: readonly IssueRef[] = [];

export const PromptText = ({ text, cwd = null, issues = NONE }: { text: string; cwd?: string | null; issues?: readonly IssueRef[] }) => {
  const by_key = carried(issues);
  const tokens = split_paths(join_issue_titles(tokenize_prompt(text), (key) => by_key.get(key)?.title ?? undefined));
  return (
    <>
      {tokens.map((t, k) => (
        <TokenView key={k} token={t} cwd={cwd} issues={by_key} />
      ))}
    </>
  );
};

// prompts of these review commands are drawn in the reviewer's colour
const TINTED = ["/greptile", "/greploop", "/cli-review", "/check-pr"];
export const is_tinted = (text: string) => {
  const head = text.trimStart().split(/\s/)[0].split(":")[0].toLowerCase();
  return TINTED.includes(head);
};
