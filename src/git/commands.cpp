#include "git/commands.h"

#include "command/registry.h"
#include "git/git.h"

namespace tolk::git {

namespace {

asio::awaitable<Result<std::optional<std::string>>> head_tree_command(std::string cwd)
{
    co_return co_await head_tree(std::move(cwd));
}

} // namespace

void bind_commands(command::Registry& r)
{
    r.task<&head_tree_command>("head_tree");
}

} // namespace tolk::git
