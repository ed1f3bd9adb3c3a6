/*
 * Turns the output of `fx models --json` into Model values with effort ladders, and switches the
 * provider fx uses. probe runs the program, decodes its answer with read_listing and hands the ids
 * to ids_to_models, which gives them default ladders. with_ladders replaces those defaults, first
 * from the gateway catalog and then from the learned table, so a learned ladder wins. That table
 * is shared by the whole process behind a mutex: learn_ladder fills it and with_learned_ladders
 * reads it.
 */
#include "harness/fx/models.h"

#include "base/redact.h"
#include "base/utf8.h"
#include "harness/fx/catalog.h"
#include "json/codec.h"
#include "json/nlohmann.h"
#include "rt/child.h"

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
// The order here is the order of each ladder learn_ladder stores, whatever order the reading came
// in. Its test for a change compares whole vectors and relies on that.
constexpr Effort EVERY_EFFORT[] = { Effort::Low, Effort::Medium, Effort::High, Effort::Xhigh, Effort::Max, Effort::Ultra };

struct Ladders {
    std::mutex mutex;
    // An empty vector is a real entry, a model that takes no effort, and differs from a model with
    // no entry.
    std::map<std::string, std::vector<Effort>> by_model; // guarded by mutex
};

Ladders& ladders()
{
    // Allocated once and not freed, so the mutex and the map outlive static destruction and late
    // callers can still use them.
    static auto* learned = new Ladders;
    return *learned;
}

bool holds(std::vector<Effort> const& list, Effort e) { return std::find(list.begin(), list.end(), e) != list.end(); }

} // namespace

Result<Listing> read_listing(std::string_view text) { return json::decode<Listing>(text); }

// The three names below have keys that lower-casing would not give: "Codex subscription" would
// become "codex subscription". Other names are only lower-cased, so "Acme" gives "acme".
std::string provider_key(std::string_view name)
{
    if (name == "Vercel AI Gateway")
        return "gateway";
    if (name == "Grok subscription")
        return "grok";
    if (name == "Codex subscription")
        return "codex";
    std::string out(name);
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold.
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
    // Outside the gateway this is true for every id. On the gateway, with ids "a" and "a-fast",
    // "a" gets true because "a-fast" is listed, and "a-fast" gets false because it is itself the
    // variant.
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

// A rung stays when the model's own rungs have it, or when the full list has it and the stored
// ladder already did. With Low and High stored, model rungs of Low and a full list of Low, Medium,
// High, the result is Low, High. No reading gives an empty ladder, and storing that for a model
// without an entry still counts as a change.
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

// Matches on arg alone, not on the provider. A learned empty ladder also replaces the defaults,
// leaving the model with no efforts.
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

rt::Task<std::vector<Model>> with_ladders(std::vector<Model> models)
{
    std::vector<std::string> gateway;
    for (auto const& m : models)
        if (m.provider == "gateway")
            gateway.push_back(m.arg);
    if (!gateway.empty()) {
        // Gateway models the catalog does not list keep the ladder they came with.
        auto catalog = co_await catalog::ladders(std::move(gateway));
        for (auto& m : models)
            if (m.provider == "gateway")
                if (auto it = catalog->find(m.arg); it != catalog->end())
                    m.efforts = it->second;
    }
    co_return with_learned_ladders(std::move(models));
}

rt::Task<Result<events::models::FxListing>> probe(std::string program, std::string path,
    std::chrono::steady_clock::duration limit)
{
    rt::proc::Options options {
        .program = std::move(program),
        .args = { "models", "--json" },
        .env_set = { { "PATH", std::move(path) } },
        .stdin_mode = rt::proc::Stdio::Null,
    };
    auto ran = co_await rt::proc::output_within(std::move(options), limit);
    if (!ran)
        co_return std::move(ran).error().context("couldn't run fx to ask for its models");
    // Tested before the exit status, so a run that was cut short gets this hint instead of the
    // general failure text.
    if (ran->timed_out)
        co_return Fail("fx models timed out \u2014 a provider may be selected but not signed in");
    // The program's error output may hold invalid UTF-8 or secrets, so it is repaired and redacted
    // before it enters a message.
    if (!ran->status.success())
        co_return Fail("fx models failed: " + std::string(trim_white_space(redact_secrets(lossy_utf8(ran->err)))));
    auto listing = read_listing(ran->out);
    if (!listing)
        co_return Fail("fx models answered something else");
    // Stays empty when no provider is active and the listing has no rows; the ids then get the
    // four-rung ladder and supportsFast, as for any provider other than codex and gateway.
    std::string provider;
    if (auto active = events::models::fx_active_provider())
        provider = *active;
    else if (!listing->models.empty())
        provider = provider_key(listing->models.front().source);
    auto models = ids_to_models(listing->ids, provider);
    co_return events::models::FxListing { .provider = std::move(provider), .models = std::move(models) };
}

bool is_provider(std::string_view key) { return key == "grok" || key == "codex" || key == "gateway"; }

rt::Task<Result<void>> set_provider(std::filesystem::path home, std::string key, std::string program, std::string path)
{
    auto settings = home / ".fx" / "settings.json";
    // Capturing by reference works because the coroutine frame keeps both variables alive until
    // the await ends.
    auto written = co_await rt::run_blocking([&settings, &key] {
        return write_setting(settings, "provider", json::Json(nlohmann::json(key)));
    });
    if (written)
        co_return Ok();
    std::fprintf(stderr, "[fx provider] writing fx settings failed, asking fx: %s\n", written.error().chain().c_str());
    rt::proc::Options options {
        .program = std::move(program),
        .args = { "provider", key },
        .env_set = { { "PATH", std::move(path) } },
        .cwd = home.string(),
        .stdin_mode = rt::proc::Stdio::Null,
    };
    auto ran = co_await rt::proc::output(std::move(options));
    if (!ran)
        co_return Fail("couldn't run fx to switch its provider: " + ran.error().chain());
    if (!ran->status.success())
        co_return Fail(std::string(trim_white_space(redact_secrets(lossy_utf8(ran->err)))));
    co_return Ok();
}

} // namespace tolk::harness::fx::models
