#include "session/neighbours.h"

namespace tolk::orchestration {

std::optional<std::string> child_endpoint()
{
    return std::nullopt;
}

} // namespace tolk::orchestration

namespace tolk::session::neighbours {

void track_session_started(store::SessionIndexItem const&) {}
void track_active_day() {}
void close_browser(std::string const&) {}

} // namespace tolk::session::neighbours
