#include "command/emit.h"
#include "events/model_listing.h"
#include "support/invoke.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

using namespace tolk;
using namespace tolk::events::models;
namespace fs = std::filesystem;

namespace {

// Fills in only list_once and leaves the other members of the source at their defaults.
FxModelSource fx_source(std::function<rt::Task<Result<FxListing>>()> list_once)
{
    FxModelSource s;
    s.list_once = std::move(list_once);
    return s;
}

// HOME with an fx settings file naming `provider` (none: no file).
class FxHome {
public:
    // Creates the settings file before any listing runs, and empties the cache so that entries
    // from an earlier test cannot answer.
    explicit FxHome(std::optional<std::string> provider)
    {
        // The value is copied into a string because the setenv below may invalidate the pointer
        // getenv returned.
        old = std::getenv("HOME") ? std::getenv("HOME") : "";
        setenv("HOME", home.path().c_str(), 1);
        if (provider)
            test::write_file(home.path() / ".fx" / "settings.json", R"({"provider":")" + *provider + R"("})");
        fx_cache().forget();
    }
    // Resets the process-wide source, cache and sink, which would otherwise stay set for the next
    // test. Members are destroyed after this body, so HOME no longer names the temporary directory
    // when home goes.
    ~FxHome()
    {
        setenv("HOME", old.c_str(), 1);
        set_fx_source({});
        fx_cache().forget();
        command::set_event_sink({});
    }
    test::TempHome home;
    std::string old;
};

std::vector<std::string> args_of(std::vector<Model> const& models)
{
    std::vector<std::string> out;
    for (auto const& m : models)
        out.push_back(m.arg);
    return out;
}

// Uses one text for id, arg and label. The provider is set afterwards because it is not among the
// arguments of make.
Model fx_model(std::string arg, std::string provider)
{
    auto m = Model::make(arg, arg, arg, {}, std::nullopt);
    m.provider = std::move(provider);
    return m;
}

} // namespace

TEST(ModelListing, FxSeedsFromItsKnownTableThenTheCheckReplacesIt)
{
    FxHome home(std::string("grok"));
    std::atomic<int> listings = 0;
    std::mutex events_lock;
    std::vector<std::string> events;
    // The sink may be called from the background check while the test reads events, hence the lock
    // here and around the comparison.
    command::set_event_sink([&](std::string_view name, std::string const& payload) {
        std::lock_guard guard(events_lock);
        events.push_back(std::string(name) + " " + payload);
    });
    set_fx_source(fx_source([&]() -> rt::Task<Result<FxListing>> {
        ++listings;
        // fx takes its time; the picker must not wait for it.
        co_await rt::sleep(std::chrono::milliseconds(300));
        co_return FxListing { "grok", { fx_model("grok-5", "grok"), fx_model("grok-5-fast", "gateway") } };
    }));

    auto first = rt::block_on(list_models(Harness(HarnessKind::Fx)));
    // These are the seeded names, not those of the source, which shows that the first call did not
    // wait out the 300 ms.
    EXPECT_EQ(args_of(first), (std::vector<std::string> { "grok-4.7", "grok-4.6", "grok-4.5" }));
    for (auto const& m : first)
        EXPECT_EQ(m.provider, "grok");

    // The background check lists fx once, replaces the seed and tells the front end.
    auto replaced = [] {
        auto cached = fx_cache().peek("grok");
        return cached && !cached->empty() && (*cached)[0].arg == "grok-5";
    };
    // Polls for at most 500 * 10 ms, about 5 seconds, and stops as soon as the new entry is there.
    // The ASSERT after it tells success from running out of tries.
    for (int i = 0; i < 500 && !replaced(); ++i)
        rt::block_on(rt::sleep(std::chrono::milliseconds(10)));
    ASSERT_TRUE(replaced());
    EXPECT_EQ(listings.load(), 1);
    {
        std::lock_guard guard(events_lock);
        EXPECT_EQ(events, (std::vector<std::string> { "models_changed null" }));
    }
    // A gateway model whose arg ends in -fast is never shown.
    auto second = rt::block_on(list_models(Harness(HarnessKind::Fx)));
    EXPECT_EQ(args_of(second), (std::vector<std::string> { "grok-5" }));
    // Still one listing, so the second call was answered from the cache.
    EXPECT_EQ(listings.load(), 1);
}

TEST(ModelListing, FxCheckDropsAStillSeededEntryWhenFxAnswersOtherwise)
{
    FxHome home(std::string("codex"));
    // Answers for grok although the check is asked about codex, so the answer cannot confirm the
    // codex entry.
    set_fx_source(fx_source([]() -> rt::Task<Result<FxListing>> {
        co_return FxListing { "grok", { fx_model("grok-5", "grok") } };
    }));
    auto names = *fx_known_models("codex");
    // The entry must hold the same names that are passed to fx_check_table. That match is how the
    // check knows the seed is still in place and may be dropped.
    fx_cache().insert("codex", { fx_model(names[0], "codex") });
    rt::block_on(fx_check_table("codex", { names[0] }));
    EXPECT_FALSE(fx_cache().peek("codex"));

    // An entry that changed meanwhile is left alone.
    fx_cache().insert("codex", { fx_model("other", "codex") });
    rt::block_on(fx_check_table("codex", { names[0] }));
    EXPECT_TRUE(fx_cache().peek("codex"));
}

TEST(ModelListing, FxWithoutProviderWaitsForItsOwnListing)
{
    // With no settings file there is no provider whose table could seed a list, so the call has to
    // wait for the source.
    FxHome home(std::nullopt);
    std::atomic<int> listings = 0;
    set_fx_source(fx_source([&]() -> rt::Task<Result<FxListing>> {
        ++listings;
        co_return Fail("fx models timed out");
    }));
    ::testing::internal::CaptureStderr();
    auto models = rt::block_on(list_models(Harness(HarnessKind::Fx)));
    std::string err = ::testing::internal::GetCapturedStderr();
    // A failed listing reaches the caller as an empty list. The reason goes to stderr, in one
    // line.
    EXPECT_TRUE(models.empty());
    EXPECT_EQ(listings.load(), 1);
    EXPECT_EQ(err, "[fx models] fx models timed out\n");

    // refresh_models answers whether or not fx answers, and leaves the cache empty.
    ::testing::internal::CaptureStderr();
    rt::block_on(refresh_models());
    ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fx_cache().peek(""));
}

TEST(ModelListing, ProbedHarnessesUseTheirSourcesAndRefreshForgetsThem)
{
    std::atomic<int> forgets = 0;
    // The second name ends in -fast and must be missing from the answer, as with the gateway model
    // of fx.
    set_grok_source({
        .list = []() -> rt::Task<std::vector<Model>> {
            co_return std::vector<Model> { fx_model("grok-4.7", ""), fx_model("grok-4.7-build-fast", "") };
        },
        .forget = [&] { ++forgets; },
    });
    set_codex_source({ .list = {}, .forget = [&] { ++forgets; } });
    EXPECT_EQ(args_of(rt::block_on(list_models(Harness(HarnessKind::Grok)))), (std::vector<std::string> { "grok-4.7" }));
    // Codex without a probe answers its built-in list.
    EXPECT_EQ(rt::block_on(list_models(Harness(HarnessKind::Codex))).size(), 6u);
    EXPECT_TRUE(rt::block_on(list_models(Harness(HarnessKind::Pi))).empty());
    EXPECT_TRUE(rt::block_on(list_models(Harness::from_wire_name("gemini"))).empty());
    rt::block_on(refresh_models());
    // One refresh calls forget once on each of the two sources.
    EXPECT_EQ(forgets.load(), 2);
    // The forget lambdas refer to the local counter, so the sources are cleared before it goes out
    // of scope.
    set_grok_source({});
    set_codex_source({});
}

// ---- through the headless driver

#define REQUIRE_INVOKE()                                            \
    if (!fs::exists(test::invoke_path()))                           \
    GTEST_SKIP() << "tolk-invoke is not built: " << test::invoke_path()

TEST(EventsInvoke, ListModelsAnswersTheBuiltInLists)
{
    // The skip returns from the function it stands in, so the macro has to be used directly in the
    // test body, ahead of any work.
    REQUIRE_INVOKE();
    test::TempHome home;
    auto run = test::run_invoke(home, {
        R"({"cmd":"list_models","args":{}})",
        R"({"cmd":"list_models","args":{"harness":null}})",
        R"({"cmd":"list_models","args":{"harness":"claude_code"}})",
        R"({"cmd":"list_models","args":{"harness":"codex"}})",
        R"({"cmd":"list_models","args":{"harness":"gemini"}})",
        R"({"cmd":"list_models","args":{"harness":3}})",
    });
    ASSERT_EQ(run.replies.size(), 6u) << run.err;
    // Built from the same list in process, so this checks the reply's wrapping and the choice of
    // list, and a change to the models needs no edit here.
    std::string claude = "{\"ok\":" + json::encode(claude_models()) + "}";
    EXPECT_EQ(run.replies[0], claude);
    EXPECT_EQ(run.replies[1], claude);
    EXPECT_EQ(run.replies[2], claude);
    EXPECT_EQ(run.replies[3], "{\"ok\":" + json::encode(codex_models()) + "}");
    // An unknown harness name is a valid request with an empty list, while an argument of the
    // wrong type is an error.
    EXPECT_EQ(run.replies[4], R"({"ok":[]})");
    EXPECT_EQ(run.replies[5],
        R"({"err":"invalid args `harness` for command `list_models`: invalid type: integer `3`, expected a string"})");
}
