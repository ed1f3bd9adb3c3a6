/*
 * Adapts the repository views declared in git.h to commands registered by name. Each wrapper
 * coroutine takes plain strings, numbers and flags by value, so its frame owns them across
 * suspension, moves them into the matching view and returns a Result. bind_commands ties the
 * wrappers to their names.
 */
#include "git/commands.h"

#include "command/registry.h"
#include "git/git.h"
#include "git/records.h"

namespace tolk::git {

namespace {

asio::awaitable<Result<std::optional<std::string>>> head_tree_command(std::string cwd)
{
    // Outside a repository head_tree gives none, which leaves here as a success holding no value,
    // not as a failure.
    co_return co_await head_tree(std::move(cwd));
}

asio::awaitable<Result<ChangeSet>> changes_since_command(std::string cwd, std::string baseline,
    std::optional<std::string> head)
{
    co_return co_await changes_since(std::move(cwd), std::move(baseline), std::move(head));
}

asio::awaitable<Result<FileVersions>> file_change_command(std::string cwd, std::string base, std::string head,
    std::string path, std::optional<std::string> old_path)
{
    // Nothing is checked here: file_change itself refuses malformed ids and paths holding a NUL
    // before it runs git.
    co_return co_await file_change(std::move(cwd), std::move(base), std::move(head), std::move(path), std::move(old_path));
}

asio::awaitable<Result<std::vector<Commit>>> log_commits_command(std::string cwd, std::uint32_t limit, std::uint32_t skip)
{
    // log_commits yields a bare vector, so co_return wraps it as a successful Result; this wrapper
    // has no failure of its own.
    co_return co_await log_commits(std::move(cwd), limit, skip);
}

asio::awaitable<Result<std::vector<Commit>>> log_branch_commits_command(std::string cwd, std::uint32_t limit,
    std::uint32_t skip)
{
    co_return co_await log_branch_commits(std::move(cwd), limit, skip);
}

asio::awaitable<Result<BranchList>> list_branches_command(std::string cwd)
{
    co_return co_await list_branches(std::move(cwd));
}

asio::awaitable<Result<BranchList>> checkout_branch_command(std::string cwd, std::string branch, bool stash)
{
    // The flag becomes the enum here: true gives PutAside, false gives Keep.
    co_return co_await checkout_branch(std::move(cwd), std::move(branch), stash ? Stash::PutAside : Stash::Keep);
}

asio::awaitable<Result<WorkStatus>> work_status_command(std::string cwd)
{
    co_return co_await work_status(std::move(cwd));
}

} // namespace

void bind_commands(command::Registry& r)
{
    // The string is independent of the function's name, so renaming a wrapper leaves the
    // registered command name as it was.
    r.task<&head_tree_command>("head_tree");
    r.task<&changes_since_command>("changes_since");
    r.task<&file_change_command>("file_change");
    r.task<&log_commits_command>("log_commits");
    r.task<&log_branch_commits_command>("log_branch_commits");
    r.task<&list_branches_command>("list_branches");
    r.task<&checkout_branch_command>("checkout_branch");
    r.task<&work_status_command>("work_status");
}

} // namespace tolk::git
