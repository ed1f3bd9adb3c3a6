/*
 * Makes the pull-request functions callable by name through the command registry. Each handler is
 * a thin coroutine that takes its arguments by value, so they live in its own frame across
 * suspension, and hands them on to the function that does the work. Results and errors pass
 * through unchanged; merging also records a usage event.
 */
#include "github/commands.h"

#include "analytics/analytics.h"
#include "command/registry.h"
#include "github/records.h"

namespace tolk::github {

namespace {

asio::awaitable<Result<std::vector<PrMark>>> pr_marks_command(std::string cwd)
{
    co_return co_await pr_marks(std::move(cwd));
}

asio::awaitable<Result<std::vector<PullRequest>>> prs_for_branch_command(std::string cwd, std::string branch)
{
    co_return co_await prs_for_branch(std::move(cwd), std::move(branch));
}

asio::awaitable<Result<void>> mark_pr_ready_command(std::string cwd, std::uint64_t number)
{
    co_return co_await mark_pr_ready(std::move(cwd), number);
}

asio::awaitable<Result<void>> reopen_pr_command(std::string cwd, std::uint64_t number)
{
    co_return co_await reopen_pr(std::move(cwd), number);
}

asio::awaitable<Result<void>> delete_branch_command(std::string cwd, std::uint64_t number)
{
    co_return co_await delete_branch(std::move(cwd), number);
}

asio::awaitable<Result<void>> merge_pr_command(std::string cwd, std::uint64_t number, MergeMethod method)
{
    auto merged = co_await merge_pr(std::move(cwd), number, method);
    // Counted only on success, which includes the case where gh failed but merge_pr then found the
    // pull request already merged.
    if (merged)
        analytics::feature_used("pr_merged");
    co_return merged;
}

} // namespace

void bind_commands(command::Registry& r)
{
    r.task<&mark_pr_ready_command>("mark_pr_ready");
    r.task<&reopen_pr_command>("reopen_pr");
    r.task<&delete_branch_command>("delete_branch");
    r.task<&merge_pr_command>("merge_pr");
    r.task<&pr_marks_command>("pr_marks");
    r.task<&prs_for_branch_command>("prs_for_branch");
}

} // namespace tolk::github
