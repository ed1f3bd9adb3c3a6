#pragma once
// The front end's analytics commands: track_feature, track_active_day,
// analytics_identity.
namespace tolk::command {
class Registry;
}

namespace tolk::analytics {

void bind_commands(command::Registry& r);

} // namespace tolk::analytics
