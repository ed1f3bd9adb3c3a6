#include "session/neighbours.h"

namespace tolk::session::neighbours {

std::optional<std::string> child_endpoint()
{
    return std::nullopt;
}

void track_session_started(store::SessionIndexItem const&) {}
void track_active_day() {}
void close_browser(std::string const&) {}

} // namespace tolk::session::neighbours
