// The session state and its operations, as the views and the composer see
// them. The parts: state (the store, selectors, read marks, eviction, and
// the hooks that wire it to the composer), loading, sending, streaming and
// operations.
export {
  api_retry_of,
  badge_count,
  compacting_of,
  context_usage_of,
  is_busy,
  live_status,
  mark_read,
  markSessionUnread,
  merge_snapshot,
  selected_session,
  SESSION,
  setError,
  setOnScreen,
  setCrewSeen,
  visible_in_focus,
  book,
  set_focused,
  show_error,
  shown_error,
  STREAMING,
  type Attachment,
  type Choices,
  type LoadedSession,
  type QueuedEntry,
  type QueuedMessage,
  type SendOutcome,
  type SessionState,
  type StreamingBlock,
} from "./state";
export { ensureLoaded, first_index, first_screen, handleNewSession, handleSelectSessionIndexItem, loadOlderTurns, OLDER_TURNS, OPEN_TURNS, on_index_loaded, showSettled, start_session_state } from "./loading";
export { handleAnswerQuestions, handleCancelQueued, handleInterrupt, handleRespondPermission, handleSendMsg, handleStopTask } from "./sending";
export { on_agent_event, on_session_status } from "./streaming";
export { deleteSession, detachSession, forkSession, removeWorktree, setSessionFlags, worktree_offered } from "./operations";
export { wire_app, type SessionHooks } from "./state";
