#pragma once
// fx's models as the picker shows them: fx's listing read, model ids made
// into Models with their effort ladders, and the ladders live sessions
// learned from fx's own configuration options.
//
//   auto models = fx::models::ids_to_models(listing.ids, "gateway");
//   bool changed = fx::models::learn_ladder("grok-4.7", reading);
#include "base/fail.h"
#include "events/model_listing.h"
#include "events/models.h"
#include "harness/fx/session.h"
#include "rt/async.h"

#include <chrono>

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

// The gateway catalog's ladders on the gateway models (asked only when the
// list has one), then the learned ladders on all.
rt::Task<std::vector<Model>> with_ladders(std::vector<Model> models);

// `fx models --json` may sign in to a provider; one that is selected but
// not signed in hangs there.
constexpr std::chrono::seconds PROBE_LIMIT { 15 };
// One run of fx's model listing within `limit`, `path` its PATH. The
// provider is the settings file's, else the first row's source as a key.
rt::Task<Result<events::models::FxListing>> probe(std::string program, std::string path,
    std::chrono::steady_clock::duration limit = PROBE_LIMIT);

// The providers set_provider accepts.
bool is_provider(std::string_view key);
// Writes the provider into fx's settings; when that fails, `fx provider <key>`.
rt::Task<Result<void>> set_provider(std::filesystem::path home, std::string key, std::string program, std::string path);

} // namespace tolk::harness::fx::models
