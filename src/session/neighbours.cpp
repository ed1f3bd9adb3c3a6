#include "session/neighbours.h"

#include "base/utf8.h"
#include "proto/proto.h"

namespace tolk::session::neighbours {

std::optional<std::string> child_endpoint()
{
    // The path alone: agents get it even when the server failed to start,
    // and the companion program then says the app isn't running.
    auto path = proto::socket_path();
    if (!path)
        return std::nullopt;
    return lossy_utf8(path->native());
}

void track_session_started(store::SessionIndexItem const&) {}
void track_active_day() {}
void close_browser(std::string const&) {}

} // namespace tolk::session::neighbours
