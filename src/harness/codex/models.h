#pragma once
// The models a Codex installation offers: its paged "model/list" answer
// folded with the built-in catalog, kept for the run until refresh_models.
//
//   auto models = co_await codex::models::list(ask_page);  // never fails
//   auto model = codex::models::resolve(ModelId("gpt-6-sol"), models);
#include "events/models.h"
#include "events/probe_cache.h"
#include "json/json.h"
#include "rt/async.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolk::harness::codex::models {

struct Rung {
    std::string reasoningEffort;
};

struct Row {
    std::string id;
    std::string displayName;
    bool hidden = false;
    std::vector<Rung> supportedReasoningEfforts;
    std::vector<std::string> inputModalities;
    std::vector<std::string> additionalSpeedTiers;
    std::vector<json::Json> serviceTiers;
};

struct ModelList {
    std::vector<Row> data;
    std::optional<json::Json> nextCursor;
};

// A listing asks at most this many pages: each is a Codex child of its own.
constexpr int MAX_PAGES = 10;

// One entry, under the empty key.
extern ProbeCache<std::vector<Model>> CACHE;

std::optional<ModelList> read_page(json::Json const& result);
std::vector<Effort> ladder(Row const& row);
Model row_to_model(Row const& row);
std::vector<Model> fold(std::vector<Row> rows);
ModelId pick_default(std::vector<Model> const& models);
std::optional<Model> resolve(ModelId const& requested, std::vector<Model> const& models);
std::optional<Model> find(ModelId const& id, std::vector<Model> const& models);
std::optional<ModelId> id_for_arg(std::string_view word, std::vector<Model> const& models);

// Asks one page with these params.
using AskPage = std::function<rt::Task<Result<json::Json>>(json::Json params)>;
// The cached list, else the pages Codex lists folded; on any failure one
// "[codex models] " line on stderr and the built-in catalog, not cached.
rt::Task<std::vector<Model>> list(AskPage ask);

} // namespace tolk::harness::codex::models
