// The records the back end sends: AgentEvent and its 26 payload kinds, and
// the companion records. Members keep their wire keys so names grep across
// the C++ and TypeScript sides.

export type Harness = "claude_code" | "codex" | "pi" | "fx" | "grok" | (string & {});

export type Subagent = Readonly<{ id: string; label: string | null }>;

export type BlockRef = Readonly<{ messageId: string; index: number }>;

export type BlockType =
  | Readonly<{ type: "text" }>
  | Readonly<{ type: "thinking" }>
  | Readonly<{ type: "tool_use"; id: string; name: string }>;

export type ImageRef = Readonly<{ path: string | null; url: string | null; mimeType: string | null }>;

export type IssueRef = Readonly<Record<string, unknown>>;

export type PermissionMode = "default" | "plan" | "manual" | "acceptEdits" | "auto" | "dontAsk" | "bypassPermissions";
export type ApprovalPolicy = "plan" | "manual" | "auto" | "dontAsk" | "bypassPermissions";

export type McpServer = Readonly<{ name: string; status: string }>;
export type AgentSettings = Readonly<{
  model: string | null;
  approvalPolicy: PermissionMode | null;
  sandbox: string | null;
  writableRoots: readonly string[];
  networkAccess: boolean | null;
  fastMode: string | null;
}>;

export type ContextWindow = Readonly<{ usedTokens: number; maxTokens: number }>;
export type ModelUsage = Readonly<{
  model: string;
  inputTokens: number | null;
  outputTokens: number | null;
  cachedInputTokens: number | null;
  cacheWriteTokens: number | null;
  webSearchRequests: number | null;
  costUsd: number | null;
  contextWindow: number | null;
  maxOutputTokens: number | null;
}>;
export type Usage = Readonly<{
  inputTokens: number | null;
  outputTokens: number | null;
  cachedInputTokens: number | null;
  cacheWriteTokens: number | null;
  reasoningTokens: number | null;
  totalTokens: number | null;
  costUsd: number | null;
  contextWindow: ContextWindow | null;
  model: string | null;
  perModel: readonly ModelUsage[];
}>;

export type ToolType = "shell" | "file_read" | "file_edit" | "search" | "web" | "mcp" | "subagent_spawn" | "other";

export type ToolResult = Readonly<{
  text: string;
  isError: boolean;
  structured: unknown;
  exitCode: number | null;
  durationMs: number | null;
  images: readonly ImageRef[];
}>;

export type FileChange = "add" | "update" | "delete";
export type FileEdit = Readonly<{ path: string; change: FileChange; unifiedDiff: string | null; movePath?: string }>;

export type PermissionOptionKind = "once" | "always_rule" | "always_directory" | "switch_mode" | "deny";
export type PermissionBehavior = "allow" | "deny";
export type PermissionOption = Readonly<{ id: string; label: string; kind: PermissionOptionKind; behavior: PermissionBehavior }>;
export type QuestionOption = Readonly<{ label: string; description: string | null; preview: string | null }>;
export type Question = Readonly<{
  question: string;
  header: string | null;
  multiSelect: boolean;
  options: readonly QuestionOption[];
  freeText: boolean;
}>;
export type BackgroundTask = Readonly<{ taskId: string; taskType: string; description: string }>;
export type MessageSender = Readonly<{ sessionId: string; title: string }>;

export type TurnStarted = Readonly<{
  type: "turn_started";
  cwd: string | null;
  model: string | null;
  harnessVersion: string | null;
  tools: readonly string[];
  mcpServers: readonly McpServer[];
  subagentTypes: readonly string[];
  settings: AgentSettings | null;
}>;
export type TurnCompleted = Readonly<{
  type: "turn_completed";
  status: "success" | "error";
  stopReason: string | null;
  finalText: string | null;
  usage: Usage | null;
  durationMs: number | null;
  head: string | null;
  authFailed: boolean;
}>;
export type UserMessage = Readonly<{
  type: "user_message";
  text: string;
  images: readonly ImageRef[];
  issues: readonly IssueRef[];
  baseline: string | null;
  queued: boolean;
  from: MessageSender | null;
  cwd: string | null;
}>;
export type AssistantText = Readonly<{ type: "assistant_text"; block: BlockRef | null; text: string }>;
export type Reasoning = Readonly<{ type: "reasoning"; block: BlockRef | null; text: string; encrypted: boolean }>;
export type Delta =
  | Readonly<{ type: "delta"; delta: "block_start"; block: BlockRef; blockType: BlockType }>
  | Readonly<{ type: "delta"; delta: "text_delta"; block: BlockRef; text: string }>
  | Readonly<{ type: "delta"; delta: "input_delta"; block: BlockRef; partialJson: string }>
  | Readonly<{ type: "delta"; delta: "block_stop"; block: BlockRef }>;
export type ToolCallStarted = Readonly<{
  type: "tool_call_started";
  callId: string;
  name: string;
  toolType: ToolType;
  input: unknown;
  rawInput: string | null;
  title: string | null;
}>;
export type ToolCallCompleted = Readonly<{
  type: "tool_call_completed";
  /** the callId of the tool_call_started this ends */
  callId: string;
  result: ToolResult;
}>;
export type FileEdits = Readonly<{ type: "file_edits"; callId: string | null; edits: readonly FileEdit[] }>;
export type SubagentStarted = Readonly<{
  type: "subagent_started";
  agentId: string;
  label: string;
  description: string | null;
  prompt: string | null;
}>;
export type SubagentProgress = Readonly<{
  type: "subagent_progress";
  agentId: string;
  description: string | null;
  lastTool: string | null;
  usage: Usage | null;
}>;
export type SubagentCompleted = Readonly<{
  type: "subagent_completed";
  agentId: string;
  status: string;
  summary: string | null;
  usage: Usage | null;
}>;
export type BackgroundTasksChanged = Readonly<{ type: "background_tasks_changed"; tasks: readonly BackgroundTask[] }>;
export type UsageUpdate = Readonly<{ type: "usage_update" } & Usage>;
export type RateLimited = Readonly<{
  type: "rate_limited";
  status: string | null;
  resetsAt: string | null;
  limitType: string | null;
  overageStatus: string | null;
  usingOverage: boolean;
  overageDisabledReason: string | null;
}>;
export type PermissionRequested = Readonly<{
  type: "permission_requested";
  requestId: string;
  toolUseId: string;
  toolName: string;
  displayName: string | null;
  title: string | null;
  description: string | null;
  input: unknown;
  blockedPath: string | null;
  decisionReason: string | null;
  decisionReasonType: string | null;
  agentId: string | null;
  options: readonly PermissionOption[];
}>;
export type QuestionsAsked = Readonly<{
  type: "questions_asked";
  requestId: string;
  toolUseId: string;
  questions: readonly Question[];
}>;
export type PermissionDecided = Readonly<{
  type: "permission_decided";
  requestId: string;
  toolUseId: string;
  behavior: PermissionBehavior;
  label: string;
  automatic: boolean;
}>;
export type PermissionDenied = Readonly<{ type: "permission_denied"; toolName: string; toolUseId: string; message: string }>;
export type FastModeNotice = Readonly<{ type: "fast_mode_notice"; text: string }>;
export type ModelRequestStarted = Readonly<{ type: "model_request_started" }>;
export type ContextCompactionStarted = Readonly<{ type: "context_compaction_started" }>;
export type ApiRetry = Readonly<{
  type: "api_retry";
  attempt: number;
  maxRetries: number;
  status: number | null;
  reason: string | null;
}>;
export type ContextCompacted = Readonly<{
  type: "context_compacted";
  trigger: string | null;
  preTokens: number | null;
  postTokens: number | null;
  durationMs: number | null;
}>;
export type ErrorSource = "harness" | "parser" | "process";
// "notice": news, not a failure (left out for an error)
export type ErrorPayload = Readonly<{ type: "error"; source: ErrorSource; message: string; fatal: boolean; level?: "error" | "notice" }>;
export type Unrecognized = Readonly<{ type: "unrecognized" }>;

export type AgentEventPayload =
  | TurnStarted
  | TurnCompleted
  | UserMessage
  | AssistantText
  | Reasoning
  | Delta
  | ToolCallStarted
  | ToolCallCompleted
  | FileEdits
  | SubagentStarted
  | SubagentProgress
  | SubagentCompleted
  | BackgroundTasksChanged
  | UsageUpdate
  | RateLimited
  | PermissionRequested
  | QuestionsAsked
  | PermissionDecided
  | PermissionDenied
  | FastModeNotice
  | ModelRequestStarted
  | ContextCompactionStarted
  | ApiRetry
  | ContextCompacted
  | ErrorPayload
  | Unrecognized;

export type AgentEvent = Readonly<{
  id: string;
  sessionId: string;
  harness: Harness;
  seq: number;
  ts: string;
  turnId: string | null;
  subagent: Subagent | null;
  payload: AgentEventPayload;
}>;

export type SessionStatus = "idle" | "in_progress" | "completed";

export type SessionIndexItem = Readonly<{
  sessionId: string;
  harness: Harness;
  cwd: string;
  projectPath: string;
  branch: string | null;
  worktreeName: string | null;
  worktreeRemoved: boolean;
  title: string;
  model: string;
  effort: string | null;
  effortAbove?: string;
  permissionMode: ApprovalPolicy;
  fast: boolean;
  status: SessionStatus;
  forkFrom: string | null;
  threadId: string | null;
  issues: readonly IssueRef[];
  parentSessionId: string | null;
  created: string;
  modified: string;
  archived: boolean;
  pinned: boolean;
  hidden: boolean;
}>;

export const assertNever = (value: never): never => {
  throw new Error(`unexpected value ${JSON.stringify(value)}`);
};
