/*
 * Answers which models a harness offers, and keeps fx's lists in a cache by provider. Harness code
 * installs its source through the set functions; readers copy a source under one lock and call the
 * copy after releasing it. For fx, list_models seeds the cache from a fixed table where there is
 * one, starts a background check, then reads through the cache. refresh_models drops what is
 * remembered and probes fx again.
 */
#include "events/model_listing.h"

#include "base/fd.h"
#include "command/emit.h"
#include "json/value.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>

namespace tolk::events::models {

namespace {

constexpr auto FX_CACHE_TTL = std::chrono::seconds(120);

// Guards the four sources below. Read them through source_copy and replace them under this lock.
std::mutex SOURCES_LOCK;
ModelSource CODEX_SOURCE;
ModelSource PI_SOURCE;
ModelSource GROK_SOURCE;
FxModelSource FX_SOURCE;

template<class S>
S source_copy(S const& s)
{
    // The return value is copied before the guard lets go. Callers then await with no lock held: a
    // std::mutex must be released by the thread that took it, which a coroutine may not be able to
    // promise after a suspension.
    std::lock_guard guard(SOURCES_LOCK);
    return s;
}

bool ends_with(std::string const& s, std::string_view suffix) { return s.ends_with(suffix); }

std::vector<Model> default_ids_to_models(std::vector<std::string> const& names, std::string const& provider)
{
    std::vector<Model> out;
    out.reserve(names.size());
    for (auto const& name : names) {
        // The name serves as id, argument and label alike, with no effort levels: "grok-4.5"
        // becomes a model called "grok-4.5" in all three.
        auto m = Model::make(name, name, name, {}, std::nullopt);
        m.provider = provider;
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<Model> fx_models_from_table(std::vector<std::string> const& names, std::string const& provider)
{
    auto src = source_copy(FX_SOURCE);
    // The source's own mapping can attach effort levels; the plain one is used while no source is
    // installed.
    return src.ids_to_models ? src.ids_to_models(names, provider) : default_ids_to_models(names, provider);
}

} // namespace

void set_codex_source(ModelSource source)
{
    std::lock_guard guard(SOURCES_LOCK);
    CODEX_SOURCE = std::move(source);
}

void set_pi_source(ModelSource source)
{
    std::lock_guard guard(SOURCES_LOCK);
    PI_SOURCE = std::move(source);
}

std::optional<std::string> agent_default(Harness harness)
{
    // Only pi's source is asked, though the field exists in every ModelSource.
    if (harness.kind() != HarnessKind::Pi)
        return std::nullopt;
    auto src = source_copy(PI_SOURCE);
    return src.agent_default ? src.agent_default() : std::nullopt;
}

void set_grok_source(ModelSource source)
{
    std::lock_guard guard(SOURCES_LOCK);
    GROK_SOURCE = std::move(source);
}

void set_fx_source(FxModelSource source)
{
    std::lock_guard guard(SOURCES_LOCK);
    FX_SOURCE = std::move(source);
}

std::optional<std::string> fx_active_provider()
{
    char const* home = std::getenv("HOME");
    // An empty HOME would otherwise make the path "/.fx/settings.json", at the root of the file
    // system.
    if (!home || !*home)
        return std::nullopt;
    // Not a stream: a read error (the path is a folder) would throw, and
    // the title task asking for the provider would end with it.
    auto text = read_whole_file(std::string(home) + "/.fx/settings.json");
    // Two separate checks: the read itself failed, or it succeeded without giving a text.
    if (!text || !*text)
        return std::nullopt;
    auto doc = json::parse(**text);
    if (!doc)
        return std::nullopt;
    json::Value const* provider = doc->root().find("provider");
    if (!provider || !provider->is_string())
        return std::nullopt;
    return std::string(provider->as_string());
}

// Exact comparison. Any other key, the empty one for no provider included, gives none, and the
// caller has to ask fx.
std::optional<std::vector<std::string>> fx_known_models(std::string_view provider)
{
    if (provider == "grok")
        return std::vector<std::string> { "grok-4.7", "grok-4.6", "grok-4.5" };
    if (provider == "codex")
        return std::vector<std::string> { "gpt-6-astra", "gpt-6-sol", "gpt-6-luna", "gpt-5.6-sol", "gpt-5.6-terra",
            "gpt-5.6-luna", "gpt-5.5" };
    return std::nullopt;
}

ProbeCache<std::vector<Model>>& fx_cache()
{
    // Never deleted, so a task still running while the process exits does not meet a destroyed
    // cache.
    static auto* cache = new ProbeCache<std::vector<Model>>(FX_CACHE_TTL);
    return *cache;
}

rt::Task<std::optional<FxListing>> fx_probe_stable()
{
    auto src = source_copy(FX_SOURCE);
    if (!src.list_once)
        co_return std::nullopt;
    // No provider is treated as the empty key, so settings that are unreadable both before and
    // after the run still count as unchanged.
    std::string before = fx_active_provider().value_or("");
    auto listing = co_await src.list_once();
    if (!listing) {
        std::fprintf(stderr, "[fx models] %s\n", listing.error().chain(": ").c_str());
        co_return std::nullopt;
    }
    // A provider switched during the run may have answered for the old one.
    if (fx_active_provider().value_or("") != before)
        co_return std::nullopt;
    // The listing is filed under the key from the settings, replacing whatever provider name the
    // run reported.
    listing->provider = before;
    co_return std::move(listing).value();
}

namespace {

// One listing as the cache probes it: a run that failed, or answered for a
// provider switched meanwhile, is a failure the cache remembers for a while.
struct FxProbe {
    rt::Task<Result<std::vector<Model>>> operator()() const
    {
        auto probed = co_await fx_probe_stable();
        // Covers a missing source, a failed run and a switched provider alike; the cache sees one
        // kind of failure.
        if (!probed)
            co_return Fail("fx listed no models");
        co_return std::move(probed->models);
    }
};

// The key is held by reference, so the caller must keep its string alive until this task is done.
// fx_all does so by awaiting it at once.
rt::Task<std::vector<Model>> fx_listed(std::string const& key)
{
    if (auto cached = fx_cache().peek(key))
        co_return std::move(*cached);
    // Reached when nothing is cached for a provider with a table. The result is not stored here;
    // list_models does the seeding.
    if (auto names = fx_known_models(key))
        co_return fx_models_from_table(*names, key);
    // A broken or hanging fx costs its whole limit once a minute, not on
    // every opening of the picker: the failure is answered at once meanwhile.
    FxProbe probe;
    auto probing = fx_cache().get_or_probe(key, probe);
    auto probed = co_await std::move(probing);
    // Callers get an empty list instead of the error.
    if (!probed)
        co_return std::vector<Model> {};
    co_return std::move(*probed);
}

} // namespace

rt::Task<std::vector<Model>> fx_all()
{
    std::string key = fx_active_provider().value_or("");
    auto listed = co_await fx_listed(key);
    auto src = source_copy(FX_SOURCE);
    // An empty list has nothing to attach levels to. The levels are added after the cache lookup
    // and not stored back, so those learned since the probe can still appear.
    if (listed.empty() || !src.with_ladders)
        co_return listed;
    co_return co_await src.with_ladders(std::move(listed));
}

// Takes its arguments by value because it is spawned and can outlive the list_models call that
// started it.
rt::Task<void> fx_check_table(std::string provider, std::vector<std::string> seeded_args)
{
    auto src = source_copy(FX_SOURCE);
    if (!src.list_once)
        co_return; // no fx harness in this build: the seed lives out its time
    auto listing = co_await src.list_once();
    // A failed run leaves the seed in place and sends no event.
    if (!listing) {
        std::fprintf(stderr, "[fx models] %s\n", listing.error().chain(": ").c_str());
        co_return;
    }
    // Here the provider is the one the run itself reported. The new list is stored before the
    // event goes out, so a listing requested in response can find it.
    if (listing->provider == provider && !listing->models.empty()) {
        fx_cache().insert(provider, std::move(listing->models));
        command::emit_null("models_changed");
        co_return;
    }
    // fx answered for another provider or listed nothing: drop the seed, if
    // it is still ours, so the next listing asks fx itself.
    fx_cache().remove_if(provider, [&](std::vector<Model> const& models) {
        // The seed is recognised by its arguments in order. Comparing the counts first also keeps
        // the index below within both lists; a list differing in count, order or name is kept.
        if (models.size() != seeded_args.size())
            return false;
        for (std::size_t i = 0; i < models.size(); ++i) {
            if (models[i].arg != seeded_args[i])
                return false;
        }
        return true;
    });
}

bool grok_in_picker(Model const& m) { return !ends_with(m.arg, "-build-fast"); }

// The suffix hides a model only under the "gateway" provider; the same argument from another
// provider stays visible.
bool fx_visible(Model const& m) { return !(m.provider == "gateway" && ends_with(m.arg, "-fast")); }

rt::Task<std::vector<Model>> list_models(std::optional<Harness> harness)
{
    if (!harness)
        co_return claude_models();
    switch (harness->kind()) {
    case HarnessKind::ClaudeCode:
        co_return claude_models();
    case HarnessKind::Codex: {
        auto src = source_copy(CODEX_SOURCE);
        if (!src.list)
            co_return codex_models();
        co_return co_await src.list();
    }
    case HarnessKind::Pi: {
        auto src = source_copy(PI_SOURCE);
        if (!src.list)
            co_return std::vector<Model> {};
        co_return co_await src.list();
    }
    case HarnessKind::Grok: {
        auto src = source_copy(GROK_SOURCE);
        std::vector<Model> all;
        if (src.list)
            all = co_await src.list();
        std::vector<Model> shown;
        for (auto& m : all) {
            if (grok_in_picker(m))
                shown.push_back(std::move(m));
        }
        co_return shown;
    }
    case HarnessKind::Fx: {
        std::string key = fx_active_provider().value_or("");
        // Any cached list, the seed included, skips this block, so opening the picker again does
        // not start another background check.
        if (!fx_cache().peek(key)) {
            if (auto names = fx_known_models(key)) {
                // Seed at once so the picker fills while fx takes its time.
                auto seeded = fx_models_from_table(*names, key);
                // Noted before the list is moved into the cache, so the check can later tell
                // whether the entry is still this seed.
                std::vector<std::string> args;
                for (auto const& m : seeded)
                    args.push_back(m.arg);
                fx_cache().insert(key, std::move(seeded));
                rt::spawn(fx_check_table(key, std::move(args)), "fx models");
            }
        }
        auto all = co_await fx_all();
        // Filtering comes last, so the cache and fx_all keep the hidden models too.
        std::vector<Model> shown;
        for (auto& m : all) {
            if (fx_visible(m))
                shown.push_back(std::move(m));
        }
        co_return shown;
    }
    case HarnessKind::Unrecognized:
        co_return std::vector<Model> {};
    }
    // Reached only by a value outside the enum. Without a default case the compiler can warn when
    // a new kind is not handled.
    co_return std::vector<Model> {};
}

rt::Task<void> refresh_models()
{
    auto pi = source_copy(PI_SOURCE);
    if (pi.forget)
        pi.forget();
    // The cache and the catalog are dropped before the probe, so the new listing does not build on
    // old data.
    fx_cache().forget();
    auto fx = source_copy(FX_SOURCE);
    if (fx.forget_catalog)
        co_await fx.forget_catalog();
    // The probe bypasses the cache, so its result is stored by hand. If it gives none, nothing is
    // stored and the next listing seeds or probes for itself.
    if (auto probed = co_await fx_probe_stable())
        fx_cache().insert(probed->provider, std::move(probed->models));
    auto grok = source_copy(GROK_SOURCE);
    if (grok.forget)
        grok.forget();
    auto codex = source_copy(CODEX_SOURCE);
    if (codex.forget)
        codex.forget();
}

} // namespace tolk::events::models
