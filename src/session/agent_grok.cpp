// Grok Build's steps. Its ACP client is not in this build: a Grok session
// is refused at launch, after what Grok could never do.
#include "session/agent.h"

namespace tolk::session {

// Looked up by working directory in slash_commands, which only peeks; nothing in this file fills
// it.
ProbeCache<std::vector<SlashCommand>> GROK_COMMANDS { ProbeCache<std::vector<SlashCommand>>::FOREVER };

namespace {

rt::Task<Result<Session>> launch(LaunchRequest request)
{
    // Checked before the general refusal, so a worktree request gets the reason that would still
    // hold if sessions could be launched.
    if (request.worktree)
        co_return Fail("grok cannot create a worktree \u2014 it has to be made first");
    co_return sessions_not_in_this_build(request.harness);
}

rt::Task<Result<void>> open_turn(Transport const& transport, std::string)
{
    co_return not_in_this_build(harness_of(transport), "delivery");
}

rt::Task<Result<void>> decide(Session& session, std::string const&, harness::PendingRequest const& request,
    harness::ResolvedOption const& option)
{
    // The reply route is checked before the option, so a request that did not arrive over RPC gets
    // NOT_WIRED even when its option also lacks an outcome.
    if (!std::holds_alternative<harness::reply::Rpc>(request.reply))
        co_return Fail(std::string(NOT_WIRED));
    if (!option.outcome)
        co_return Fail("this option carries no outcome to send");
    co_return not_in_this_build(session.harness, "answers");
}

rt::Task<Result<void>> answer(Session& session, std::string const&, harness::PendingRequest const& request,
    std::map<std::string, std::string> const&)
{
    if (!std::holds_alternative<harness::reply::Rpc>(request.reply))
        co_return Fail(std::string(NOT_WIRED));
    co_return not_in_this_build(session.harness, "answers");
}

rt::Task<Result<std::vector<SlashCommand>>> slash_commands(std::string cwd)
{
    // A miss becomes an error below, not an empty list, so the caller can tell "not published yet"
    // from a directory that has no commands.
    if (auto listed = GROK_COMMANDS.peek(cwd))
        co_return std::move(*listed);
    co_return Fail("grok has not published its commands for this directory yet");
}

} // namespace

AgentOps const transport::Grok::OPS {
    .launch = launch,
    .open_turn = open_turn,
    .decide = decide,
    .answer = answer,
    .slash_commands = slash_commands,
    .no_title = "grok titles its own sessions on the wire",
};

} // namespace tolk::session
