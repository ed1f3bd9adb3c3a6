/*
 * Checks how harness wire names map to labels and known harnesses, how a needle search treats
 * case, how a JSON null decodes as an empty list, and how an agent's PATH is built. Holder is a
 * one-field record that lets the null-tolerant list go through the ordinary JSON decoder by way of
 * its RECORD specialization. The PATH test sets the variable itself, so the prefix it expects does
 * not depend on the machine.
 */
#include "session/harness_text.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>

using namespace tolk;

namespace {

struct Holder {
    session::NullAsDefault<json::Json> values;
};

} // namespace

// Has to stand outside the unnamed namespace: a template can be specialized only in a scope that
// encloses its own namespace.
template<>
inline constexpr auto tolk::json::RECORD<Holder> = tolk::json::record("Holder",
    tolk::json::defaulted("values", &Holder::values));

namespace {

TEST(HarnessText, LabelsAndKnownNames)
{
    struct Case {
        char const* wire;
        char const* label;
        bool known;
    };
    Case const cases[] = {
        { "claude_code", "Claude Code", true },
        { "codex", "Codex", true },
        { "pi", "pi", true },
        { "fx", "fx", true },
        { "grok", "Grok Build", true },
        { "gemini", "gemini", false },
        { "Codex", "Codex", false }, // a label is not a wire name
        { "", "", false },
    };
    // An unknown name is its own label: "gemini" reads "gemini" but gives no known harness.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.wire);
        EXPECT_EQ(session::label(Harness::from_wire_name(c.wire)), c.label);
        auto known = session::known_from_wire_name(c.wire);
        ASSERT_EQ(known.has_value(), c.known);
        if (known) {
            EXPECT_EQ(known->wire_name(), c.wire);
        }
    }
}

TEST(HarnessText, MentionsAnyLowersTheTextNotTheNeedles)
{
    // "DENIED" is lowered to "denied" before the search, so callers must pass lowercase needles.
    EXPECT_TRUE(session::mentions_any("Permission DENIED by user", { "denied" }));
    EXPECT_FALSE(session::mentions_any("Permission DENIED by user", { "Denied" }));
    EXPECT_TRUE(session::mentions_any("rate limit hit", { "quota", "limit" }));
    EXPECT_FALSE(session::mentions_any("anything", std::vector<std::string_view> {}));
}

TEST(HarnessText, NullAsDefaultReadsNullAsEmpty)
{
    for (auto line : { R"({"values":null})", R"({"values":[]})", "{}" }) {
        SCOPED_TRACE(line);
        auto h = json::decode<Holder>(line);
        ASSERT_TRUE(h) << h.error().chain();
        EXPECT_TRUE(h->values.items.empty());
    }
    auto two = json::decode<Holder>(R"({"values":[1,"a"]})");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->values.items.size(), 2u);
    // Only null is forgiven; a value of another type stays an error.
    auto text = json::decode<Holder>(R"({"values":"a"})");
    ASSERT_FALSE(text);
    EXPECT_NE(text.error().chain().find("expected a sequence"), std::string::npos) << text.error().chain();
}

TEST(HarnessText, AgentPathPutsTheProcessPathFirst)
{
    ::setenv("PATH", "/usr/bin:/bin", 1);
    auto path = session::agent_path("/opt/homebrew/bin/codex");
    EXPECT_EQ(path.rfind("/usr/bin:/bin:/opt/homebrew/bin", 0), 0u) << path;
    std::vector<std::string> entries;
    // The min turns npos into the size, so the last entry is kept and the next start, size + 1,
    // ends the loop.
    for (std::size_t start = 0, end; start <= path.size(); start = end + 1) {
        end = std::min(path.find(':', start), path.size());
        entries.push_back(path.substr(start, end - start));
    }
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "/opt/homebrew/bin"), 1) << path;
    EXPECT_EQ(session::agent_path("claude").find("/claude"), std::string::npos);
}

} // namespace
