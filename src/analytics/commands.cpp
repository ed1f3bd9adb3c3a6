#include "analytics/commands.h"

#include "analytics/analytics.h"
#include "command/registry.h"
#include "json/nlohmann.h"
#include "store/settings.h"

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

store::AnalyticsService service()
{
    return service_host().empty() ? store::AnalyticsService::None : store::AnalyticsService::Named;
}

asio::awaitable<Result<store::SettingsView>> get_settings_command()
{
    co_return co_await store::settings::get_settings(service());
}

asio::awaitable<Result<store::SettingsView>> set_analytics_enabled_command(bool enabled)
{
    auto written = co_await store::settings::update([enabled](store::AppSettings& s) {
        s.analyticsEnabled = enabled;
        // Forgotten with the choice; analytics makes a new one when next on.
        if (!enabled)
            s.installId.reset();
    });
    if (!written)
        co_return std::move(written).error();
    // Afresh from the environment and the file, not from the record written.
    co_return co_await store::settings::get_settings(service());
}

} // namespace

void bind_commands(command::Registry& r)
{
    r.main<&track_feature_command>("track_feature");
    r.main<&track_active_day_command>("track_active_day");
    r.task<&analytics_identity_command>("analytics_identity");
    r.task<&get_settings_command>("get_settings");
    r.task<&set_analytics_enabled_command>("set_analytics_enabled");
}

} // namespace tolk::analytics
