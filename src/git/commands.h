#pragma once
// head_tree.
namespace tolk::command {
class Registry;
}

namespace tolk::git {

void bind_commands(command::Registry& r);

} // namespace tolk::git
