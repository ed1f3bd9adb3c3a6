#pragma once
// The model lists of the probed harnesses behind list_models and
// refresh_models. Claude Code's list is built in; Codex, Pi, Grok and fx ask
// their agent programs, each through a source its harness installs when it
// lands (set_*_source). Until then a harness answers what a failed probe
// answers: Codex its built-in list, the others nothing.
#include "events/harness.h"
#include "events/models.h"
#include "events/probe_cache.h"
#include "rt/async.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolk::events::models {

// A probed harness's listing: answers a list whatever happens (its fallback
// on failure, after its own "[<harness> models] " line); forget drops its cache.
struct ModelSource {
    std::function<rt::Task<std::vector<Model>>()> list;
    std::function<void()> forget;
    // The id of the model the agent program runs when it is named none (pi's
    // own configured default), as its last listing found; none: unknown.
    std::function<std::optional<std::string>()> agent_default;
};
void set_codex_source(ModelSource source);
void set_pi_source(ModelSource source);
void set_grok_source(ModelSource source);

// One run of fx's own model listing ("fx models --json", 15 s limit): the
// provider key it names and its models.
struct FxListing {
    std::string provider;
    std::vector<Model> models;
};
struct FxModelSource {
    std::function<rt::Task<Result<FxListing>>()> list_once;
    // Models for names fx offers unasked, with their effort ladders attached.
    std::function<std::vector<Model>(std::vector<std::string> const& names, std::string const& provider)> ids_to_models;
    // Drops the AI-gateway catalog the effort ladders come from.
    std::function<rt::Task<void>()> forget_catalog;
    // The effort ladders the catalog and live sessions learned, on every list handed out.
    std::function<rt::Task<std::vector<Model>>(std::vector<Model>)> with_ladders;
};
void set_fx_source(FxModelSource source);

// ---- fx's part, used by list_models and refresh_models

// The "provider" of ~/.fx/settings.json; none when unreadable or not a string.
std::optional<std::string> fx_active_provider();
// Model names fx offers without being asked, for the providers that have a table.
std::optional<std::vector<std::string>> fx_known_models(std::string_view provider);
// Lists of fx models by provider key, 120 s.
ProbeCache<std::vector<Model>>& fx_cache();
// A listing, but only when the active provider reads the same before and after it.
rt::Task<std::optional<FxListing>> fx_probe_stable();
rt::Task<std::vector<Model>> fx_all();
// Lists fx once more in the background after list_models seeded `provider`
// from the known table; replaces the seed and emits "models_changed".
rt::Task<void> fx_check_table(std::string provider, std::vector<std::string> seeded_args);

bool grok_in_picker(Model const& m);
bool fx_visible(Model const& m);

// The two front-end commands' bodies.
rt::Task<std::vector<Model>> list_models(std::optional<Harness> harness);
// The agent program's own default among the listed models, if it has one.
std::optional<std::string> agent_default(Harness harness);
rt::Task<void> refresh_models();

} // namespace tolk::events::models
