#pragma once
// The front end's update commands: check_update, install_update, cli_unreachable.
namespace tolk::command {
class Registry;
}

namespace tolk::update {

void bind_commands(command::Registry& r);

} // namespace tolk::update
