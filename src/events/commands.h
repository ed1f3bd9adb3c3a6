#pragma once
// The model listing commands.
namespace tolk::command {
class Registry;
}

namespace tolk::events {

void bind_commands(command::Registry& r);

} // namespace tolk::events
