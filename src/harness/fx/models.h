#pragma once
// fx's models as the picker shows them: fx's listing read, model ids made
// into Models with their effort ladders, and the ladders live sessions
// learned from fx's own configuration options.
//
//   auto models = fx::models::ids_to_models(listing.ids, "gateway");
//   bool changed = fx::models::learn_ladder("grok-4.7", reading);
#include "base/fail.h"
#include "events/models.h"
#include "harness/fx/session.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::harness::fx::models {

// What `fx models --json` prints.
struct Row {
    std::string source;
};
struct Listing {
    std::vector<std::string> ids;
    std::vector<Row> models;
};
Result<Listing> read_listing(std::string_view text);

// fx's display name of a provider as the application's key.
std::string provider_key(std::string_view name);
Model id_to_model(std::string const& id, std::string const& provider, std::set<std::string> const& ids);
std::vector<Model> ids_to_models(std::vector<std::string> const& ids, std::string const& provider);
// The gateway's "-fast" variants are not shown; their base carries supportsFast.
bool visible(Model const& model);

// Stores the model's ladder; true when it changed.
bool learn_ladder(std::string const& model, std::optional<LadderReading> const& reading);
std::vector<Model> with_learned_ladders(std::vector<Model> models);
// Forgets every learned ladder (tests).
void forget_ladders();

} // namespace tolk::harness::fx::models
