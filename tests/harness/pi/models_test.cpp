/*
 * Feeds literal JSON model rows to pi's row reader and checks which effort levels come out, in
 * what order, and when the row leaves the question open. It then sends each level's word to an
 * effort and back.
 */
#include "harness/pi/models.h"

#include <gtest/gtest.h>

using namespace tolk;
namespace pim = tolk::harness::pi::models;

// pi derives a model's levels from its row as it does for its own picker.
TEST(PiModels, LevelsComeFromReasoningAndTheLevelMap)
{
    using E = Effort;
    struct Case {
        char const* name;
        char const* row;
        // Unset and empty differ: unset means the row cannot tell, empty means it says there is
        // nothing to choose.
        std::optional<std::vector<Effort>> efforts;
    };
    // A level mapped to null drops out, and xhigh needs a name in the map: without a map,
    // reasoning gives off to high.
    std::vector<Case> const CASES = {
        { "no reasoning key: ask pi", R"({"id":"m","provider":"p"})", std::nullopt },
        { "reasoning not a boolean", R"({"id":"m","provider":"p","reasoning":"yes"})", std::nullopt },
        { "no reasoning: only off, nothing to choose", R"({"id":"m","provider":"p","reasoning":false})", std::vector<Effort> {} },
        { "reasoning without a map", R"({"id":"m","provider":"p","reasoning":true})",
            std::vector<Effort> { E::Off, E::Minimal, E::Low, E::Medium, E::High } },
        { "a null level is left out, a named xhigh offered",
            R"({"id":"m","provider":"p","reasoning":true,"thinkingLevelMap":{"minimal":null,"low":"low","xhigh":"max"}})",
            std::vector<Effort> { E::Off, E::Low, E::Medium, E::High, E::Xhigh } },
        { "xhigh mapped to null", R"({"id":"m","provider":"p","reasoning":true,"thinkingLevelMap":{"xhigh":null,"off":null}})",
            std::vector<Effort> { E::Minimal, E::Low, E::Medium, E::High } },
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pim::row_efforts(MUST(json::Json::parse(c.row))), c.efforts); // literals
    }
    // pi's words, both ways.
    for (auto word : { "off", "minimal", "low", "medium", "high", "xhigh" })
        EXPECT_EQ(effort::name(*effort::from_arg(word)), word);
}
