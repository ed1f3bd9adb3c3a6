// The pull-request records as the back end sends them.
export type CheckState = "success" | "failure" | "pending" | "skipped" | "cancelled" | "neutral";
export type PrCheck = Readonly<{ name: string; state: CheckState; url: string | null; workflow: string | null; avatar: string | null }>;
export type PrComment = Readonly<{
  kind: "comment" | "approved" | "changes_requested" | "reviewed";
  author: string;
  avatar: string | null;
  body: string;
  createdAt: string;
  url?: string;
  path: string | null;
  resolved: boolean;
  replies: readonly PrComment[];
}>;
export type PullRequest = Readonly<{
  number: number;
  title: string;
  url: string;
  state: "OPEN" | "MERGED" | "CLOSED" | (string & {});
  isDraft: boolean;
  baseRefName: string;
  headRefName: string;
  headRefExists: boolean;
  isCrossRepository: boolean;
  mergeable: string | null;
  mergeStateStatus: string | null;
  reviewDecision: string | null;
  checks: readonly PrCheck[];
  comments: readonly PrComment[];
  additions: number;
  deletions: number;
  updatedAt: string;
}>;
export type PrMark = Readonly<{
  number: number;
  headRefName: string;
  isDraft: boolean;
  state: "OPEN" | "MERGED" | "CLOSED" | (string & {});
  checksState: "RUNNING" | "FAILING" | "CLEAR" | (string & {});
  mergeable: string | null;
  mergeStateStatus: string | null;
}>;
