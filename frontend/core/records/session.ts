// The sessions' records as the back end sends them.
import type { AgentEvent, SessionIndexItem } from "../events";

export type LoadedSession = SessionIndexItem & { events: readonly AgentEvent[]; olderBefore: number | null };
export type QueuedMessage = Readonly<{ id: string; sessionId: string; text: string; attachmentPaths: readonly string[] }>;
export type Attachment = Readonly<{ path: string; name: string; mimeType: string | null; size: number; isImage: boolean; preview: string | null }>;
export type SendOutcome = Readonly<{ snapshot: LoadedSession | null; queued: QueuedMessage | null; issues: SessionIndexItem["issues"] }>;
