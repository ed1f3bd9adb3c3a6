#pragma once
// The session manager's commands; each part binds its own.
namespace tolk::command {
class Registry;
}

namespace tolk::session {

void bind_commands(command::Registry& r);

void bind_manager_commands(command::Registry& r);
void bind_operation_commands(command::Registry& r);
void bind_delivery_commands(command::Registry& r);

} // namespace tolk::session
