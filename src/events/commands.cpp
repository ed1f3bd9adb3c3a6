#include "events/commands.h"

#include "command/registry.h"
#include "events/model_listing.h"
#include "json/nlohmann.h"

namespace tolk::events {

namespace {

// The models, the agent program's own default marked "agentDefault": true.
asio::awaitable<Result<json::Json>> list_models_command(std::optional<Harness> harness)
{
    auto list = co_await events::models::list_models(harness);
    auto answer = nlohmann::json::parse(json::encode(list));
    if (auto id = harness ? events::models::agent_default(*harness) : std::nullopt)
        for (auto& model : answer)
            if (model["id"] == *id)
                model["agentDefault"] = true;
    co_return json::Json(std::move(answer));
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
