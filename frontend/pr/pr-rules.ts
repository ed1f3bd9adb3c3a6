// The pure rules the pull-request panel draws from: the merge status, check
// counts, comment text.
import { error_text } from "../core/bridge";
import type { CheckState, PrCheck, PullRequest } from "../core/records/github";
export type { CheckState, PrCheck, PrComment, PullRequest } from "../core/records/github";

/** A rejection that carries a {kind, detail} record, as an object or as its JSON text. */
export const error_record = (error: unknown): unknown => {
  if (typeof error === "string" && error.startsWith("{")) {
    try {
      return JSON.parse(error);
    } catch {
      return error;
    }
  }
  return error;
};


export type PrErrorKind = "no_cli" | "not_authenticated" | "no_remote" | "other";
export type PrError = Readonly<{ kind: PrErrorKind; detail: string }>;

/** A command's rejection as the panel reads it: the back end's record, else its text as "other". */
export const pr_error = (error: unknown): PrError => {
  error = error_record(error);
  if (error && typeof error === "object" && typeof (error as { kind?: unknown }).kind === "string") {
    const { kind, detail } = error as { kind: string; detail?: unknown };
    const known = kind === "no_cli" || kind === "not_authenticated" || kind === "no_remote";
    return { kind: known ? kind : "other", detail: typeof detail === "string" ? detail : "" };
  }
  return { kind: "other", detail: error_text(error) };
};

export const pr_error_text = (e: PrError) =>
  e.kind === "no_cli"
    ? "GitHub CLI (gh) is not installed."
    : e.kind === "not_authenticated"
      ? "GitHub CLI is not logged in. Run `gh auth login` to see pull requests here."
      : e.kind === "no_remote"
        ? "This directory has no GitHub remote."
        : e.detail;

export type Tone = "ready" | "blocked" | "pending" | "conflict" | "neutral";
export type PrStatus = Readonly<{ status: string; tone: Tone; label: string; detail: string | null }>;

export const pr_status = (pr: PullRequest): PrStatus => {
  const s = pr.mergeStateStatus;
  if (pr.state === "MERGED") return { status: "merged", tone: "neutral", label: "Merged", detail: null };
  if (pr.state === "CLOSED") return { status: "closed", tone: "neutral", label: "Closed without merging", detail: null };
  if (pr.mergeable === "CONFLICTING" || s === "DIRTY")
    return { status: "conflict", tone: "conflict", label: "Conflicts with base", detail: `Resolve against ${pr.baseRefName} before merging.` };
  if (pr.isDraft) return { status: "draft", tone: "neutral", label: "Draft", detail: "Mark ready to request review and merge." };
  // the back end sends an empty text where GitHub had no value
  if (pr.mergeable === "UNKNOWN" || !pr.mergeable || !s) return { status: "unknown", tone: "pending", label: "Checking mergeability…", detail: null };
  if (s === "BEHIND") return { status: "behind", tone: "blocked", label: `Behind ${pr.baseRefName}`, detail: "Update the branch before merging." };
  if (s === "BLOCKED") {
    const detail =
      pr.reviewDecision === "CHANGES_REQUESTED"
        ? "Changes were requested."
        : pr.reviewDecision === "REVIEW_REQUIRED"
          ? "A review is required."
          : "A required check or rule is not satisfied.";
    return { status: "blocked", tone: "blocked", label: "Blocked", detail };
  }
  if (s === "UNSTABLE") return { status: "unstable", tone: "pending", label: "Checks not passing", detail: "Merging is allowed, but something is red." };
  if (s === "UNKNOWN") return { status: "unknown", tone: "pending", label: "Checking mergeability…", detail: null };
  return { status: "ready", tone: "ready", label: "Ready to merge", detail: null };
};

/** "<n> failing · <n> running · <n> passed", the zero parts left out. */
export const checks_summary = (checks: readonly PrCheck[]) => {
  const count = (states: CheckState[]) => checks.filter((c) => states.includes(c.state)).length;
  const parts: [number, string][] = [
    [count(["failure"]), "failing"],
    [count(["pending"]), "running"],
    [count(["success"]), "passed"],
  ];
  return parts
    .filter(([n]) => n > 0)
    .map(([n, word]) => `${n} ${word}`)
    .join(" · ");
};

/** The pull requests the tab counts: those not merged. */
export const tab_count = (prs: readonly PullRequest[]) => prs.filter((p) => p.state !== "MERGED").length;

/** Whether some open pull request waits on GitHub (polled faster then). */
export const something_pending = (prs: readonly PullRequest[]) =>
  prs.some((p) => p.state === "OPEN" && (p.mergeable === "UNKNOWN" || p.checks.some((c) => c.state === "pending")));

// GitHub bots append reference lines like "[some-name]: #123" that render as nothing
const LINK_REFERENCE = /^\[[A-Za-z-]+\]: #.*(?:\r?\n|$)/gm;
const HTML_COMMENT = /<!--[\s\S]*?-->/g;

export const comment_body = (body: string) => body.replace(LINK_REFERENCE, "").replace(HTML_COMMENT, "").trim();

const PREVIEW_SCAN = 4000;
const ENTITIES: Readonly<Record<string, string>> = { amp: "&", lt: "<", gt: ">", quot: '"', "#39": "'", nbsp: " " };

const clean_line = (line: string) =>
  line
    .replace(/<[^>]*>/g, " ")
    .replace(/&(amp|lt|gt|quot|#39|nbsp);/g, (_, name: string) => ENTITIES[name])
    .replace(/\s+/g, " ")
    .trim()
    .replace(/^#{1,6}\s*/, "");

const LINK = /!?\[([^\][]*)\]\([^()]*\)/g;
// links nest (a badge image inside a link): replace from the inside out
const replace_links = (line: string, by: string) => {
  for (let before = ""; before !== line; ) [before, line] = [line, line.replace(LINK, by)];
  return line;
};

const strip_marks = (line: string) => replace_links(line, "$1").replace(/[*_`]/g, "").trim();

/** The one-line preview of a collapsed comment. */
export const comment_preview = (body: string) => {
  const lines = comment_body(body).slice(0, PREVIEW_SCAN).split("\n");
  let first_any = "";
  for (const raw of lines) {
    const line = clean_line(raw);
    const text = strip_marks(line);
    if (text === "") continue;
    if (first_any === "") first_any = text;
    // a line made only of links (badges, anchors) says nothing on its own
    const blanked = replace_links(line, "").replace(/[*_`]/g, "").trim();
    if (blanked !== "") return text;
  }
  return first_any;
};

export const METHOD_LABELS = { squash: "Squash and merge", merge: "Create a merge commit", rebase: "Rebase and merge" } as const;
export const METHOD_NOTES = {
  squash: "All commits become one new commit on the base.",
  merge: "Every commit is kept, plus a merge commit joining the two histories.",
  rebase: "Each commit is replayed onto the base. Linear history, new SHAs.",
} as const;
export type MergeMethod = keyof typeof METHOD_LABELS;
