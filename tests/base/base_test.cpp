/*
 * Checks three basic helpers: errors that gather context on their way up, ids and timestamps as
 * text, and UTF-8 handling that must never cut through a character. The two small digit functions
 * at the top exist only to give the error test a call chain to fail in. The other tests call the
 * helpers directly, mostly from tables of input and expected output.
 */
#include "base/fail.h"
#include "base/ids.h"
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace tolk;

static Result<int> parse_digit(char c)
{
    if (c < '0' || c > '9')
        return Fail("not a digit");
    return c - '0';
}

// TRY leaves the function with the error when a digit is refused, so the context names the operand
// that failed and y is not parsed after a bad x.
static Result<int> sum_digits(char a, char b)
{
    int x = TRY(parse_digit(a).context("first digit"));
    int y = TRY(parse_digit(b).context("second digit"));
    return x + y;
}

TEST(Fail, ContextChainsOutermostFirst)
{
    EXPECT_EQ(*sum_digits('3', '4'), 7);
    auto r = sum_digits('3', 'x');
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "second digit");
    EXPECT_EQ(r.error().chain(), "second digit: not a digit");
    // Adding context replaces the text shown but keeps the OS error underneath, so not_found()
    // still recognises ENOENT.
    auto os = Fail::os(ENOENT).context("could not open /x");
    EXPECT_TRUE(os.not_found());
    EXPECT_EQ(os.text(), "could not open /x");
}

TEST(Ids, UuidForms)
{
    // The text is grouped 8-4-4-4-12, which puts the version digit at index 14 and the variant
    // digit at 19. The variant's two top bits are 10, hence 8, 9, a or b.
    auto v4 = uuid_v4();
    EXPECT_TRUE(is_uuid_text(v4));
    EXPECT_EQ(v4[14], '4');
    EXPECT_TRUE(v4[19] == '8' || v4[19] == '9' || v4[19] == 'a' || v4[19] == 'b');
    auto v7 = uuid_v7();
    EXPECT_TRUE(is_uuid_text(v7));
    EXPECT_EQ(v7[14], '7');
}

TEST(Ids, UuidV7SortsInMintingOrder)
{
    std::vector<std::string> ids;
    // So many ids in a tight loop share milliseconds, so order must hold within one timestamp too.
    // is_sorted lets equal neighbours pass; the set catches those.
    for (int i = 0; i < 20000; ++i)
        ids.push_back(uuid_v7());
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

TEST(Ids, Rfc3339)
{
    using namespace std::chrono;
    auto t = sys_days { 2026y / 12 / 15 } + 3h + 26min + 27s + 5ms;
    EXPECT_EQ(rfc3339_ms(t), "2026-12-15T03:26:27.005Z");
    EXPECT_EQ(rfc3339_ms(sys_days { 2026y / 1 / 1 }), "2026-01-01T00:00:00.000Z");
    // The offset is taken off: 04:26 at +01:00 is 03:26 in UTC.
    auto back = parse_rfc3339("2026-12-15T04:26:27.005+01:00");
    ASSERT_TRUE(back);
    EXPECT_EQ(rfc3339_ms(*back), "2026-12-15T03:26:27.005Z");
    EXPECT_FALSE(parse_rfc3339("yesterday"));
    EXPECT_FALSE(parse_rfc3339("2026-13-01T00:00:00Z"));
}

TEST(Utf8, LossyReplacesEachMaximalSubpart)
{
    // E2 82 is a good start cut short and gives one replacement, while A0 may not follow ED, so ED
    // A0 80 gives three. In the long texts é takes bytes 31 and 32, across a step's end, and E2 82
    // starts at 32.
    struct Case {
        std::string in, out;
    } const cases[] = {
        { "plain", "plain" },
        { "caf\xc3\xa9", "caf\xc3\xa9" },
        { "a\xff" "b", "a\xef\xbf\xbd" "b" },
        { "\xe2\x82", "\xef\xbf\xbd" },              // truncated three-byte sequence
        { "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" }, // surrogate
        { "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80" },
        // past the sixteen-byte ASCII steps, at either side of a step's end
        { "sixteen bytes ok" "\xff" "and after", "sixteen bytes ok" "\xef\xbf\xbd" "and after" },
        { "a longer plain run of text.....\xc3\xa9 then more plain text here", "a longer plain run of text.....\xc3\xa9 then more plain text here" },
        { "a longer plain run of text......\xe2\x82", "a longer plain run of text......\xef\xbf\xbd" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    }
}

TEST(Utf8, TrimsUnicodeWhiteSpace)
{
    // An empty text counts as white space only, since the last check expects true wherever
    // trimming leaves nothing.
    struct Case {
        std::string_view in, both, end;
    } const cases[] = {
        { "  a b \t\n", "a b", "  a b" },
        { "\u3000\u00a0name\u2009\u202f", "name", "\u3000\u00a0name" },
        { "\u2003", "", "" },
        { "x\u00e9", "x\u00e9", "x\u00e9" }, // é's trailing byte is no space
        { "", "", "" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(trim_white_space(c.in), c.both) << c.in;
        EXPECT_EQ(trim_white_space_end(c.in), c.end) << c.in;
        EXPECT_EQ(is_white_space_only(c.in), c.both.empty()) << c.in;
    }
}

TEST(Utf8, ExcerptKeepsTheLimitAndCutsOnACharacter)
{
    std::string at_limit(ECHO_LIMIT_BYTES, 'a');
    EXPECT_EQ(excerpt(at_limit), at_limit);
    EXPECT_EQ(excerpt(at_limit + "b"), at_limit + "… (257 bytes)");
    // "é" is two bytes: a cut at the limit would split the one that spans it.
    std::string accents;
    // Stops at 258 bytes, the first even size past the limit; the x put in front then moves each é
    // to an odd offset.
    while (accents.size() < ECHO_LIMIT_BYTES + 1)
        accents += "\u00e9";
    accents = "x" + accents; // 259 bytes; byte 256 is é's second byte
    EXPECT_EQ(excerpt(accents), accents.substr(0, ECHO_LIMIT_BYTES - 1) + "… (259 bytes)");
    EXPECT_TRUE(is_valid_utf8(excerpt(accents)));

    struct Case {
        std::string_view text;
        std::size_t max;
        std::string_view prefix;
    } const cases[] = {
        { "abc", 3, "abc" },
        { "abc", 2, "ab" },
        { "a\U0001F600", 4, "a" },      // four-byte character split after three
        { "a\U0001F600", 5, "a\U0001F600" },
        { "\xe2\x80\xa6", 0, "" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(utf8_prefix(c.text, c.max), c.prefix) << c.text << " " << c.max;

    // Counted in characters, not bytes.
    Case const char_cases[] = {
        { "abc", 3, "abc" },
        { "abc", 2, "ab" },
        { "ééé", 2, "éé" },
        { "a😀b", 2, "a😀" },
        { "a😀", 1, "a" },
        { "â¦", 0, "" },
        { "", 5, "" },
    };
    // The limit counts code points here: two of "ééé" are four bytes.
    for (auto const& c : char_cases)
        EXPECT_EQ(utf8_char_prefix(c.text, c.max), c.prefix) << c.text << " " << c.max;
}
