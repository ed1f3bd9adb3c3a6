/*
 * Checks the ways untrusted text is made fit to show: on one line, over several lines, in a title,
 * and as a quoted literal. Each input runs through all four, so a table row shows how they differ.
 */
#include "base/quoted.h"
#include "base/safe_text.h"

#include <gtest/gtest.h>

using namespace tolk;

namespace {

// The three UTF-8 bytes of the replacement character, spelled out so that expected texts can be
// joined from pieces.
constexpr std::string_view R = "\xEF\xBF\xBD"; // U+FFFD

std::string r(int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += R;
    return out;
}

} // namespace

// What reaches a terminal or a title: controls (C0, DEL, C1), bidi controls
// and bytes that are not UTF-8, each way it is shown.
TEST(SafeText, EachUnsafeCharacterIsReplacedOrLeftOut)
{
    struct Case {
        char const* name;
        std::string in, one_line, lines, title, quoted;
    } const cases[] = {
        { "plain", "caf\u00e9 \U0001F600", "caf\u00e9 \U0001F600", "caf\u00e9 \U0001F600", "caf\u00e9 \U0001F600",
            "\"caf\u00e9 \U0001F600\"" },
        { "an OSC", "\x1b]0;owned\x07x", r(1) + "]0;owned" + r(1) + "x", r(1) + "]0;owned" + r(1) + "x", "]0;ownedx",
            R"("\u{1b}]0;owned\u{7}x")" },
        { "DEL and C1", "a\x7f" "b\xc2\x9b" "2J\xc2\x85", "a" + r(1) + "b" + r(1) + "2J" + r(1),
            "a" + r(1) + "b" + r(1) + "2J" + r(1), "ab2J", R"("a\u{7f}b\u{9b}2J\u{85}")" },
        { "bidi controls", "\u202etxt.exe\u2066\u200f\u061c", r(1) + "txt.exe" + r(3), r(1) + "txt.exe" + r(3), "txt.exe",
            R"("\u{202e}txt.exe\u{2066}\u{200f}\u{61c}")" },
        { "line breaks", "a\nb\tc\rd", "a b c d", "a\nb\tc d", "abcd", R"("a\nb\tc\rd")" },
        { "not UTF-8", "a\xff" "b\xe2\x82" "c\xed\xa0\x80", "a" + r(1) + "b" + r(1) + "c" + r(3),
            "a" + r(1) + "b" + r(1) + "c" + r(3), "a" + r(1) + "b" + r(1) + "c" + r(3), R"("a\xffb\xe2\x82c\xed\xa0\x80")" },
        // Near the unsafe ones and safe: U+00A0, U+2067's neighbours, U+202F.
        { "their neighbours", "\u00a0\u2065\u206a\u202f\u200d\u0080x", "\u00a0\u2065\u206a\u202f\u200d" + r(1) + "x",
            "\u00a0\u2065\u206a\u202f\u200d" + r(1) + "x", "\u00a0\u2065\u206a\u202f\u200dx", "\"\u00a0\u2065\u206a\u202f\u200d\\u{80}x\"" },
        { "quotes", "say \"\\\"", "say \"\\\"", "say \"\\\"", "say \"\\\"", R"("say \"\\\"")" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(safe_text(c.in, Shown::OneLine), c.one_line);
        EXPECT_EQ(safe_text(c.in, Shown::Lines), c.lines);
        EXPECT_EQ(safe_text(c.in, Shown::Title), c.title);
        EXPECT_EQ(quoted_literal(c.in), c.quoted);
    }
    // C2 9B is the single control U+009B. Bidi controls and broken UTF-8 do not count as controls
    // here, though safe_text replaces both.
    EXPECT_TRUE(has_control_chars("a\xc2\x9b"));
    EXPECT_TRUE(has_control_chars("\n"));
    EXPECT_FALSE(has_control_chars("\u202e\xff"));
}
