#pragma once

namespace tolk::command {
class Registry;
}

namespace tolk::browser::chromium {

// chromium_status, chromium_download, chromium_remove.
void bind_commands(command::Registry& r);

} // namespace tolk::browser::chromium
