#include "events/commands.h"

#include "command/registry.h"
#include "events/model_listing.h"

namespace tolk::events {

namespace {

asio::awaitable<Result<std::vector<Model>>> list_models_command(std::optional<Harness> harness)
{
    co_return co_await events::models::list_models(harness);
}

asio::awaitable<Result<void>> refresh_models_command()
{
    co_await events::models::refresh_models();
    co_return Result<void> {};
}

} // namespace

void bind_commands(command::Registry& r)
{
    r.task<&list_models_command>("list_models");
    r.task<&refresh_models_command>("refresh_models");
}

} // namespace tolk::events
