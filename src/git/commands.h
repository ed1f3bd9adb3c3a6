#pragma once
// head_tree, list_branches, checkout_branch, work_status.
namespace tolk::command {
class Registry;
}

namespace tolk::git {

void bind_commands(command::Registry& r);

} // namespace tolk::git
