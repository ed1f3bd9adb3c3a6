/*
 * Lists a harness's slash commands for a directory through its agent's own lister; a harness
 * without one gives an empty list, not an error.
 */
#include "session/operations.h"

#include "session/agent.h"

namespace tolk::session {

rt::Task<Result<std::vector<SlashCommand>>> list_slash_commands(std::string cwd, Harness harness)
{
    // An unrecognised harness has none.
    if (!harness.recognized())
        co_return std::vector<SlashCommand> {};
    auto const& ops = agent_ops(harness);
    if (!ops.slash_commands)
        co_return std::vector<SlashCommand> {};
    co_return co_await ops.slash_commands(std::move(cwd));
}

} // namespace tolk::session
