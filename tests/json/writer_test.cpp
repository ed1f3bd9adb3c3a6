/*
 * Checks the JSON text that Writer and format_double produce. A caller opens a container, adds its
 * values, calling key before each value of an object, and closes it; Writer supplies commas,
 * quotes and indentation, and text() is compared at the end.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tolk::json;

TEST(JsonWriter, FloatsInShortestRoundTripForm)
{
    struct Case {
        double value;
        std::string_view text;
    };
    // Plain digits serve from 0.00001 up to 1e15, exponents from 1e-6 down and from 1e16 up. A
    // whole number keeps a point or an exponent, so it reads back as a float.
    const Case CASES[] = {
        { 1.0, "1.0" },
        { 0.1, "0.1" },
        { -0.0, "-0.0" },
        { 0.0, "0.0" },
        { 1.5, "1.5" },
        { 100.0, "100.0" },
        { 123.456, "123.456" },
        { 1e15, "1000000000000000.0" },
        { 1e16, "1e16" },
        { 1e21, "1e21" },
        { 1.5e300, "1.5e300" },
        { 0.0001, "0.0001" },
        { 0.00001, "0.00001" },
        { 0.000001, "1e-6" },
        { 1.5e-7, "1.5e-7" },
        { 18446744073709551616.0, "1.8446744073709552e19" },
        { -2.5, "-2.5" },
        { 5e-324, "5e-324" },
        { 1.7976931348623157e308, "1.7976931348623157e308" },
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_double(c.value), c.text);
    }
    Writer w;
    w.begin_array();
    // JSON has no infinity or NaN, so both become null and keep their place in the array.
    w.number(std::numeric_limits<double>::infinity());
    w.number(std::nan(""));
    w.end_array();
    EXPECT_EQ(w.text(), "[null,null]");
}

TEST(JsonWriter, EscapesQuotesBackslashesAndControlCharacters)
{
    Writer w;
    w.string("q\" b\\ n\n r\r t\t b\b f\f \x01 \x1f \x7f / é😀");
    EXPECT_EQ(w.text(), "\"q\\\" b\\\\ n\\n r\\r t\\t b\\b f\\f \\u0001 \\u001f \x7f / é😀\"");
}

TEST(JsonWriter, InvalidUtf8IsWrittenLossily)
{
    Writer w;
    // The literal is split because \xffb would be taken as one hex escape. The cut-off \xc3 at the
    // end gives one U+FFFD, just as \xff does.
    w.string("a\xff" "b\xc3");
    EXPECT_EQ(w.text(), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
}

TEST(JsonWriter, CompactAndPrettyLayouts)
{
    for (Style style : { Style::Compact, Style::Pretty }) {
        Writer w(style);
        w.begin_object();
        w.key("a");
        // number is overloaded; the casts pick the unsigned or the signed form.
        w.number(std::uint64_t(1));
        w.key("b");
        w.begin_array();
        w.boolean(true);
        w.begin_object();
        w.end_object();
        w.begin_array();
        w.end_array();
        w.number(std::int64_t(-3));
        w.end_array();
        w.key("c");
        w.null();
        w.end_object();
        if (style == Style::Compact)
            EXPECT_EQ(w.text(), R"({"a":1,"b":[true,{},[],-3],"c":null})");
        else
            EXPECT_EQ(w.text(), "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    {},\n    [],\n    -3\n  ],\n  \"c\": null\n}");
    }
}
