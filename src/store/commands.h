#pragma once
// The store's commands: the session list and pages, projects, attachments.
// The settings commands are the analytics module's: it knows the service.
namespace tolk::command {
class Registry;
}

namespace tolk::store {

void bind_commands(command::Registry& r);

} // namespace tolk::store
