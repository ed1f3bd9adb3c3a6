#include "session/commands.h"

#include "command/registry.h"

namespace tolk::session {

// Wires the store's session hooks, the local-server lookup and the like.
void install_hooks();

void bind_commands(command::Registry& r)
{
    bind_manager_commands(r);
    bind_operation_commands(r);
    bind_delivery_commands(r);
    install_hooks();
}

} // namespace tolk::session
