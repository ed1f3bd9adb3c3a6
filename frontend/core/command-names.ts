// The command names as values, without the bridge: the fake back end of the
// tests and the contract test read them too.
import type { CommandName } from "./commands";

// Keyed by the union: a name missing here, or one the union lacks, fails to compile.
const NAMES: Readonly<Record<CommandName, true>> = {
  send_msg: true,
  cancel_queued: true,
  interrupt_session: true,
  stop_task: true,
  respond_permission: true,
  answer_questions: true,
  mark_session_read: true,
  list_session_index_items: true,
  get_session_by_id: true,
  get_session_page: true,
  set_session_flags: true,
  fork_session: true,
  remove_session_worktree: true,
  delete_session: true,
  detach_session: true,
  session_index_item: true,
  worktree_disposition: true,
  list_models: true,
  refresh_models: true,
  set_fx_provider: true,
  agent_availability: true,
  list_projects: true,
  add_project: true,
  remove_project: true,
  set_last_selected_project: true,
  list_branches: true,
  checkout_branch: true,
  list_slash_commands: true,
  warm_file_index: true,
  search_files: true,
  read_attachments: true,
  paste_attachments: true,
  work_status: true,
  track_feature: true,
  track_active_day: true,
  open_login_terminal: true,
  check_agent_updates: true,
  update_agent: true,
  update_agent_in_terminal: true,
  pr_marks: true,
  check_update: true,
  install_update: true,
  prs_for_branch: true,
  merge_pr: true,
  mark_pr_ready: true,
  reopen_pr: true,
  delete_branch: true,
  recheck_gh: true,
  list_issues: true,
  list_issue_filters: true,
  get_issue: true,
  update_issue: true,
  fetch_issue_asset: true,
  github_repo: true,
  unlink_issue: true,
  get_integrations: true,
  connect_linear: true,
  disconnect_linear: true,
  start_transcription: true,
  transcription_level: true,
  stop_transcription: true,
  retry_transcription: true,
  cancel_transcription: true,
  transcription_status: true,
  download_transcription_model: true,
  cancel_transcription_download: true,
  delete_transcription_model: true,
  select_transcription_model: true,
  select_transcription_device: true,
  set_transcription_mute: true,
  agent_accounts: true,
  agent_auth_options: true,
  add_agent_account: true,
  sign_out_agent: true,
  run_agent_login: true,
  get_settings: true,
  set_analytics_enabled: true,
};

/** Every command the page can call. */
export const COMMAND_NAMES = Object.keys(NAMES) as readonly CommandName[];

/**
 * The commands the back end's table names but nothing serves yet. Their
 * refusal is expected: the control that needs one hides, and no error is
 * shown. The contract test keeps this list equal to what tolk-invoke refuses.
 */
export const NOT_SERVED: readonly CommandName[] = [];

/** The back end's exact refusal of a command in its table that nothing serves. */
export const not_available_text = (name: string) => `${name} is not available yet`;

