#pragma once
// The front end's capture commands: browser_snapshot, browser_shutter_ready.
namespace tolk::command {
class Registry;
}

namespace tolk::browser::automation {

void bind_commands(command::Registry& r);

} // namespace tolk::browser::automation
