#pragma once
// pr_marks, prs_for_branch, mark_pr_ready, reopen_pr, merge_pr, delete_branch
// (recheck_gh is bound by issues, which also forgets gh's account).
namespace tolk::command {
class Registry;
}

namespace tolk::github {

void bind_commands(command::Registry& r);

} // namespace tolk::github
