/*
 * Makes the issue operations callable by name through a command registry. Each wrapper takes its
 * arguments by value, moves them into the function of the same name without "_command" and passes
 * the Result back unchanged, so checks and page bounds belong in those functions. The recheck of
 * gh is the exception, as it also touches the account cache. bind_commands ties the wrappers to
 * their names.
 */
#include "issues/commands.h"

#include "command/registry.h"
#include "github/github.h"
#include "issues/github.h"
#include "issues/issues.h"

namespace tolk::issues {

namespace {

// The limit goes through as the caller gave it; list_issues clamps it.
Task<Result<std::vector<Issue>>> list_issues_command(IssueQuery query, std::uint64_t limit)
{
    co_return co_await list_issues(std::move(query), limit);
}

Task<Result<IssueFilters>> list_issue_filters_command(IssueTracker tracker, std::optional<std::string> repo)
{
    co_return co_await list_issue_filters(tracker, std::move(repo));
}

Task<Result<IssueDetail>> get_issue_command(std::string identifier, std::optional<std::string> id)
{
    co_return co_await get_issue(std::move(identifier), std::move(id));
}

Task<Result<IssueDetail>> update_issue_command(std::string identifier, std::string id,
    std::optional<std::string> state_id, std::optional<IssuePriority> priority)
{
    co_return co_await update_issue(std::move(identifier), std::move(id), std::move(state_id), priority);
}

Task<Result<IssueAsset>> fetch_issue_asset_command(std::string url)
{
    co_return co_await fetch_issue_asset(std::move(url));
}

Task<Result<std::optional<std::string>>> github_repo_command(std::string cwd)
{
    co_return co_await github_repo(std::move(cwd));
}

Task<Result<std::vector<IssueRef>>> unlink_issue_command(std::string session_id, std::string key)
{
    co_return co_await unlink_issue(std::move(session_id), std::move(key));
}

Task<Result<IntegrationsView>> get_integrations_command()
{
    co_return co_await get_integrations();
}

// The key arrives as pasted; connect_linear trims it and refuses an empty one.
Task<Result<IntegrationsView>> connect_linear_command(std::string key)
{
    co_return co_await connect_linear(std::move(key));
}

Task<Result<IntegrationsView>> disconnect_linear_command()
{
    co_return co_await disconnect_linear();
}

// Bound here rather than in github: the account cache it clears lives a layer up.
Task<Result<bool>> recheck_gh_command()
{
    // Without this, get_integrations would go on answering with the account cached before the
    // recheck, even an empty one.
    github::forget_account();
    co_return co_await ::tolk::github::recheck_gh();
}

} // namespace

// The strings are what callers use, so a wrapper can be renamed freely but its string cannot
// without changing the callers too.
void bind_commands(command::Registry& r)
{
    r.task<&list_issues_command>("list_issues");
    r.task<&list_issue_filters_command>("list_issue_filters");
    r.task<&get_issue_command>("get_issue");
    r.task<&update_issue_command>("update_issue");
    r.task<&fetch_issue_asset_command>("fetch_issue_asset");
    r.task<&github_repo_command>("github_repo");
    r.task<&unlink_issue_command>("unlink_issue");
    r.task<&get_integrations_command>("get_integrations");
    r.task<&connect_linear_command>("connect_linear");
    r.task<&disconnect_linear_command>("disconnect_linear");
    r.task<&recheck_gh_command>("recheck_gh");
}

} // namespace tolk::issues
