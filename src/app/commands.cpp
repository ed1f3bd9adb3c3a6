#include "command/dispatch.h"
#include "command/registry.h"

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

void bind_all_commands()
{
    static bool bound = false;
    if (bound)
        return;
    bound = true;
    Registry& r = registry();
    events::bind_commands(r);
    store::bind_commands(r);
    agents::bind_commands(r);
    git::bind_commands(r);
    session::bind_commands(r);
}

} // namespace tolk::app
