#include "git/commands.h"

#include "command/registry.h"
#include "git/git.h"
#include "git/records.h"
#include "store/index.h"

namespace tolk::git {

namespace {

asio::awaitable<Result<std::optional<std::string>>> head_tree_command(std::string cwd)
{
    co_return co_await head_tree(std::move(cwd));
}

asio::awaitable<Result<WorktreeDisposition>> worktree_disposition_command(std::string session_id)
{
    auto item = co_await store::get_session_index_item(std::move(session_id));
    if (!item)
        co_return std::move(item).error();
    if (!*item || !(*item)->worktreeName)
        co_return WorktreeDisposition {};
    auto const& found = **item;
    co_return co_await worktree_disposition(store::worktree_path(found.projectPath, *found.worktreeName),
        found.projectPath);
}

} // namespace

void bind_commands(command::Registry& r)
{
    r.task<&head_tree_command>("head_tree");
    r.task<&worktree_disposition_command>("worktree_disposition");
}

} // namespace tolk::git
