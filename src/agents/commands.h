#pragma once
// Agent programs, accounts and updates, other applications, local servers.
namespace tolk::command {
class Registry;
}

namespace tolk::agents {

void bind_commands(command::Registry& r);

} // namespace tolk::agents
