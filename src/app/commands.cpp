#include "app/dispatch.h"
#include "app/registry.h"
#include "agents/local_servers.h"
#include "store/index.h"

namespace tolk::events {
void bind_commands(app::Registry&);
}
namespace tolk::store {
void bind_commands(app::Registry&);
}
namespace tolk::agents {
void bind_commands(app::Registry&);
}
namespace tolk::git {
void bind_commands(app::Registry&);
}
namespace tolk::session {
void bind_commands(app::Registry&);
}

namespace tolk::app {

namespace {

// Live agent processes belong to the session manager; until it lands no
// session has one.
asio::awaitable<std::optional<std::uint32_t>> no_agent_pid(std::string)
{
    co_return std::nullopt;
}

asio::awaitable<Result<std::optional<std::string>>> session_cwd(std::string session_id)
{
    auto item = co_await store::get_session_index_item(std::move(session_id));
    if (!item)
        co_return std::move(item).error();
    if (!item.value())
        co_return std::optional<std::string> {};
    co_return std::optional<std::string> { item.value()->cwd };
}

} // namespace

void bind_all_commands()
{
    static bool bound = false;
    if (bound)
        return;
    bound = true;
    local_servers::set_session_lookup({ .agent_pid = no_agent_pid, .cwd = session_cwd });
    Registry& r = registry();
    events::bind_commands(r);
    store::bind_commands(r);
    agents::bind_commands(r);
    git::bind_commands(r);
    session::bind_commands(r);
}

} // namespace tolk::app
