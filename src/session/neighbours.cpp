#include "session/neighbours.h"

#include "analytics/analytics.h"
#include "base/utf8.h"
#include "browser/automation/automation.h"
#include "browser/host.h"
#include "json/nlohmann.h"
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

void track_session_started(store::SessionIndexItem const& item)
{
    // The wire words of the harness, effort and mode, as the index writes them.
    auto stored = json::Json::parse(json::encode(item));
    if (!stored)
        return;
    nlohmann::json const& fields = stored->get();
    auto member = [&](char const* key) { return fields.contains(key) ? fields[key] : nlohmann::json(); };
    nlohmann::json properties = {
        { "harness", member("harness") },
        { "model", member("model") },
        { "effort", member("effort") },
        { "permission_mode", member("permissionMode") },
        { "fast", item.fast },
        { "worktree", item.worktreeName.has_value() },
        { "spawned", item.parentSessionId.has_value() },
    };
    analytics::track("session_started", json::Json(std::move(properties)));
}

void track_active_day() { analytics::track_active_day(); }
void close_browser(std::string const& session_id)
{
    browser::automation::drop_recording(session_id);
    browser::host().close_session(session_id);
}

} // namespace tolk::session::neighbours
