#pragma once
// list_issues, list_issue_filters, get_issue, update_issue, fetch_issue_asset,
// github_repo, unlink_issue, get_integrations, connect_linear,
// disconnect_linear, and recheck_gh (which also forgets gh's account).
namespace tolk::command {
class Registry;
}

namespace tolk::issues {

void bind_commands(command::Registry& r);

} // namespace tolk::issues
