/*
 * Binds the model commands and defines how a model list is written as JSON. The list command pairs
 * the models with the agent's default id, and the codec marks the matching model while it writes
 * the array.
 */
#include "events/commands.h"

#include "command/registry.h"
#include "events/model_listing.h"

namespace tolk::events {

// A model list as list_models answers it: the agent program's own default
// (pi's configured one) carries "agentDefault": true after the usual keys.
struct ListedModels {
    std::vector<Model> models;
    std::optional<std::string> agent_default;
};

} // namespace tolk::events

namespace tolk::json {

template<>
struct Codec<events::ListedModels> {
    static void encode(Writer& w, events::ListedModels const& listed)
    {
        w.begin_array();
        for (auto const& m : listed.models) {
            // An empty optional equals no string, so without a default every model is written by
            // its own codec.
            if (m.id.text != listed.agent_default) {
                write(w, m);
                continue;
            }
            // Written key by key because the extra key must sit inside the same object. A key
            // added to the model's own codec has to be added here as well, or the default model
            // will lack it.
            w.begin_object();
            w.key("id");
            write(w, m.id);
            w.key("label");
            write(w, m.label);
            w.key("efforts");
            write(w, m.efforts);
            w.key("defaultEffort");
            write(w, m.defaultEffort);
            w.key("arg");
            write(w, m.arg);
            w.key("provider");
            write(w, m.provider);
            w.key("acceptsImages");
            write(w, m.acceptsImages);
            w.key("secondary");
            write(w, m.secondary);
            w.key("supportsFast");
            write(w, m.supportsFast);
            w.key("agentDefault");
            w.boolean(true);
            w.end_object();
        }
        w.end_array();
    }
};

} // namespace tolk::json

namespace tolk::events {

namespace {

asio::awaitable<Result<ListedModels>> list_models_command(std::optional<Harness> harness)
{
    auto list = co_await events::models::list_models(harness);
    // A call that names no harness gets no default marked.
    co_return ListedModels { .models = std::move(list),
        .agent_default = harness ? events::models::agent_default(*harness) : std::nullopt };
}

asio::awaitable<Result<void>> refresh_models_command()
{
    co_await events::models::refresh_models();
    co_return Result<void> {};
}

} // namespace

void bind_commands(command::Registry& r)
{
    // Binding aborts unless the table runs this as a task with exactly one optional key, matching
    // the handler's single std::optional parameter.
    r.task<&list_models_command>("list_models");
    r.task<&refresh_models_command>("refresh_models");
}

} // namespace tolk::events
