// The sessions' records as the back end sends them.
import type { AgentEvent, SessionIndexItem } from "../events";

export type LoadedSession = SessionIndexItem & { events: readonly AgentEvent[]; olderBefore: number | null };
export type QueuedMessage = Readonly<{ id: string; sessionId: string; text: string; attachmentPaths: readonly string[] }>;
export type Attachment = Readonly<{ path: string; name: string; mimeType: string | null; size: number; isImage: boolean; preview: string | null }>;
export type SendOutcome = Readonly<{ snapshot: LoadedSession | null; queued: QueuedMessage | null; issues: SessionIndexItem["issues"] }>;

/**
 * A fork into a new worktree before its first prompt: the worktree is made
 * then, so its folder is not there yet and nothing can be read from it.
 */
export const worktree_to_make = (s: SessionIndexItem | undefined): boolean =>
  s !== undefined && s.forkFrom !== null && s.worktreeName !== null && !s.worktreeRemoved && s.cwd === `${s.projectPath}/.claude/worktrees/${s.worktreeName}`;
export const WORKTREE_AT_FIRST_PROMPT = "The worktree is made at the first prompt.";
