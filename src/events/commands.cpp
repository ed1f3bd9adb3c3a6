#include "events/commands.h"

#include "command/registry.h"
#include "events/model_listing.h"
#include "store/settings.h"

namespace tolk::events {

namespace {

asio::awaitable<Result<std::vector<Model>>> list_models_command(std::optional<Harness> harness)
{
    co_return co_await models::list_models(harness);
}

asio::awaitable<Result<void>> refresh_models_command()
{
    co_await models::refresh_models();
    co_return Result<void> {};
}

asio::awaitable<Result<SettingsView>> get_settings_command()
{
    co_return co_await settings::get_settings();
}

asio::awaitable<Result<SettingsView>> set_analytics_enabled_command(bool enabled)
{
    auto written = co_await settings::update([enabled](AppSettings& s) {
        s.analyticsEnabled = enabled;
        // Forgotten with the choice; analytics makes a new one when next on.
        if (!enabled)
            s.installId.reset();
    });
    if (!written)
        co_return std::move(written).error();
    // Afresh from the environment and the file, not from the record written.
    co_return co_await settings::get_settings();
}

} // namespace

void bind_commands(command::Registry& r)
{
    r.task<&list_models_command>("list_models");
    r.task<&refresh_models_command>("refresh_models");
    r.task<&get_settings_command>("get_settings");
    r.task<&set_analytics_enabled_command>("set_analytics_enabled");
}

} // namespace tolk::events
