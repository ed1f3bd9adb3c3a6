#pragma once
// What the session manager calls in subsystems that are not built yet: the
// companion socket's path, analytics and the session's browser. Each is a
// single function so its owner can fill it in place.
#include "store/session_item.h"

#include <optional>
#include <string>

namespace tolk::session::neighbours {
// The companion socket's path for TOLK_ENDPOINT; none without a home
// directory.
std::optional<std::string> child_endpoint();
// "session_started" with the item's harness, model, effort, mode, fast,
// worktree and spawned flags.
void track_session_started(store::SessionIndexItem const& item);
// "active_day", at most once per local day.
void track_active_day();
// Stops a recording of the session and closes its browser.
void close_browser(std::string const& session_id);
}
