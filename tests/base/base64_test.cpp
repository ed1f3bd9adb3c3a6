/*
 * Checks the Base64 functions both ways: known pairs and every byte value must survive encoding
 * and decoding, and a text spelled otherwise than the encoder spells it must decode to nullopt.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

using namespace tolk;

TEST(Base64, Rfc4648VectorsBothWays)
{
    struct Case {
        std::string_view bytes, text;
    } const cases[] = {
        { "", "" }, { "f", "Zg==" }, { "fo", "Zm8=" }, { "foo", "Zm9v" },
        { "foob", "Zm9vYg==" }, { "fooba", "Zm9vYmE=" }, { "foobar", "Zm9vYmFy" },
        { "\xfb\xff\xbf", "+/+/" }, // the last two letters, where URL-safe differs
    };
    for (auto const& c : cases) {
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        EXPECT_EQ(base64_decode(c.text), std::string(c.bytes)) << c.text;
    }
    // 256 bytes are 85 groups of three and one over, so this text also ends in two pads.
    std::string every;
    for (int b = 0; b < 256; ++b)
        every += char(b);
    EXPECT_EQ(base64_decode(base64_encode(every)), every);
}

TEST(Base64, StrictDecodeRefusesEveryOtherSpelling)
{
    // In Zh== the letter h is 33, binary 100001: two bits finish the byte and the low four belong
    // to none. Only g, 100000, leaves those four zero.
    struct Case {
        char const* name;
        std::string_view text;
    } const cases[] = {
        { "padding missing", "Zg" },
        { "part of a group", "Zm9vY" },
        { "stray bits under two pads", "Zh==" },
        { "stray bits under one pad", "Zm9=" },
        { "padding inside", "Zg==Zm9v" },
        { "padding before a letter", "Zm=v" },
        { "three pads", "Z===" },
        { "only padding", "====" },
        { "a space", "Zm 9" },
        { "a line feed", "Zm9v\nZm9" },
        { "URL-safe letters", "-_-_" },
        { "a NUL", std::string_view("Zm9\0", 4) },
    };
    for (auto const& c : cases)
        EXPECT_EQ(base64_decode(c.text), std::nullopt) << c.name;
}
