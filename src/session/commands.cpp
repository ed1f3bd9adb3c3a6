#include "command/registry.h"

namespace tolk::session {

// Each part of the session manager binds its own commands.
void bind_manager_commands(app::Registry& r);
void bind_operation_commands(app::Registry& r);
void bind_delivery_commands(app::Registry& r);
// Wires the store's session hooks, the local-server lookup and the like.
void install_hooks();

void bind_commands(app::Registry& r)
{
    bind_manager_commands(r);
    bind_operation_commands(r);
    bind_delivery_commands(r);
    install_hooks();
}

} // namespace tolk::session
