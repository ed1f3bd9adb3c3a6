/*
 * Thin command wrappers over the session operations: each hands its arguments on, passes failures
 * back unchanged, and the fork and removal ones report feature use only after success.
 */
#include "session/commands.h"

#include "command/registry.h"
#include "session/operations.h"

namespace tolk::session {

namespace {

asio::awaitable<Result<store::SessionSnapshot>> fork_session_command(std::string session_id, std::string fork_id, bool worktree)
{
    auto forked = co_await fork(std::move(session_id), std::move(fork_id), worktree);
    if (forked)
        feature_used("fork");
    co_return forked;
}

asio::awaitable<Result<store::SessionIndexItem>> remove_session_worktree_command(std::string session_id)
{
    // Without `shown`, uncommitted files or unpushed commits don't refuse the removal; an
    // unsettled session sharing the worktree still does.
    auto removed = co_await remove_tree(std::move(session_id));
    if (!removed)
        co_return std::move(removed).error();
    // A worktree folder already gone still succeeds and repoints the item, but isn't counted.
    if (removed->existed)
        feature_used("worktree_deleted");
    co_return std::move(removed->item);
}

asio::awaitable<Result<std::vector<SlashCommand>>> list_slash_commands_command(std::string cwd, Harness harness)
{
    co_return co_await list_slash_commands(std::move(cwd), harness);
}

} // namespace

void bind_operation_commands(command::Registry& r)
{
    r.task<&fork_session_command>("fork_session");
    r.task<&remove_session_worktree_command>("remove_session_worktree");
    r.task<&list_slash_commands_command>("list_slash_commands");
}

} // namespace tolk::session
