/*
 * Checks the model tables and the lookups on them: which model runs on which harness, how a typed
 * word becomes a model id, the effort levels, the defaults and the message for an unknown model. A
 * model has both an id and an arg, and they can differ, as with gpt55 and gpt-5.5, so it matters
 * which of the two a function takes. The expected values are written out in full, so a change to a
 * built-in list has to be made here too.
 */
#include "events/models.h"

#include <gtest/gtest.h>

using namespace tolk;
using namespace tolk::events::models;

namespace {
Harness h(char const* name) { return Harness::from_wire_name(name); }
}

// Only the exact lower-case word turns into the empty id, both through make and when read from
// JSON.
TEST(Models, ModelIdUnknownIsEmpty)
{
    EXPECT_EQ(Model::make("unknown", "a", "A", {}, std::nullopt).id.text, "");
    EXPECT_EQ(Model::make("Unknown", "a", "A", {}, std::nullopt).id.text, "Unknown");
    EXPECT_EQ(json::decode<ModelId>(R"("unknown")")->text, "");
    EXPECT_FALSE(json::decode<ModelId>("3"));
}

TEST(Models, FindAndRunsOn)
{
    // A built-in id is tied to its harness, so opus runs on claude_code only among those tried. pi
    // and fx also take ids no table knows, such as made-up on fx. An empty id or an unrecognized
    // harness gives false.
    struct Case {
        char const* id;
        char const* harness;
        bool runs;
    } const cases[] = {
        { "", "claude_code", false }, { "", "codex", false }, { "", "pi", false }, { "", "grok", false },
        { "opus", "claude_code", true }, { "opus", "codex", false }, { "opus", "grok", false },
        { "gpt55", "codex", true }, { "gpt55", "claude_code", false },
        { "grok-4.7", "grok", true }, { "gpt-6-astra", "pi", true }, { "made-up", "fx", true },
        { "opus", "gemini", false }, { "made-up", "gemini", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(runs_on(ModelId(c.id), h(c.harness)), c.runs) << c.id << " on " << c.harness;
    EXPECT_FALSE(find_model(ModelId("")));
    ASSERT_TRUE(find_model(ModelId("gpt55")));
    EXPECT_EQ(find_model(ModelId("gpt55"))->arg, "gpt-5.5");
    // Although grok-4.7 runs on grok, find_model does not know it, so a failed find does not mean
    // that a model cannot run.
    EXPECT_FALSE(find_model(ModelId("grok-4.7")));
}

TEST(Models, IdForArg)
{
    // The word is matched as an arg: gpt-6-astra gives the id gpt6_astra, but that id typed as a
    // word gives nothing. On pi an unlisted word such as llama-9 becomes its own id, whereas opus,
    // unknown and the empty word are refused.
    struct Case {
        char const* word;
        char const* harness;
        std::optional<std::string> id;
    } const cases[] = {
        { "gpt-6-astra", "codex", "gpt6_astra" },
        { "gpt6_astra", "codex", std::nullopt },
        { "Opus", "claude_code", std::nullopt },
        { "opus", "codex", std::nullopt },
        { "opus", "pi", std::nullopt },
        { "unknown", "pi", std::nullopt },
        { "", "pi", std::nullopt },
        { "llama-9", "pi", "llama-9" },
        { "gpt-6-sol", "codex", "gpt-6-sol" },
        { "sonnet", "claude_code", "sonnet" },
        { "sonnet", "gemini", std::nullopt },
    };
    for (auto const& c : cases) {
        auto id = id_for_arg(c.word, h(c.harness));
        // Reduced to the id's text so that a missing id and a wrong one both compare and print
        // plainly.
        EXPECT_EQ(id ? std::optional<std::string>(id->text) : std::nullopt, c.id) << c.word << " on " << c.harness;
    }
}

TEST(Models, EffortFromArg)
{
    EXPECT_EQ(effort::from_arg("xhigh"), Effort::Xhigh);
    EXPECT_EQ(effort::from_arg("ultra"), Effort::Ultra);
    // There is no trimming or case folding, so a near match is refused.
    for (auto word : { "High", " high", "", "none" })
        EXPECT_FALSE(effort::from_arg(word)) << word;
    // A variant may also be written as an object with the name as its key and null as the value.
    EXPECT_EQ(json::decode<Effort>(R"({"max":null})").value(), Effort::Max);
    auto bad = json::decode<Effort>(R"("HIGH")");
    ASSERT_FALSE(bad);
    // Column 6 is the end of the value, as "HIGH" with its quotes is six characters long.
    EXPECT_EQ(bad.error().text(),
        "unknown variant `HIGH`, expected one of `low`, `medium`, `high`, `xhigh`, `max`, `ultra`, `off`, `minimal` at line 1 column 6");
}

TEST(Models, BuiltInListsAndDefaults)
{
    auto claude = claude_models();
    ASSERT_EQ(claude.size(), 6u);
    // A model without effort levels has an empty list and a null default, and both keys are still
    // written.
    EXPECT_EQ(json::encode(claude.back()),
        R"({"id":"haiku","label":"Haiku 4.5","efforts":[],"defaultEffort":null,"arg":"haiku","provider":"","acceptsImages":true,"secondary":true,"supportsFast":false})");
    EXPECT_EQ(json::encode(claude[1]),
        R"({"id":"opus","label":"Opus 5.5","efforts":["low","medium","high","xhigh","max"],"defaultEffort":"high","arg":"opus","provider":"","acceptsImages":true,"secondary":false,"supportsFast":true})");
    auto codex = codex_models();
    ASSERT_EQ(codex.size(), 6u);
    EXPECT_EQ(json::encode(codex[0]),
        R"({"id":"gpt6_astra","label":"6 Astra","efforts":["low","medium","high","xhigh","max","ultra"],"defaultEffort":"medium","arg":"gpt-6-astra","provider":"","acceptsImages":true,"secondary":false,"supportsFast":true})");
    // Three more than codex_models returns, so the shorter list cannot stand in for the complete
    // one.
    auto every = every_codex_model();
    ASSERT_EQ(every.size(), 9u);
    EXPECT_EQ(json::encode(every[8]),
        R"({"id":"gpt54_mini","label":"GPT-5.4-Mini","efforts":["low","medium","high","xhigh"],"defaultEffort":"medium","arg":"gpt-5.4-mini","provider":"","acceptsImages":true,"secondary":false,"supportsFast":false})");

    EXPECT_EQ(default_model_for(h("claude_code"))->text, "opus");
    // The default is given as an id and need not be the first in the list: codex_models starts
    // with gpt6_astra.
    EXPECT_EQ(default_model_for(h("codex"))->text, "gpt-6-sol");
    EXPECT_EQ(default_model_for(h("grok"))->text, "grok-4.7");
    EXPECT_FALSE(default_model_for(h("pi")));
    EXPECT_FALSE(default_model_for(h("fx")));
    EXPECT_FALSE(default_model_for(h("gemini")));
}

TEST(Models, UnknownModelMessage)
{
    // The word is quoted with escapes, and the suggestions are args, the form a user would type,
    // in list order.
    EXPECT_EQ(unknown_model_message("op\"us", h("claude_code")),
        "unknown model \"op\\\"us\" \u2014 try fable, opus, claude-fable-5, claude-opus-5, sonnet, haiku");
    EXPECT_EQ(unknown_model_message("x", h("codex")),
        "unknown model \"x\" \u2014 try gpt-6-astra, gpt-6-sol, gpt-5.6-sol, gpt-6-luna, gpt-5.6-terra, gpt-5.6-luna");
    // The length is given because the text contains a NUL: a, tab, b, backslash, NUL and 0x01 make
    // 6, while a plain C string would end after 4.
    EXPECT_EQ(unknown_model_message(std::string_view("a\tb\\\0\x01", 6), h("pi")),
        "unknown model \"a\\tb\\\\\\0\\u{1}\" \u2014 pi offers no models here");
    // The first two bytes are U+0085, a control character, and come out escaped. The next two are
    // a printable letter and stay as they are.
    EXPECT_EQ(unknown_model_message("\xc2\x85\xc3\xa9", h("fx")), "unknown model \"\\u{85}\xc3\xa9\" \u2014 fx offers no models here");
    EXPECT_EQ(unknown_model_message("opus", h("zed")), "unknown model \"opus\" \u2014 zed offers no models here");
}
