#pragma once
// The one entry of every prompt: the front end's send_msg and the companion
// CLI's create_session / send_message. The first phase settles model,
// effort, fast mode and issue refs; the second starts a new session or
// hands the prompt to the live one.
//
//   auto outcome = co_await session::send_msg(SendRequest { .session_id = id, .prompt = "hi", ... });
//   if (!outcome) co_return std::move(outcome).error();
//   json::encode(*outcome);   // {"snapshot":...,"queued":null,"issues":[]}
#include "issues/issues.h"
#include "session/manager.h"
#include "session/session.h"
#include "store/session_log.h"

#include <optional>
#include <string>
#include <vector>

namespace tolk::session {

struct SendRequest {
    std::string session_id;
    std::string prompt;
    std::vector<std::string> attachment_paths;
    Harness harness;
    std::string model; // may be empty
    std::optional<Effort> effort;
    ApprovalPolicy permission_mode = ApprovalPolicy::Manual;
    bool fast = false;
    // New session: the project directory; otherwise the working directory
    // used when the session has no index item.
    std::string cwd;
    std::optional<std::string> branch;
    bool use_worktree = false;
    std::optional<std::string> worktree_name;
    bool is_new_session = false;
    bool hidden = false;
    std::optional<std::string> parent_session_id;
    std::optional<std::string> base_ref;
    std::vector<std::string> issues; // identifiers to link
    std::optional<MessageSender> sender;
    issues::TypedTags typed_tags = issues::TypedTags::Travel;
    // Its place among the arrivals (PromptUnderway), 0 when it came in no
    // command: a stop that arrived before it never stops its turn.
    std::uint64_t arrival = 0;
};

// What became of a prompt.
struct SendOutcome {
    std::optional<store::SessionSnapshot> snapshot; // new sessions only
    std::optional<QueuedMessage> queued;             // when it waits in the queue
    std::vector<IssueRef> issues;                    // the session's links now
};

rt::Task<Result<SendOutcome>> send_msg(SendRequest request);

// A new session's project folder must be an absolute path to a folder that
// exists: a relative one would be taken from the back end's own working
// directory, and a missing one fails only at the launch, after the index
// item is written.
Result<void> check_project_folder(std::string const& cwd);

// ---- between the two phases

// Why the harness's program cannot be started, in the words a new session
// gives: how to install it, or why the one found cannot run. None when it
// is installed.
rt::Task<std::optional<Fail>> agent_missing(Harness harness);
// As agent_missing, within what the send's earlier waits on the agent's
// program left of the one bound (`spent`, which it adds its own time to):
// "<label> took too long to answer" once that is used up. A codex that
// never answers its "--help" probe must not cost that probe on top.
rt::Task<std::optional<Fail>> agent_missing_within(Harness harness, std::chrono::steady_clock::duration& spent);

// Issue tags of a prompt, expanded.
struct ExpandedTags {
    std::string prompt;
    std::vector<IssueRef> prompt_refs; // travel with the user_message
    std::vector<IssueRef> to_link;     // become links of the session
};
// Tags typed in the prompt travel with the message (and are linked when
// `typed` says so and the tracker knows them); identifiers the caller names
// are linked and, unless the prompt tags them, added as lines.
rt::Task<ExpandedTags> expand_tags(std::string prompt, std::vector<std::string> named, issues::TypedTags typed);

struct Prepared {
    std::optional<Model> model;
    std::optional<Effort> effort;
    bool fast = false;
    ExpandedTags tags;
    // The time the agent's model listing took (LaunchRequest::answer_spent).
    std::chrono::steady_clock::duration answer_spent {};
};

// The first phase without the tags: model, effort and fast mode.
Result<Prepared> prepare(SendRequest const& request);

// `held`: the new id's slot, locked by the caller before anything else, so
// a Stop or a follow-up sent meanwhile waits for the agent.
rt::Task<Result<SendOutcome>> start_new_session(SendRequest request, Prepared prepared, SlotRef slot,
    rt::AsyncMutex::Guard held);
// `seen`: the slot's deletions when the prompt entered.
rt::Task<Result<SendOutcome>> prompt_live_session(SendRequest request, Prepared prepared, SlotRef slot,
    std::uint64_t seen);

} // namespace tolk::session

namespace tolk::json {

template<>
struct Codec<session::SendOutcome> {
    static void encode(Writer& w, session::SendOutcome const& outcome);
};

} // namespace tolk::json
