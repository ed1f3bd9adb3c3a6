#include "session/commands.h"

#include "command/registry.h"

namespace tolk::session {

void bind_commands(command::Registry& r)
{
    bind_manager_commands(r);
    bind_operation_commands(r);
    bind_delivery_commands(r);
}

} // namespace tolk::session
