// The back-end commands: one table of names with their arguments and
// answers, and the records only they carry. Optional arguments are passed
// as null: the back end reads an absent key and null alike, but the table
// keeps every key visible at the call site. Types alone, so the command
// names and the state modules import it without importing each other.
import type { Model } from "../choices";
import type { AgentEvent, ApprovalPolicy, Harness, SessionIndexItem, SessionStatus } from "../events";
import type { Attachment, LoadedSession, QueuedMessage, SendOutcome } from "./session";
import type { BranchList, Project } from "./projects";
import type { SlashCommand } from "./harness";
import type { BrowserTab, ChromiumStatus, LocalServer } from "./browser";
import type { PrMark, PullRequest } from "./github";
import type { Issue, IssueAsset, IssueDetail, IssueFilters, IssueQuery, IssueRef, IntegrationsView } from "./issues";
import type { StartRefusal, TranscribeOutcome, TranscriptionStatus } from "./transcription";
import type { AgentAccounts, AgentAvailability, AuthOption } from "./agents";

/** Who the analytics client reports as, and where; null while analytics is off. */
/** analyticsAvailable: false when the build names no analytics service, so the stored choice changes nothing */
export type SettingsView = Readonly<{ analyticsEnabled: boolean; analyticsLocked: boolean; analyticsAvailable: boolean }>;
export type SurveyIdentity = Readonly<{ key: string; host: string; distinctId: string; personProperties: Readonly<Record<string, unknown>> }>;
export type AgentUpdate = Readonly<{ harness: Harness; label: string; current: string; latest: string }>;
export type WorkStatus = Readonly<{ dirty: number; branch: string | null; upstream: string | null; ahead: number; defaultBranch: string | null; aheadOfBase: number | null }>;
export type FileMatch = Readonly<{ path: string; name: string; dir: string }>;
export type ChangedFile = Readonly<{ path: string; oldPath?: string | null; status: "added" | "modified" | "deleted" | "renamed"; added: number; removed: number; binary: boolean }>;
export type ChangeSet = Readonly<{ base: string; head: string; files: readonly ChangedFile[]; added: number; removed: number }>;
export type FileVersions = Readonly<{ oldText?: string | null; newText?: string | null; unreadable?: "binary" | "too_large" | null }>;
export type Commit = Readonly<{ sha: string; parent?: string | null; subject: string; body: string; author: string; authorEmail: string; authoredAt: string }>;
export type DirEntry = Readonly<{ name: string; path: string; isDir: boolean; ignored: boolean }>;
/** What a session's worktree holds that would go with it, and who else works in it (titles). */
export type WorktreeDisposition = Readonly<{
  exists: boolean;
  changedFiles: number;
  unpushedCommits: number;
  lockedBy: string | null;
  damaged?: boolean;
  sharedWith?: readonly string[];
}>;
export type FileBody = Readonly<{ kind: "text"; text: string }> | Readonly<{ kind: "image"; dataUrl: string }> | Readonly<{ kind: "video"; path: string }>;
/** inTerminal: an editor that runs in a terminal window (Vim and the like) */
export type ExternalApp = Readonly<{ kind: string; name: string; path: string; icon?: string | null; inTerminal?: boolean }>;
type Log = Command<{ cwd: string; limit: number; skip: number }, Commit[]>;

type Command<Args, Answer> = { args: Args; answer: Answer };
type Session = { sessionId: string };

type Commands = {
  send_msg: Command<
    Session & {
      prompt: string;
      attachmentPaths: readonly string[];
      harness: Harness;
      model: string;
      effort: string | null;
      permissionMode: ApprovalPolicy;
      fast: boolean;
      cwd: string;
      branch: string | null;
      useWorktree: boolean;
      worktreeName: string | null;
      isNewSession: boolean;
    },
    SendOutcome
  >;
  cancel_queued: Command<Session, QueuedMessage | null>;
  interrupt_session: Command<Session, null>;
  stop_task: Command<Session & { taskId: string }, null>;
  respond_permission: Command<Session & { requestId: string; optionId: string }, null>;
  answer_questions: Command<Session & { requestId: string; answers: Readonly<Record<string, string>> }, null>;
  mark_session_read: Command<Session & { read: boolean }, SessionStatus | null>;
  list_session_index_items: Command<{ archived: boolean }, SessionIndexItem[]>;
  // the live list's rows that the first `rows` rows of each section are made from, and how many the whole list holds
  first_session_index_items: Command<{ rows: number }, { items: SessionIndexItem[]; total: number }>;
  get_session_by_id: Command<Session & { turns: number | null }, LoadedSession | null>;
  get_session_page: Command<Session & { before: number; turns: number }, { events: AgentEvent[]; olderBefore: number | null }>;
  set_session_flags: Command<Session & { archived: boolean | null; pinned: boolean | null; hidden: boolean | null }, SessionIndexItem | null>;
  fork_session: Command<Session & { forkId: string; worktree: boolean }, LoadedSession>;
  // `shown`: what the user was told would go; the back end refuses when the worktree holds more by then
  remove_session_worktree: Command<Session & { shown: WorktreeDisposition | null }, SessionIndexItem>;
  delete_session: Command<Session & { shown: WorktreeDisposition | null }, boolean>;
  detach_session: Command<Session, SessionIndexItem>;
  session_index_item: Command<Session, SessionIndexItem | null>;
  worktree_disposition: Command<Session, WorktreeDisposition>;
  list_models: Command<{ harness: Harness | null }, Model[]>;
  refresh_models: Command<Record<string, never>, null>;
  set_fx_provider: Command<{ provider: string }, null>;
  agent_availability: Command<Record<string, never>, AgentAvailability[]>;
  list_projects: Command<Record<string, never>, Project[]>;
  add_project: Command<{ path: string }, Project[]>;
  remove_project: Command<{ path: string }, Project[]>;
  set_last_selected_project: Command<{ path: string }, null>;
  list_branches: Command<{ cwd: string }, BranchList>;
  checkout_branch: Command<{ cwd: string; branch: string; stash: boolean }, BranchList>;
  list_slash_commands: Command<{ cwd: string; harness: Harness }, SlashCommand[]>;
  warm_file_index: Command<{ cwd: string }, null>;
  search_files: Command<{ cwd: string; query: string; limit: number }, FileMatch[]>;
  read_attachments: Command<{ paths: readonly string[] }, Attachment[]>;
  paste_attachments: Command<Record<string, never>, string[]>;
  work_status: Command<{ cwd: string }, WorkStatus>;
  track_feature: Command<{ feature: string }, null>;
  track_active_day: Command<Record<string, never>, null>;
  analytics_identity: Command<Record<string, never>, SurveyIdentity | null>;
  open_login_terminal: Command<{ harness: Harness; cwd: string }, null>;
  check_agent_updates: Command<Record<string, never>, { harness: Harness; update: AgentUpdate | null; error?: string }[]>;
  update_agent: Command<{ harness: Harness }, AgentUpdate | null>;
  update_agent_in_terminal: Command<{ harness: Harness }, null>;
  pr_marks: Command<{ cwd: string }, PrMark[]>;
  check_update: Command<{ channel: "stable" | "beta" }, null>;
  install_update: Command<Record<string, never>, null>;
  cli_unreachable: Command<Record<string, never>, string | null>;
  take_list_rebuilt: Command<Record<string, never>, string[]>;
  prs_for_branch: Command<{ cwd: string; branch: string }, PullRequest[]>;
  merge_pr: Command<{ cwd: string; number: number; method: "merge" | "squash" | "rebase" }, null>;
  mark_pr_ready: Command<{ cwd: string; number: number }, null>;
  reopen_pr: Command<{ cwd: string; number: number }, null>;
  delete_branch: Command<{ cwd: string; number: number }, null>;
  recheck_gh: Command<Record<string, never>, boolean>;
  list_issues: Command<{ query: IssueQuery; limit: number }, Issue[]>;
  list_issue_filters: Command<{ tracker: "linear" | "github"; repo: string | null }, IssueFilters>;
  get_issue: Command<{ identifier: string; id: string | null }, IssueDetail>;
  update_issue: Command<{ identifier: string; id: string; stateId: string | null; priority: string | null }, IssueDetail>;
  fetch_issue_asset: Command<{ url: string }, IssueAsset>;
  github_repo: Command<{ cwd: string }, string | null>;
  unlink_issue: Command<Session & { key: string }, IssueRef[]>;
  get_integrations: Command<Record<string, never>, IntegrationsView>;
  connect_linear: Command<{ key: string }, IntegrationsView>;
  disconnect_linear: Command<Record<string, never>, IntegrationsView>;
  start_transcription: Command<Record<string, never>, StartRefusal | null>;
  transcription_level: Command<Record<string, never>, number>;
  stop_transcription: Command<Record<string, never>, TranscribeOutcome>;
  retry_transcription: Command<{ path: string }, TranscribeOutcome>;
  cancel_transcription: Command<Record<string, never>, null>;
  transcription_status: Command<Record<string, never>, TranscriptionStatus>;
  download_transcription_model: Command<{ modelId: string }, null>;
  cancel_transcription_download: Command<{ modelId: string }, null>;
  delete_transcription_model: Command<{ modelId: string }, null>;
  select_transcription_model: Command<{ modelId: string | null }, null>;
  select_transcription_device: Command<{ device: string | null }, null>;
  set_transcription_mute: Command<{ mute: boolean }, null>;
  agent_accounts: Command<{ cwd: string; harness?: Harness }, AgentAccounts[]>;
  agent_auth_options: Command<{ harness: Harness; provider: string | null }, AuthOption[]>;
  add_agent_account: Command<{ harness: Harness; provider: string | null; auth: string; key: string | null }, null>;
  sign_out_agent: Command<{ harness: Harness; provider: string | null }, null>;
  // What the terminal was started with: the program's path and its arguments.
  run_agent_login: Command<{ harness: Harness; provider: string | null; auth: string; cwd: string }, string>;
  get_settings: Command<Record<string, never>, SettingsView>;
  set_analytics_enabled: Command<{ enabled: boolean }, SettingsView>;
  browser_tabs: Command<Session, BrowserTab[]>;
  browser_open: Command<Session & { url: string; newTab: boolean }, null>;
  browser_activate: Command<Session & { id: number }, null>;
  browser_close: Command<Session & { id: number }, null>;
  browser_move: Command<Session & { id: number; to: number }, BrowserTab[]>;
  browser_nav: Command<Session & { action: "back" | "forward" | "stop" | "reload" | "hard_reload" }, null>;
  browser_devtools: Command<Session, null>;
  browser_layout: Command<Session & { x: number; y: number; width: number; height: number; visible: boolean }, null>;
  /** a JPEG data URL of the visible page */
  browser_snapshot: Command<Session, string>;
  browser_shutter_ready: Command<{ shot: number }, null>;
  chromium_status: Command<Record<string, never>, ChromiumStatus>;
  chromium_download: Command<Record<string, never>, null>;
  chromium_remove: Command<Record<string, never>, null>;
  list_local_servers: Command<Session, LocalServer[]>;
  set_project_space: Command<{ path: string; space: string | null }, Project[]>;
  move_project: Command<{ path: string; delta: number }, Project[]>;
  retag_space: Command<{ from: string; to: string | null }, Project[]>;
  head_tree: Command<{ cwd: string }, string | null>;
  changes_since: Command<{ cwd: string; baseline: string; head: string | null }, ChangeSet>;
  file_change: Command<{ cwd: string; base: string; head: string; path: string; oldPath: string | null }, FileVersions>;
  log_commits: Log;
  log_branch_commits: Log;
  list_dir: Command<{ cwd: string; dir: string }, DirEntry[]>;
  read_file: Command<{ path: string }, FileBody>;
  read_doc: Command<{ path: string }, string>;
  save_doc: Command<{ path: string; text: string; expect: string | null }, "saved" | "stale">;
  watch_docs: Command<{ scope: string; paths: readonly string[] }, null>;
  list_open_apps: Command<Record<string, never>, ExternalApp[]>;
  open_in_app: Command<{ appPath: string; path: string }, null>;
};

export type CommandName = keyof Commands;
export type CommandArgs = { [K in CommandName]: Commands[K]["args"] };
export type CommandAnswer = { [K in CommandName]: Commands[K]["answer"] };
