#pragma once
// dismiss_quit, confirm_quit, notify_session.
namespace tolk::command {
class Registry;
}

namespace tolk::shell {

void bind_commands(command::Registry& r);

} // namespace tolk::shell
