// Codex's model rows folded with the built-in catalog, and the listing's
// paging, cache and fallback.
#include "harness/codex/models.h"
#include "json/nlohmann.h"
#include "rt/runtime.h"

#include <gtest/gtest.h>

using namespace tolk;
using namespace tolk::harness::codex;
using J = nlohmann::json;

namespace {

// Wraps one row in the `data` array of a page and reads it with `read_page`, so the tests start
// from Codex's JSON and not from a Row filled in by hand.
models::Row row(J j)
{
    auto page = models::read_page(json::Json(J { { "data", J::array({ std::move(j) }) } }));
    EXPECT_TRUE(page);
    return page->data.at(0);
}

// Writes each model as its id, with a star when it is secondary, so one comparison checks order,
// ids and the primary/secondary split together.
std::vector<std::string> ids(std::vector<Model> const& ms)
{
    std::vector<std::string> out;
    for (auto const& m : ms)
        out.push_back(m.id.text + (m.secondary ? "*" : ""));
    return out;
}

} // namespace

TEST(CodexModels, RowsBecomeModels)
{
    // The effort "huge" is dropped and the rest keep their listed order: high, huge, low becomes
    // High, Low. The label is "6 Sol" although the row says "Mine".
    auto sol = models::row_to_model(row({ { "id", "gpt-6-sol" }, { "displayName", "Mine" },
        { "supportedReasoningEfforts", { { { "reasoningEffort", "high" } }, { { "reasoningEffort", "huge" } }, { { "reasoningEffort", "low" } } } },
        { "inputModalities", { "text" } }, { "serviceTiers", { { { "id", "priority" } } } } }));
    EXPECT_EQ(sol.id.text, "gpt-6-sol");
    EXPECT_EQ(sol.label, "6 Sol");
    EXPECT_EQ(sol.efforts, (std::vector<Effort> { Effort::High, Effort::Low }));
    EXPECT_EQ(sol.defaultEffort, Effort::High);
    EXPECT_FALSE(sol.acceptsImages);
    EXPECT_TRUE(sol.supportsFast);
    // Matched by arg: the catalog id of "gpt-6-astra"'s arg.
    EXPECT_EQ(models::row_to_model(row({ { "id", "gpt-6-astra" } })).id.text, "gpt6_astra");
    // The id comes out empty while the label still shows the row's text, so a label is no proof of
    // a usable id.
    auto unknown = models::row_to_model(row({ { "id", "unknown" } }));
    EXPECT_TRUE(unknown.id.empty());
    EXPECT_EQ(unknown.label, "unknown");
    // Medium becomes the default although it is listed second; the first row above had no medium
    // and got High.
    auto medium = models::row_to_model(row({ { "id", "x" }, { "supportedReasoningEfforts", { { { "reasoningEffort", "low" } }, { { "reasoningEffort", "medium" } } } } }));
    EXPECT_EQ(medium.defaultEffort, Effort::Medium);
    EXPECT_TRUE(medium.acceptsImages);
    EXPECT_FALSE(medium.supportsFast);

    // One bad row fails the whole page. A display name may be missing, as in the rows above, but
    // may not be null.
    for (auto bad : { R"({"data":[{"displayName":"no id"}]})", R"({"data":[{"id":"a","displayName":null}]})",
             R"({"data":[{"id":"a","supportedReasoningEfforts":[{}]}]})" }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(models::read_page(json::Json(J::parse(bad))));
    }
}

TEST(CodexModels, FoldOrdersAndMarksSecondary)
{
    std::vector<models::Row> rows;
    for (auto id : { "gpt-5.4", "gpt-6-sol", "new-1", "hidden", "new-2", "new-3", "", "new-4", "gpt-6-astra" })
        rows.push_back(row({ { "id", id }, { "hidden", std::string(id) == "hidden" } }));
    // Nine rows give seven models: the hidden one and the one with an empty id are left out. Astra
    // is listed last yet comes first, and "new-1" takes the third and last primary place.
    auto folded = models::fold(rows);
    EXPECT_EQ(ids(folded), (std::vector<std::string> { "gpt6_astra", "gpt-6-sol", "new-1", "new-2*", "new-3*", "new-4*", "gpt54*" }));
    // The default is picked by model and not by position: "gpt-6-sol" stands second here. An empty
    // list gives an empty id.
    EXPECT_EQ(models::pick_default(folded), ModelId("gpt-6-sol"));
    EXPECT_EQ(models::pick_default({}), ModelId());
    EXPECT_EQ(models::pick_default(models::fold({ row({ { "id", "zz" } }) })), ModelId("zz"));

    // "gpt54_mini" is not among the folded models, so `resolve` must look further than the list it
    // is given. An id found nowhere may still give a secondary model labelled with the id itself.
    EXPECT_EQ(models::resolve(ModelId("gpt54_mini"), folded)->arg, "gpt-5.4-mini");
    EXPECT_FALSE(models::resolve(ModelId("sonnet"), folded));
    auto made = models::resolve(ModelId("brand-new"), folded);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->label, "brand-new");
    EXPECT_TRUE(made->secondary);
    // The lookup goes by arg alone; the catalog id "gpt6_astra" is not an arg and finds nothing.
    EXPECT_EQ(models::id_for_arg("gpt-6-astra", folded), ModelId("gpt6_astra"));
    EXPECT_FALSE(models::id_for_arg("gpt6_astra", folded));
}

// Codex 0.177.3 lists newer models first (its own default among them); the
// application's default and the catalog's primaries stay in the first view.
TEST(CodexModels, NewerModelsComeAfterTheDefaultAndTheCatalogsPrimaries)
{
    struct Case {
        char const* name;
        std::vector<char const*> listed;
        std::vector<std::string> expected;
    };
    // Both cases end with three primaries. In the first the catalog fills all three, so
    // "gpt-6.3-astra" is secondary although listed first; in the second only "gpt-6-sol" does,
    // which leaves two places for unknown models.
    Case const cases[] = {
        { "as Codex 0.177.3 lists them",
            { "gpt-6.3-astra", "gpt-6.2-sol", "gpt-6-astra", "gpt-6-sol", "gpt-6-luna", "gpt-5.6-sol", "gpt-5.5" },
            { "gpt6_astra", "gpt-6-sol", "gpt56_sol", "gpt-6.3-astra*", "gpt-6.2-sol*", "gpt-6-luna*", "gpt55*" } },
        { "unknown models fill free primary places", { "gpt-6.3-astra", "gpt-6-luna", "gpt-6.2-sol", "gpt-6-sol", "x-1" },
            { "gpt-6-sol", "gpt-6.3-astra", "gpt-6.2-sol", "x-1*", "gpt-6-luna*" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<models::Row> rows;
        for (auto id : c.listed)
            rows.push_back(row({ { "id", id } }));
        EXPECT_EQ(ids(models::fold(rows)), c.expected);
    }
}

TEST(CodexModels, ListingPagesCachesAndFallsBack)
{
    rt::init_process();
    // The cache outlives a single call, so it is emptied before each scenario; otherwise an
    // earlier listing would answer in place of the callback.
    models::CACHE.forget();
    std::vector<J> asked;
    std::vector<J> pages = {
        { { "data", { { { "id", "gpt-6-sol" } } } }, { "nextCursor", 7 } },
        { { "data", { { { "id", "new-1" } } } }, { "nextCursor", nullptr } },
    };
    auto ask = [&](json::Json params) -> rt::Task<Result<json::Json>> {
        asked.push_back(params.get());
        // `at` throws on a third request, so a listing that went on after the null cursor could
        // not pass unnoticed.
        co_return json::Json(pages.at(asked.size() - 1));
    };
    auto listed = rt::block_on(models::list(ask));
    EXPECT_EQ(ids(listed), (std::vector<std::string> { "gpt-6-sol", "new-1" }));
    // The first request has no cursor member at all, and the second returns the 7 as the number it
    // was.
    EXPECT_EQ(asked, (std::vector<J> { { { "includeHidden", false } }, { { "cursor", 7 }, { "includeHidden", false } } }));
    // Cached: Codex is not asked again.
    EXPECT_EQ(ids(rt::block_on(models::list(ask))), ids(listed));
    EXPECT_EQ(asked.size(), 2u);

    models::CACHE.forget();
    int calls = 0;
    // The cursor never runs out here, so only MAX_PAGES ends the loop.
    auto endless = [&](json::Json) -> rt::Task<Result<json::Json>> {
        ++calls;
        co_return json::Json(J { { "data", J::array() }, { "nextCursor", "more" } });
    };
    testing::internal::CaptureStderr();
    auto fallback = rt::block_on(models::list(endless));
    EXPECT_EQ(calls, models::MAX_PAGES);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[codex models] codex listed no models this build could read\n");
    EXPECT_EQ(fallback.size(), events::models::codex_models().size());
    // The built-in models were returned but not stored as if Codex had listed them.
    EXPECT_FALSE(models::CACHE.peek(""));

    // A failure is remembered for a while; forgetting is how the user asks again.
    models::CACHE.forget();
    // The first page succeeds and its cursor leads to a second request, which fails. The model
    // already read does not make a cached listing.
    auto failing = [&](json::Json params) -> rt::Task<Result<json::Json>> {
        if (params.get().contains("cursor"))
            co_return Fail("deadline has elapsed").context("timed out asking codex model/list");
        co_return json::Json(pages[0]);
    };
    testing::internal::CaptureStderr();
    rt::block_on(models::list(failing));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[codex models] timed out asking codex model/list: deadline has elapsed\n");
    EXPECT_FALSE(models::CACHE.peek(""));
}
