#include "harness/fx/models.h"

#include "json/codec.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace tolk::json {

namespace fm = harness::fx::models;

template<>
inline constexpr auto RECORD<fm::Row> = record("Row", defaulted("source", &fm::Row::source));
template<>
inline constexpr auto RECORD<fm::Listing> = record("Listing",
    defaulted("ids", &fm::Listing::ids),
    defaulted("models", &fm::Listing::models));

} // namespace tolk::json

namespace tolk::harness::fx::models {

namespace {

constexpr std::string_view FAST_SUFFIX = "-fast";
constexpr Effort EVERY_EFFORT[] = { Effort::Low, Effort::Medium, Effort::High, Effort::Xhigh, Effort::Max, Effort::Ultra };

struct Ladders {
    std::mutex mutex;
    std::map<std::string, std::vector<Effort>> by_model; // guarded by mutex
};

Ladders& ladders()
{
    static auto* learned = new Ladders;
    return *learned;
}

bool holds(std::vector<Effort> const& list, Effort e) { return std::find(list.begin(), list.end(), e) != list.end(); }

} // namespace

Result<Listing> read_listing(std::string_view text) { return json::decode<Listing>(text); }

std::string provider_key(std::string_view name)
{
    if (name == "Vercel AI Gateway")
        return "gateway";
    if (name == "Grok subscription")
        return "grok";
    if (name == "Codex subscription")
        return "codex";
    std::string out(name);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

Model id_to_model(std::string const& id, std::string const& provider, std::set<std::string> const& ids)
{
    std::vector<Effort> efforts = { Effort::Low, Effort::Medium, Effort::High, Effort::Xhigh };
    if (provider == "codex")
        efforts.assign(std::begin(EVERY_EFFORT), std::end(EVERY_EFFORT));
    auto model = Model::make(id, id, id, std::move(efforts), std::nullopt);
    model.provider = provider;
    model.acceptsImages = false;
    model.supportsFast = provider != "gateway"
        || (!id.ends_with(FAST_SUFFIX) && ids.contains(id + std::string(FAST_SUFFIX)));
    return model;
}

std::vector<Model> ids_to_models(std::vector<std::string> const& ids, std::string const& provider)
{
    std::set<std::string> all(ids.begin(), ids.end());
    std::vector<Model> out;
    for (auto const& id : ids)
        out.push_back(id_to_model(id, provider, all));
    return out;
}

bool visible(Model const& model) { return !(model.provider == "gateway" && model.arg.ends_with(FAST_SUFFIX)); }

bool learn_ladder(std::string const& model, std::optional<LadderReading> const& reading)
{
    auto& learned = ladders();
    std::lock_guard lock(learned.mutex);
    auto before = learned.by_model.find(model);
    std::vector<Effort> ladder;
    if (reading) {
        for (auto e : EVERY_EFFORT) {
            bool kept_before = before != learned.by_model.end() && holds(before->second, e);
            if (holds(reading->model_rungs, e) || (holds(reading->all_rungs, e) && kept_before))
                ladder.push_back(e);
        }
    }
    if (before != learned.by_model.end() && before->second == ladder)
        return false;
    learned.by_model[model] = std::move(ladder);
    return true;
}

std::vector<Model> with_learned_ladders(std::vector<Model> models)
{
    auto& learned = ladders();
    std::lock_guard lock(learned.mutex);
    if (learned.by_model.empty())
        return models;
    for (auto& m : models)
        if (auto it = learned.by_model.find(m.arg); it != learned.by_model.end())
            m.efforts = it->second;
    return models;
}

void forget_ladders()
{
    auto& learned = ladders();
    std::lock_guard lock(learned.mutex);
    learned.by_model.clear();
}

} // namespace tolk::harness::fx::models
