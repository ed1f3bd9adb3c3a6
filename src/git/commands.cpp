#include "git/commands.h"

#include "command/registry.h"
#include "git/git.h"
#include "git/records.h"

namespace tolk::git {

namespace {

asio::awaitable<Result<std::optional<std::string>>> head_tree_command(std::string cwd)
{
    co_return co_await head_tree(std::move(cwd));
}

asio::awaitable<Result<BranchList>> list_branches_command(std::string cwd)
{
    co_return co_await list_branches(std::move(cwd));
}

asio::awaitable<Result<BranchList>> checkout_branch_command(std::string cwd, std::string branch, bool stash)
{
    co_return co_await checkout_branch(std::move(cwd), std::move(branch), stash ? Stash::PutAside : Stash::Keep);
}

asio::awaitable<Result<WorkStatus>> work_status_command(std::string cwd)
{
    co_return co_await work_status(std::move(cwd));
}

} // namespace

void bind_commands(command::Registry& r)
{
    r.task<&head_tree_command>("head_tree");
    r.task<&list_branches_command>("list_branches");
    r.task<&checkout_branch_command>("checkout_branch");
    r.task<&work_status_command>("work_status");
}

} // namespace tolk::git
