#pragma once
// The launch of each agent inside Session::init: argument lists, the steps
// the launches share, and the appended system prompts.
#include "harness/fx/session.h"
#include "session/session.h"

#include <string>
#include <string_view>
#include <vector>

namespace tolk::session {

// Appended to claude's and pi's own system prompts.
extern std::string_view const CLAUDE_SYSTEM_PROMPT;
extern std::string_view const PI_SYSTEM_PROMPT;
// Goes with the first prompt of an fx conversation (fx has no system prompt flag).
extern std::string_view const FX_PREAMBLE;

// The conversation claude goes on in, when it is not the session's own id:
// the one it went on under after a /clear, resumed in place of the
// session's own id; `fresh`, one it has not made yet, started under its id.
struct ClaudeConversation {
    std::string id;
    bool fresh = false;
};
std::vector<std::string> claude_args(LaunchRequest const& request, std::optional<ClaudeConversation> const& conversation = std::nullopt);
// The conversation the session's index item names, for its own launch or a fork's.
rt::Task<Result<std::optional<ClaudeConversation>>> followed_conversation(std::string const& session_id);
std::vector<std::string> pi_args(LaunchRequest const& request, std::string const& session_file);
std::vector<std::string> fx_args(LaunchRequest const& request);


// A started agent with its three pipes taken out.
struct Spawned {
    rt::proc::Child child;
    rt::proc::PipeWriter in;
    rt::proc::PipeReader out;
    rt::proc::PipeReader err;
};

// Starts `program` in the launch directory with TOLK_ENDPOINT (when
// known), TOLK_SESSION_ID and PATH added. `what` names the program in
// "couldn't start <what>".
Result<Spawned> spawn_agent(std::filesystem::path const& program, std::vector<std::string> args,
    LaunchRequest const& request, std::string_view what,
    std::vector<std::pair<std::string, std::string>> extra_env = {});

// What is left of the bound for the agent's first answer
// (agents::answer_limit) once the send's earlier runs of it are counted.
std::chrono::steady_clock::duration answer_left(LaunchRequest const& request);

// The first seq of this launch: 0 for a new conversation, else after the log.
rt::Task<Result<std::uint64_t>> first_seq(bool is_new_session, std::string session_id);

// A launch that fails after the spawn never leaves its child behind, nor
// what the child started in its group.
rt::Task<void> kill_and_reap(rt::proc::Child& child);

SharedStatus new_status();
SharedQueue new_queue();

rt::Task<Result<Session>> launch_claude(LaunchRequest request);
rt::Task<Result<Session>> launch_pi(LaunchRequest request);
rt::Task<Result<Session>> launch_fx(LaunchRequest request);
rt::Task<Result<Session>> launch_codex(LaunchRequest request);
rt::Task<Result<Session>> launch_grok(LaunchRequest request);

// Learns the effort ladders fx reports and tells the front end when they change.
harness::fx::LadderSink fx_ladders();
// Takes the controls fx deferred during a turn and applies them, in the
// order model, effort, mode; what fx took is recorded for the next message.
rt::Task<void> apply_fx_deferred(LiveSession live);

} // namespace tolk::session
