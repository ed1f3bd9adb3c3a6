#pragma once
// Prompt delivery and live controls: what the session manager and the
// harness readers call besides the Session members.
#include "harness/claude_code/control.h"
#include "harness/rpc/client.h"
#include "harness/stderr_drain.h"
#include "json/codec.h"
#include "json/json.h"
#include "session/session.h"

#include <map>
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

// An "error" event "This message could not be sent: <text>", logged and emitted.
rt::Task<void> report_send_failure(LiveSession live, std::string text);
// An "error" event (source process, not fatal), logged and emitted; a
// notice is news, drawn as a note.
rt::Task<void> report_session_error(LiveSession live, std::string message, ErrorLevel level = ErrorLevel::Error);

// Appends `event` to the session's log behind whatever earlier failed
// writes left held (store/held_log.h), then emits it (as `shown` when given,
// the event's JSON as the page gets it): logged first, an event the page or
// a driver saw is never missing from the log when the process ends between
// the two. The first event held shows the page why, as an "error" event
// held behind it; a failure also prints `tag` and the error on stderr.
// A `status` the event brings is stored before either is told, and told
// after it, so that nothing shown is missing from the index either.
rt::Task<void> keep_and_show(std::string session_id, Harness harness, SeqCounter seq, AgentEvent event, std::string_view tag,
    std::optional<std::string> shown = std::nullopt, std::optional<SessionStatus> status = std::nullopt);

// Stores the status in the index and emits "session_status".
rt::Task<void> publish_status(std::string session_id, SessionStatus status);
// Stores it only, returning the "session_status" payload that tells it.
rt::Task<std::string> store_status(std::string session_id, SessionStatus status);

// Hands every queued message to the agent (fx: all in one turn).
rt::Task<void> flush_queued(LiveSession live);

// ---- prompt delivery

// One prompt as the user or a sending session wrote it.
struct Prompt {
    std::string text;
    std::vector<std::string> attachment_paths;
    std::vector<IssueRef> issues;
    std::optional<std::string> baseline;
    std::optional<MessageSender> from;
};
struct DeliveryFlags {
    bool queued = false; // the prompt waited in the queue
    bool steer = false;  // joins a running Pi or Grok turn
    bool deliver = true; // false: record it and stop (fx folds prompts into one turn)
};
// Records the prompt as a user_message (logged, then emitted) and hands it
// to the agent; the prepared text, or the error. A hand-over failure leaves
// the message recorded.
rt::Task<Result<std::string>> deliver_prompt(LiveSession live, Prompt prompt, DeliveryFlags flags);
// Opens one turn on an ACP transport (fx, Grok); none for every other one.
rt::Task<std::optional<Result<void>>> open_turn(Transport transport, std::string text);
// The only writer of claude's stdin: one compact JSON line under its lock.
// A line the agent does not read in time kills it and marks the session
// broken, as does a stop request while the line waits.
rt::Task<Result<void>> write_line(std::shared_ptr<ClaudeStdin> input, json::Json value);
rt::Task<Result<void>> write_line(std::shared_ptr<ClaudeStdin> input, harness::claude_code::control::ControlLine line);
// Whether the agent is ending: killed for not reading its input, or a
// claude that refused to start. Nothing more is written to it.
bool is_broken(Session const& session);
bool is_broken(Transport const& transport);
// The agent in a slot's `held` exited or was killed: a running turn is
// closed with an error, the waiting prompts are reported as not sent, the
// slot is emptied (the next prompt starts a new agent) and the agent is
// reaped. Called with the slot's lock held.
// `last_stderr` is what the agent last wrote to stderr: an agent that dies
// at once says why only there, so the turn's error quotes it.
rt::Task<void> retire_agent(std::optional<Session>& held, std::vector<std::string> last_stderr = {});
// A session taken out of its slot to be stopped, before its agent is
// stopped: a running turn is closed for it as the agent's exit would close
// it, and stored: what it streamed is logged, the reason's notice (an
// "error" event), a turn end with stop reason "interrupted", "completed"
// published, the waiting prompts reported not sent. Whatever the agent
// prints afterwards is dropped. Deleted only drops.
rt::Task<void> end_stopped_turn(LiveSession live, StopReason why);
// The core of both ends: when a turn runs, its streamed text is logged, then
// `notice`, then (when `close`) the turn end; the tracker is left idle and
// retired, "completed" published, the queue stranded.
rt::Task<void> cut_turn(LiveSession live, std::optional<std::string> notice, bool close);
// The text and thinking a turn streamed and no finished block holds yet,
// shown and logged as finished blocks.
rt::Task<void> keep_streamed(LiveSession const& live, std::vector<StreamedBlock> streamed);
// The notice a stop gives the turn it cut, none for the application's exit.
std::optional<std::string> stopped_turn_notice(StopReason why);
// The error of a turn the agent's exit cut short, with its last stderr lines.
std::string exited_mid_turn_message(std::vector<std::string> const& last_stderr);
// stdout and stderr close together when an agent exits, but the stderr
// drain may still hold the last lines: waits for it to finish, a little (a
// grandchild holding stderr open must not stall the session's end).
rt::Task<void> await_stderr_end(harness::StderrTail const& tail);
// The agent's output ended (it exited or crashed). Unless the session was
// taken out of its slot on purpose, it is retired there, quoting `last_stderr`.
rt::Task<void> settle_exited_agent(std::string session_id, SharedStatus status, std::vector<std::string> last_stderr = {});

// The two drains flush_queued chooses between.
rt::Task<void> deliver_batch(LiveSession live);
rt::Task<void> flush_one_per_turn(LiveSession live);
// When the agent's output ends: records every waiting prompt and reports
// each as not sent.
rt::Task<void> strand_queue_on_exit(LiveSession live);

// After "session/cancel" to an Agent Client Protocol agent (fx, Grok): each
// permission request still waiting is answered "cancelled", as the protocol
// asks of a client that cancels, and shown decided as "Stopped" (not
// logged). Question dialogs wait on. A failed answer is printed on stderr.
void settle_cancelled_permissions(Session& session, harness::rpc::RpcClient const& client);

// The permission_decided event of an answered question dialog (not logged).
AgentEvent dialog_decided(std::string session_id, Harness harness, SeqCounter const& seq, std::string request_id,
    std::string tool_use_id, bool skipped);

// ---- the front-end commands of delivery

rt::Task<Result<std::optional<SessionStatus>>> mark_session_read(std::string session_id, bool read);
// The newest waiting prompt, taken back; none when nothing waits.
rt::Task<std::optional<QueuedMessage>> cancel_queued(std::string session_id);
// Stops the turn that ran when the stop arrived (`arrival`, next_arrival;
// 0: now), or one a prompt that arrived before it opens; nothing else.
rt::Task<Result<void>> interrupt_session(std::string session_id, std::uint64_t arrival = 0);
rt::Task<Result<void>> stop_task(std::string session_id, std::string task_id);
rt::Task<Result<void>> respond_permission(std::string session_id, std::string request_id, std::string option_id);
rt::Task<Result<void>> answer_questions(std::string session_id, std::string request_id,
    std::map<std::string, std::string> answers);

// What the Claude Code launch hands its reader tasks: the child's output
// streams and the session's shared state.
struct ClaudeReaders {
    std::string session_id;
    std::filesystem::path work_dir;
    rt::proc::PipeReader stdout_pipe;
    rt::proc::PipeReader stderr_pipe;
    SeqCounter seq;
    SharedStatus status;
    SharedPending pending;
    std::shared_ptr<ClaudeStdin> input;
    SharedQueue queue;
    // Made by spawn_claude_readers; the stdout reader quotes it when claude dies.
    std::shared_ptr<harness::StderrTail> stderr_tail = nullptr;
    // The launch, for a fresh start should claude refuse its conversation.
    std::shared_ptr<LaunchRequest const> launch = nullptr;
    // The conversation this launch starts under an id of ours (no transcript yet).
    std::optional<std::string> unmade_conversation = std::nullopt;
};
// Spawns the stdout task (parse, map, ingest) and the stderr drain, both
// detached.
void spawn_claude_readers(ClaudeReaders readers);

} // namespace tolk::session

namespace tolk::json {
// cancel_queued's answer; every key always written, "from" as null when absent.
template<>
inline constexpr auto RECORD<session::QueuedMessage> = record("QueuedMessage",
    required("id", &session::QueuedMessage::id),
    required("sessionId", &session::QueuedMessage::sessionId),
    required("text", &session::QueuedMessage::text),
    required("attachmentPaths", &session::QueuedMessage::attachmentPaths),
    optional("from", &session::QueuedMessage::from),
    required("issues", &session::QueuedMessage::issues));
}
