#pragma once
// Prompt delivery and live controls: what the session manager and the
// harness readers call besides the Session members.
#include "session/session.h"

#include <string>
#include <string_view>

namespace tolk::session {

// The context put on a hand-over failure; the prompt entry looks for it.
inline constexpr std::string_view UNDELIVERED = "couldn't hand the prompt to the agent";
bool is_undelivered(Fail const& error);

// Switches what changed in the running agent the way its harness allows
// and stores the applied values in the session.
rt::Task<Result<void>> apply_live_controls(Session& session, std::optional<Model> model,
    std::string requested_model_id, std::optional<Effort> effort, ApprovalPolicy permission_mode, bool fast);

// An "error" event " This message could not be sent: <text>", logged and emitted.
rt::Task<void> report_send_failure(Harness harness, std::string session_id, std::string text, SeqCounter seq);
// An "error" event (source process, not fatal), emitted and logged.
rt::Task<void> report_session_error(Harness harness, std::string session_id, std::string message, SeqCounter seq);

// Stores the status in the index and emits "session_status".
rt::Task<void> publish_status(std::string session_id, SessionStatus status);

// Hands every queued message to the agent (fx: all in one turn).
rt::Task<void> flush_queued(Harness harness, std::string session_id, SharedQueue queue, SeqCounter seq,
    Transport transport, SharedStatus status);

// What the Claude Code launch hands its reader tasks: the child's output
// streams and the session's shared state.
struct ClaudeReaders {
    std::string session_id;
    std::filesystem::path work_dir;
    proc::PipeReader stdout_pipe;
    proc::PipeReader stderr_pipe;
    SeqCounter seq;
    SharedStatus status;
    SharedPending pending;
    std::shared_ptr<ClaudeStdin> input;
    SharedQueue queue;
};
// Spawns the stdout task (parse, map, ingest) and the stderr drain, both
// detached.
void spawn_claude_readers(ClaudeReaders readers);

} // namespace tolk::session
