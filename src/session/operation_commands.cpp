#include "app/registry.h"

namespace tolk::session {

void bind_operation_commands(app::Registry&) {}

} // namespace tolk::session
