#include "session/commands.h"

#include "command/dispatch.h"
#include "command/registry.h"
#include "session/agent.h"
#include "store/owner.h"

namespace tolk::session {

namespace {

// The dispatcher's question for a command's Owner, asked of the claims.
command::OwnerCheck owner_check()
{
    return {
        .claim = [](std::string const& id) -> std::variant<std::shared_ptr<void>, std::string> {
            auto claim = store::claim_session(id);
            if (claim)
                return std::make_shared<store::SessionClaim>(std::move(*claim));
            // Only another process's hold refuses: a claim that cannot be
            // made here (a full disk, an id the command itself refuses) does not.
            if (!store::session_claimed_elsewhere(id))
                return std::shared_ptr<void>();
            return claim.error().text();
        },
        .ask = [](std::string const& id) -> std::optional<std::string> {
            auto owner = store::session_owner(id);
            if (owner.kind == store::SessionOwner::Kind::OtherProcess)
                return store::running_elsewhere(owner.pid).text();
            return std::nullopt;
        },
    };
}

} // namespace

void bind_commands(command::Registry& r)
{
    command::set_owner_check(owner_check());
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
