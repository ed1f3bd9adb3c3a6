/*
 * Feeds literal JSON texts to parse, parse_owned and decode and compares the values, positions and
 * error texts that come back. A text goes in, a Document comes out, and its root Value is walked
 * through members(), items() and find(). The later cases turn to Json, which sorts keys and can
 * hold either a compact text or an nlohmann tree: decode keeps text, and a non-const get()
 * switches the object to the tree. Those cases compare the two forms, so they depend on which call
 * comes first on an object.
 */
#include "json/codec.h"
#include "json/json.h"
#include "json/nlohmann.h"
#include "json/value.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace tolk;
using namespace tolk::json;

namespace {

// Both readers of whole texts must agree: the owning one writes into its text.
std::string error_of(std::string_view text)
{
    // parse_owned takes a string of its own, hence the copy. The error texts are compared only
    // when both readers fail, since error() has meaning only on a failed result.
    auto r = parse(text);
    auto owned = parse_owned(std::string(text));
    EXPECT_EQ(owned.has_value(), r.has_value()) << text;
    if (!owned && !r) {
        EXPECT_EQ(owned.error().text(), r.error().text()) << text;
    }
    return r ? std::string("(parsed)") : r.error().text();
}

// nested(3) gives [[[]]]: depth counts the brackets open at once, and the innermost array is
// empty.
std::string nested(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

} // namespace

TEST(JsonReader, SyntaxErrorsNameTheFaultThenItsLineAndColumn)
{
    struct Case {
        char const* name;
        std::string_view text;
        std::string_view message;
    };
    constexpr Case CASES[] = {
        { "empty", "", "EOF while parsing a value at line 1 column 0" },
        { "blank", "   ", "EOF while parsing a value at line 1 column 3" },
        { "two values", "{} {}", "trailing characters at line 1 column 4" },
        { "bare word", "x", "expected value at line 1 column 1" },
        { "bad literal", "nul", "EOF while parsing a value at line 1 column 3" },
        { "misspelt literal", "trux", "expected ident at line 1 column 4" },
        { "number key", "{1:2}", "key must be a string at line 1 column 2" },
        { "no colon", R"({"a" 1})", "expected `:` at line 1 column 6" },
        { "no comma in object", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8" },
        { "no comma in array", "[1 2]", "expected `,` or `]` at line 1 column 4" },
        { "trailing comma", "[1,]", "trailing comma at line 1 column 4" },
        { "open object", R"({"a":1)", "EOF while parsing an object at line 1 column 6" },
        { "open array", "[1", "EOF while parsing a list at line 1 column 2" },
        { "open string", R"("abc)", "EOF while parsing a string at line 1 column 4" },
        { "bad escape", R"("\x")", "invalid escape at line 1 column 3" },
        { "bad hex", R"("\u12g4")", "invalid escape at line 1 column 6" },
        { "raw tab", "\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3" },
        { "bad hex after a high surrogate", R"("\ud800\u12g4")", "invalid escape at line 1 column 12" },
        { "open string after a high surrogate", R"("\ud800)", "EOF while parsing a string at line 1 column 7" },
        { "invalid utf-8", "\"a\xff\"", "invalid unicode code point at line 1 column 3" },
        { "leading zero", "01", "invalid number at line 1 column 2" },
        { "minus alone", "-x", "invalid number at line 1 column 2" },
        { "bare fraction", "1.x", "invalid number at line 1 column 3" },
        { "float overflow", "1e400", "number out of range at line 1 column 5" },
        { "second line", "{\n  \"a\": ?\n}", "expected value at line 2 column 8" },
        // Runs of indentation longer than a vector step, tabs and CRs among them.
        { "deep indentation", "{\n                    \"a\":  \t\r              \t   ?", "expected value at line 2 column 47" },
        { "blank lines", "[1,\r\n\r\n                  \t\n  ]", "trailing comma at line 4 column 3" },
        { "spaced colon", "{\"a\"\n  \n   :1 , \"b\"                    }", "expected `:` at line 3 column 32" },
        { "spaced end", "{\"a\":1                     \n", "EOF while parsing an object at line 2 column 0" },
        { "string at the end", "[\"0123456789abcdef0123456789\\", "EOF while parsing a string at line 1 column 29" },
        { "control past a vector step", "\"0123456789abcdef0123\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 22" },
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(c.text), c.message);
    }
}

// Arrays and objects draw on one depth count: exactly JSON_MAX_DEPTH is accepted for either kind.
// The last check mixes them, putting objects at full depth inside a single array, and must fail.
TEST(JsonReader, DepthLimitBothSides)
{
    EXPECT_TRUE(parse(nested(JSON_MAX_DEPTH)).has_value());
    EXPECT_EQ(error_of(nested(JSON_MAX_DEPTH + 1)), "recursion limit exceeded at line 1 column 128");
    std::string objects;
    for (std::size_t i = 0; i < JSON_MAX_DEPTH; ++i)
        objects += R"({"a":)";
    objects += "1" + std::string(JSON_MAX_DEPTH, '}');
    EXPECT_TRUE(parse(objects).has_value());
    EXPECT_FALSE(parse("[" + objects + "]").has_value());
}

TEST(JsonReader, NumbersAreClassifiedFromTheirText)
{
    struct Case {
        std::string_view text;
        NumberKind kind;
        double value;
    };
    // The kind follows the written form, then the range. A plain integer is Unsigned up to 2^64-1
    // and Negative down to -2^63; one step past either end it becomes Float instead of failing. -0
    // is Float because an integer cannot hold a negative zero. A point or an exponent makes a
    // Float even when the value is whole, as in 1e2. 1e-400 reads as 0, although 1e400 is refused
    // as out of range.
    constexpr Case CASES[] = {
        { "0", NumberKind::Unsigned, 0 },
        { "9999999999999999999", NumberKind::Unsigned, 9999999999999999999.0 },
        { "18446744073709551615", NumberKind::Unsigned, 18446744073709551615.0 },
        { "99999999999999999999", NumberKind::Float, 99999999999999999999.0 },
        { "18446744073709551616", NumberKind::Float, 18446744073709551616.0 },
        { "-1", NumberKind::Negative, -1 },
        { "-9223372036854775808", NumberKind::Negative, -9223372036854775808.0 },
        { "-9223372036854775809", NumberKind::Float, -9223372036854775809.0 },
        { "-0", NumberKind::Float, 0 },
        { "1.5", NumberKind::Float, 1.5 },
        { "1e2", NumberKind::Float, 100 },
        { "1e-400", NumberKind::Float, 0 },
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.text);
        auto doc = parse(c.text);
        ASSERT_TRUE(doc.has_value());
        EXPECT_EQ(doc->root().number_kind(), c.kind);
        // Both sides are doubles, so large integers are compared after rounding:
        // 18446744073709551615 becomes 2^64 here. The exact limits are checked through as_u64 and
        // as_i64 after the loop.
        EXPECT_EQ(doc->root().as_double(), c.value);
        EXPECT_EQ(doc->root().raw_number(), c.text);
    }
    auto max = parse("18446744073709551615");
    EXPECT_EQ(max->root().as_u64(), UINT64_MAX);
    auto min = parse("-9223372036854775808");
    EXPECT_EQ(min->root().as_i64(), INT64_MIN);
}

TEST(JsonReader, StringsAreUnescaped)
{
    // Unescaping writes over the text already read (parse's copy, the owned
    // text) or into the arena (a borrowed text): each must keep its neighbours.
    constexpr std::string_view TEXT
        = R"(["plain", "a\"b\\c\/d\b\f\n\r\t", "\u00e9\u4e2d\ud83d\ude00", "raw é中😀", "é\n中\t😀\"", "\\", "x\u0041y"])";
    std::vector<std::string> const expected
        = { "plain", "a\"b\\c/d\b\f\n\r\t", "é中😀", "raw é中😀", "é\n中\t😀\"", "\\", "xAy" };
    // The documents passed in below are temporaries, gone at the end of their statement; the
    // copied strings outlast them.
    auto strings = [](Document const& doc) {
        std::vector<std::string> out;
        for (auto const& item : doc.root().items())
            out.emplace_back(item.as_string());
        return out;
    };
    EXPECT_EQ(strings(parse(TEXT).value()), expected);
    EXPECT_EQ(strings(parse_owned(std::string(TEXT)).value()), expected);
    EXPECT_EQ(decode<std::vector<std::string>>(TEXT).value(), expected);
}

// A surrogate escape without its other half is valid JSON that UTF-8 cannot
// hold: it reads as U+FFFD, and the line around it is kept.
TEST(JsonReader, ALoneSurrogateEscapeReadsAsTheReplacementCharacter)
{
    struct Case {
        char const* name;
        std::string_view text;
        std::string_view expected;
    };
    constexpr Case CASES[] = {
        { "high alone", R"("\ud83d")", "\uFFFD" },
        { "low alone", R"("\ude00")", "\uFFFD" },
        { "high amid text", R"("a\ud83dx")", "a\uFFFDx" },
        { "high before a pair", R"("\ud83d\ud83d\ude00")", "\uFFFD\U0001F600" },
        { "low then high", R"("\ude00\ud83d")", "\uFFFD\uFFFD" },
        { "high before another escape", R"("\ud83d\n\u0041")", "\uFFFD\nA" },
        { "high at a six-byte end", R"("\ud83d\u00e9")", "\uFFFD\u00e9" },
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.text).value().root().as_string(), c.expected);
        EXPECT_EQ(parse_owned(std::string(c.text)).value().root().as_string(), c.expected);
        EXPECT_EQ(decode<std::string>(c.text).value(), c.expected);
    }
    // In an agent's record, the rest of the line is read as ever.
    auto doc = parse(R"({"type":"assistant","text":"smile \ud83d","n":1})").value();
    EXPECT_EQ(doc.root().find("text")->as_string(), "smile \uFFFD");
    EXPECT_EQ(doc.root().find("n")->as_u64(), 1u);
}

TEST(JsonReader, ObjectsKeepDuplicatesInOrderAndPositions)
{
    auto doc = parse("{\"a\":1,\n\"b\":[true,null],\"a\":\"x\"}");
    ASSERT_TRUE(doc.has_value());
    auto const& root = doc->root();
    auto m = root.members();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].key, "a");
    EXPECT_EQ(m[1].key, "b");
    EXPECT_EQ(m[2].key, "a");
    // With a repeated key, find returns the first entry, so this is 1 and not "x". An absent key
    // gives a null pointer, which a caller has to test for.
    EXPECT_EQ(root.find("a")->as_u64(), 1u);
    EXPECT_EQ(root.find("zz"), nullptr);
    EXPECT_EQ(m[1].value.end().line, 2u);
    EXPECT_EQ(m[1].value.end().column, 15u); // the closing bracket
    EXPECT_EQ(m[1].key_end.column, 3u);
    EXPECT_EQ(root.end().line, 2u);
    EXPECT_EQ(root.end().column, 24u);
}

TEST(JsonReader, DocumentOutlivesItsText)
{
    Result<Document> doc = Fail("unset");
    {
        std::string text = R"({"key":"a value long enough to be on the heap"})";
        doc = parse(text);
        // The length is unchanged, so the buffer is overwritten in place: a view still pointing
        // into it would read x's even before the block frees it.
        text.assign(text.size(), 'x');
    }
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->root().find("key")->as_string(), "a value long enough to be on the heap");
}

TEST(JsonReader, OwnedTextSurvivesMovesAndDescent)
{
    // A short text sits inside its std::string; moving the document must not
    // move it out from under the views.
    std::vector<Document> docs;
    docs.push_back(parse_owned(R"({"k":"v\n","n":[1]})").value());
    for (int i = 0; i < 8; ++i)
        docs.push_back(parse_owned(R"({"cmd":"x"})").value()); // reallocates, moving the first
    Document first = std::move(docs.front());
    // The view is taken before descend and compared after it: making "n" the root must not free
    // the text that the earlier root's key points to.
    std::string_view key = first.root().members()[0].key;
    first.descend(*first.root().find("n"));
    EXPECT_EQ(key, "k");
    EXPECT_EQ(first.root().items()[0].as_u64(), 1u);
    // The new root need not come from the document's own tree; a default Value is null.
    first.descend(Value {});
    EXPECT_TRUE(first.root().is_null());
}

TEST(JsonReader, LargeAndNestedDocumentsKeepEveryValue)
{
    // Far more nodes than the text's own size reserves, and containers whose
    // children move the reader's stacks while an outer container is open.
    std::string text = "{";
    std::uint64_t expected = 0;
    for (int i = 0; i < 300; ++i) {
        text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":[";
        for (int j = 0; j < 100; ++j) {
            text += (j ? "," : "") + std::to_string(i * 100 + j);
            // Weighting by position makes order count as well as content: swapping two neighbours
            // in an array changes the sum. The first two items of k1 add 100*1 + 101*2 = 302. The
            // total stays far below 2^64, so it cannot wrap.
            expected += static_cast<std::uint64_t>(i * 100 + j) * (j + 1);
        }
        text += "]";
    }
    text += "}";
    auto sum = [](Value const& root) {
        std::uint64_t total = 0;
        for (Member const& m : root.members()) {
            auto items = m.value.items();
            for (std::size_t j = 0; j < items.size(); ++j)
                total += items[j].as_u64() * (j + 1);
        }
        return total;
    };
    for (int round = 0; round < 2; ++round) { // the second reuses what the first left
        auto doc = parse(text);
        ASSERT_TRUE(doc.has_value());
        ASSERT_EQ(doc->root().size(), 300u);
        EXPECT_EQ(doc->root().members()[299].key, "k299");
        EXPECT_EQ(sum(doc->root()), expected);
        EXPECT_EQ(sum(parse_owned(text).value().root()), expected);
        // A small text read straight after a large one shows whether sizes or contents left from
        // the big read leak into the next.
        auto small = parse(R"({"a":[1,2],"b":"c"})");
        ASSERT_TRUE(small.has_value());
        EXPECT_EQ(small->root().find("a")->items()[1].as_u64(), 2u);
    }
}

// LF ends a line and takes a CR directly before it away; a CR with no LF after it stays. A final
// newline adds no empty last line, but an empty line in the middle is kept. The parentheses around
// V stop the macro from splitting its arguments at the commas inside the braces.
TEST(JsonReader, SplitLines)
{
    using V = std::vector<std::string_view>;
    EXPECT_EQ(split_lines(""), V {});
    EXPECT_EQ(split_lines("a\nb\n"), (V { "a", "b" }));
    EXPECT_EQ(split_lines("a\r\nb"), (V { "a", "b" }));
    EXPECT_EQ(split_lines("a\n\nb\n"), (V { "a", "", "b" }));
    EXPECT_EQ(split_lines("a\r"), (V { "a\r" }));
}

// Numbers keep their kind: 1.0 does not shrink to 1, and 18446744073709551615 is written digit for
// digit instead of passing through a double, which would round it to 2^64.
TEST(JsonFreeForm, SortsKeysLastDuplicateWinsAndKeepsNumbers)
{
    auto j = Json::parse(R"({"b":1,"a":[1.0,-2,18446744073709551615,0.1],"b":2,"c":{"z":null,"y":"\u0001"}})");
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(j->dump(), R"({"a":[1.0,-2,18446744073709551615,0.1],"b":2,"c":{"y":"\u0001","z":null}})");
    // After the comma a value is due, so the error is about a value; [1 without the comma is
    // reported as an open list.
    EXPECT_EQ(Json::parse("[1,").error().text(), "EOF while parsing a value at line 1 column 3");
    auto same = Json::parse(R"({"c":{"y":"\u0001","z":null},"b":2,"a":[1.0,-2,18446744073709551615,0.1]})");
    EXPECT_EQ(*j, *same);
    EXPECT_FALSE(*j == Json());
    Json copy = *j;
    EXPECT_EQ(copy, *j);
}

// The cases aim at places where kept text could differ from a tree: repeated keys at two levels,
// blanks, escapes, -0, exponents, integers past 64 bits, and keys sorted by bytes, which gives "",
// "e", "ee", "é".
TEST(JsonFreeForm, ReadTextWritesAsItsTreeDoes)
{
    // A decoded value is kept as text; it must write exactly as the tree
    // built from it, which get() makes, and as a parsed one.
    std::string const cases[] = {
        R"({"z":1,"a":2,"m":{"y":[],"b":{}}})",
        R"({"k":1,"a":0,"k":2,"k":{"d":1,"c":1,"d":2}})",
        R"({"a":1,"a":[2]})",
        R"(["\u0001\b\f\n\r\t\"\\\/","\u007f","é😀","\u00e9\ud83d\ude00",""])",
        R"([0,-0,-0.0,100.0,0.1,1.5e-7,1e21,1E2,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809])",
        R"({"é":1,"e":2,"":3,"ee":4})",
        " [ true , false , null , { } , [ [ ] ] ] ",
        "null",
        "\"s\"",
        "5",
        nested(JSON_MAX_DEPTH),
    };
    for (std::string const& text : cases) {
        auto read = decode<Json>(text);
        ASSERT_TRUE(read.has_value()) << text;
        Json tree = *read;
        // get() on the non-const tree makes it drop its kept text, so this has to come before the
        // comparisons below; otherwise both sides would write from the same text.
        EXPECT_TRUE(tree.get() == nlohmann::json::parse(text)) << text;
        EXPECT_EQ(read->dump(), tree.dump()) << text;
        EXPECT_EQ(read->dump_pretty(), tree.dump_pretty()) << text;
        EXPECT_EQ(read->is_null(), tree.is_null()) << text;
        EXPECT_EQ(read->is_object(), tree.is_object()) << text;
        EXPECT_EQ(*read, tree) << text;
        EXPECT_EQ(read->dump(), Json::parse(text)->dump()) << text;
        // Written among other values, as a decoded field is.
        EXPECT_EQ(encode(std::vector<Json> { *read, tree, *read }),
                  "[" + tree.dump() + "," + tree.dump() + "," + tree.dump() + "]")
            << text;
    }
    // Equality is by value across number kinds: 1 equals 1.0 and -0 equals 0.
    EXPECT_EQ(*decode<Json>("[1,{\"a\":-0}]"), *decode<Json>("[1.0,{\"a\":0}]"));
    EXPECT_FALSE(*decode<Json>("[1]") == *decode<Json>("[2]"));
}

TEST(JsonFreeForm, ReadTextCopiesAndChangesApart)
{
    Json const read = *decode<Json>(R"({"b":[1],"a":"x"})");
    Json copy = read;
    // The kept text is sorted and compact, not the source as given: "a" has moved ahead of "b".
    EXPECT_EQ(copy.kept_text(), R"({"a":"x","b":[1]})");
    // A non-const get() hands out a tree the caller may change, which would leave the text stale,
    // so the text is dropped.
    copy.get()["c"] = true;
    EXPECT_EQ(copy.kept_text(), std::nullopt);
    Json moved = std::move(copy);
    EXPECT_EQ(moved.dump(), R"({"a":"x","b":[1],"c":true})");
    EXPECT_EQ(read.dump(), R"({"a":"x","b":[1]})");
    Json assigned;
    assigned = read;
    EXPECT_EQ(assigned, read);
    assigned = moved;
    EXPECT_EQ(assigned, moved);

    // get() const builds the tree once, however many threads ask at once.
    std::vector<nlohmann::json const*> seen(8);
    std::vector<std::thread> threads;
    // seen is sized beforehand and each thread writes its own slot, so the threads share only
    // read. i is captured by value because the loop changes it while they run.
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = &read.get(); });
    for (auto& t : threads)
        t.join();
    for (auto const* j : seen)
        EXPECT_EQ(j, seen[0]);
    EXPECT_EQ(seen[0]->at("a"), "x");
    EXPECT_EQ(read.dump(), R"({"a":"x","b":[1]})");
}

TEST(JsonFreeForm, EveryByteIsEscapedWhereverItStands)
{
    // The scans step sixteen and eight bytes at a time: the byte to escape
    // at every offset of a run, for the reader, the writer and the text a
    // read value keeps.
    struct Case {
        // byte is the character as held in memory, written its form between JSON quotes. Quotes,
        // backslashes and bytes below 0x20 are escaped; 0x7f and multi-byte characters pass
        // unchanged.
        std::string byte;
        std::string written;
    };
    Case const cases[] = { { "\"", "\\\"" }, { "\\", "\\\\" }, { "\n", "\\n" },  { "\x01", "\\u0001" },
                           { "\x1f", "\\u001f" }, { "\x7f", "\x7f" }, { "é", "é" }, { "😀", "😀" } };
    for (Case const& c : cases) {
        // Offsets 0 to 33 put the byte on all sixteen positions of a step at least twice; 15 and
        // 16 fall on either side of a boundary. The tails in after lie below, at and above an
        // eight-byte step.
        for (std::size_t before = 0; before < 34; ++before) {
            for (std::size_t after : { 0, 1, 7, 8, 9, 17 }) {
                std::string value = std::string(before, 'a') + c.byte + std::string(after, 'b');
                std::string text = "\"" + std::string(before, 'a') + c.written + std::string(after, 'b') + "\"";
                SCOPED_TRACE(text);
                EXPECT_EQ(encode(value), text);
                auto read = decode<std::string>(text);
                ASSERT_TRUE(read.has_value());
                EXPECT_EQ(*read, value);
                // The wrapping {"k": shifts the string by five bytes, so the same run is met at
                // another offset.
                Json kept = *decode<Json>("{\"k\":" + text + "}");
                EXPECT_EQ(kept.dump(), "{\"k\":" + text + "}");
            }
        }
    }
}

TEST(JsonFreeForm, DeepValuesBuiltElsewhereAreFreed)
{
    // Deeper than the reader allows: emptying in place must stop short of
    // the call stack's end.
    nlohmann::json deep = nlohmann::json::array();
    // Each round makes the last value the first element of a new array. Without the move, each
    // round would copy the whole chain built so far.
    for (int i = 0; i < 200000; ++i)
        deep = nlohmann::json::array({ std::move(deep), i });
    {
        // j dies at the end of this block, so a destructor that recursed once per level would
        // overflow the stack there.
        Json j(std::move(deep));
        EXPECT_TRUE(j.get().is_array());
    }
    auto parsed = Json::parse(std::string(JSON_MAX_DEPTH, '[') + std::string(JSON_MAX_DEPTH, ']'));
    ASSERT_TRUE(parsed.has_value());
    Json copy = *parsed;
    EXPECT_EQ(copy, *parsed);
}

TEST(JsonFreeForm, PrettyLayout)
{
    // Keys come out sorted, with two spaces per level and one item per line; an empty object or
    // array stays on one line.
    auto j = Json::parse(R"({"b":[1,{}],"a":{},"c":[]})");
    EXPECT_EQ(j->dump_pretty(), "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {}\n  ],\n  \"c\": []\n}");
}
