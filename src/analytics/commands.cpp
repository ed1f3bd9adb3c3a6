#include "analytics/commands.h"

#include "analytics/analytics.h"
#include "command/registry.h"
#include "json/nlohmann.h"

namespace tolk::analytics {

namespace {

// The page's bookkeeping must never show the user an error: these answer
// null at once, whatever becomes of the report. A feature that is not text
// is reported as it came.
Result<void> track_feature_command(json::Json feature)
{
    if (feature.get().is_string()) {
        feature_used(feature.get().get<std::string>());
    } else {
        nlohmann::json properties = { { "feature", feature.get() } };
        track("feature_used", json::Json(std::move(properties)));
    }
    return {};
}

Result<void> track_active_day_command()
{
    track_active_day();
    return {};
}

asio::awaitable<Result<std::optional<SurveyIdentity>>> analytics_identity_command()
{
    co_return co_await analytics_identity();
}

} // namespace

void bind_commands(command::Registry& r)
{
    r.main<&track_feature_command>("track_feature");
    r.main<&track_active_day_command>("track_active_day");
    r.task<&analytics_identity_command>("analytics_identity");
}

} // namespace tolk::analytics
