#pragma once
// The front end's analytics commands: track_feature, track_active_day,
// analytics_identity, and the settings view (get_settings,
// set_analytics_enabled), which says whether the build names a service.
namespace tolk::command {
class Registry;
}

namespace tolk::analytics {

void bind_commands(command::Registry& r);

} // namespace tolk::analytics
