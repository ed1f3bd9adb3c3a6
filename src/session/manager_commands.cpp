#include "app/registry.h"

namespace tolk::session {

void bind_manager_commands(app::Registry&) {}

} // namespace tolk::session
