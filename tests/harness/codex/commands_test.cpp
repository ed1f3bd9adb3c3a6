// Skills: which are offered, and the turn input a prompt naming one becomes.
#include "harness/codex/commands.h"
#include "json/nlohmann.h"

#include <gtest/gtest.h>

using namespace tolk;
using namespace tolk::harness::codex;
using J = nlohmann::json;

// Checks how a Codex skills listing becomes a flat list of rows and how a prompt becomes the input
// array of a turn. The two steps are tested apart: read_rows gets literal JSON, while turn_input
// gets a hand-made skill list.
TEST(CodexSkills, EnabledSkillsOfEveryScope)
{
    auto rows = commands::read_rows(json::Json(J::parse(R"({"data":[
        {"skills":[{"name":"a","path":"/a"},{"name":"b","path":"/b","enabled":false}]},
        {"cwd":"/x"},
        {"skills":[{"name":"a","path":"/a2","description":"Two. Sentences."}]}]})")));
    // Two of three remain: "b" is disabled, the group without skills adds nothing, and both skills
    // named "a" stay because equal names are not merged.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].path, "/a");
    EXPECT_EQ(rows[1].description, "Two. Sentences.");
    // A missing path, a null "enabled" or a document that is no object must give an empty list.
    for (auto bad : { R"({"data":[{"skills":[{"name":"a"}]}]})", R"({"data":[{"skills":[{"name":"a","path":"/a","enabled":null}]}]})",
             R"("x")" }) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(commands::read_rows(json::Json(J::parse(bad))).empty());
    }
    EXPECT_TRUE(commands::read_rows(json::Json(J::object())).empty());
}

TEST(CodexSkills, TurnInput)
{
    // The second name itself starts with a slash, so "//odd x" finds it only if a single slash is
    // stripped.
    std::vector<commands::Skill> skills { { .name = "deploy", .path = "/s/deploy" }, { .name = "/odd", .path = "/s/odd" } };
    J skill = { { "type", "skill" }, { "name", "deploy" }, { "path", "/s/deploy" } };
    auto text = [](std::string t) { return J { { "type", "text" }, { "text", std::move(t) } }; };
    struct Case {
        char const* name;
        std::string prompt;
        J input;
    };
    Case const cases[] = {
        { "name alone", "/deploy", J::array({ skill }) },
        { "lines after a line break", "/deploy\nfirst\nsecond", J::array({ skill, text("first\nsecond") }) },
        { "no such skill", "/nope now", J::array({ text("/nope now") }) },
        { "blank before the name", "/ deploy to prod", J::array({ skill, text("deploy to prod") }) },
        { "two slashes", "//odd x", J::array({ { { "type", "skill" }, { "name", "/odd" }, { "path", "/s/odd" } }, text("x") }) },
        { "no slash", "deploy", J::array({ text("deploy") }) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(commands::turn_input(c.prompt, &skills).get(), c.input);
    }
    EXPECT_FALSE(commands::asked_skill("deploy"));
    // Blanks after the slash are skipped, which leaves no name here.
    EXPECT_FALSE(commands::asked_skill("/  "));
    EXPECT_EQ(commands::without_command("/word"), "");
    EXPECT_EQ(commands::without_command("/word   "), "");
}
