#include "session/commands.h"

#include "command/registry.h"
#include "session/agent.h"

namespace tolk::session {

void bind_commands(command::Registry& r)
{
    install_pi_sources();
    bind_manager_commands(r);
    bind_operation_commands(r);
    bind_delivery_commands(r);
    install_codex_model_source();
    install_grok_model_source();
    install_fx_model_source();
    bind_fx_commands(r);
}

} // namespace tolk::session
