#pragma once
// The store's commands: the session list and pages, projects, attachments.
namespace tolk::command {
class Registry;
}

namespace tolk::store {

void bind_commands(command::Registry& r);

} // namespace tolk::store
