// pi's steps beside its launch (launch_pi.cpp). Its reader and delivery are
// not in this build yet.
#include "session/agent.h"

#include "harness/pi/client.h"
#include "session/launch.h"

#include <cstdio>

namespace tolk::session {

namespace {

rt::Task<Result<Session>> launch(LaunchRequest request)
{
    if (request.worktree)
        co_return Fail("pi cannot create a worktree \u2014 it has to be made first");
    if (request.fork_from)
        co_return Fail("a pi fork is the copied session file \u2014 there is nothing to resume from");
    co_return co_await launch_pi(std::move(request));
}

rt::Task<void> stop(Session& session)
{
    co_await harness::pi::shutdown(std::get<transport::Pi>(session.transport).client, session.child);
}

rt::Task<Result<std::vector<SlashCommand>>> slash_commands(std::string)
{
    std::fprintf(stderr, "[pi commands] the pi harness is not available in this build yet\n");
    co_return std::vector<SlashCommand> {};
}

} // namespace

AgentOps const transport::Pi::OPS {
    .launch = launch,
    .stop = stop,
    // A running pi session is interrupted and answered through its dialog
    // registry; the session layer is reached only when that is gone.
    .dialogs_gone = "that pi session is no longer running",
    .slash_commands = slash_commands,
    .no_title = "pi has no cheap model to title with yet",
};

} // namespace tolk::session
