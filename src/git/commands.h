#pragma once
// head_tree and the views: changes_since, file_change, log_commits,
// log_branch_commits, list_branches, checkout_branch, work_status.
namespace tolk::command {
class Registry;
}

namespace tolk::git {

void bind_commands(command::Registry& r);

} // namespace tolk::git
