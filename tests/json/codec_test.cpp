/*
 * Pins down what the codec in json/codec.h reads, writes and refuses, down to the exact output
 * text and error message. The fixture structs and variants carry no JSON knowledge of their own;
 * the constexpr RECORD, ENUM and UNION tables after them, and one hand-written Codec, tell the
 * codec how they map to JSON. A test decodes a text through these tables, then compares either the
 * re-encoded value or the error's message with a literal. The messages quote type names, field
 * names, line and column, so renaming or reordering a table entry, or changing the spacing of an
 * input, also changes the expected strings.
 */
#include "base/utf8.h"
#include "json/codec.h"

#include <gtest/gtest.h>

using namespace tolk;

namespace fixture {

struct Subagent {
    std::string id;
    std::optional<std::string> label;
};

enum class TurnStatus { Success, Error };

struct Usage {
    std::uint64_t inputTokens = 0;
    // Unlike inputTokens, whose absence reads as 0, a missing cost stays empty and is written as
    // null.
    std::optional<double> costUsd;
};

struct BlockRef {
    std::string messageId;
    std::uint32_t index = 0;
};
struct BlockStart {
    BlockRef block;
};
struct TextDelta {
    BlockRef block;
    std::string text;
};
// Has the same single member as BlockStart, so only the tag in the JSON tells the two apart.
struct BlockStop {
    BlockRef block;
};
using DeltaEvent = std::variant<BlockStart, TextDelta, BlockStop>;

struct TurnCompleted {
    TurnStatus status = TurnStatus::Success;
    std::optional<std::uint64_t> durationMs;
    // Defaulted in the table: the key may be missing on reading, yet it is written even when
    // false.
    bool authFailed = false;
};
struct UserMessage {
    std::string text;
    std::vector<std::string> images;
    bool queued = false;
};
struct Delta {
    DeltaEvent event;
};
struct UsageUpdate {
    Usage usage;
};
struct ModelRequestStarted {};
// The catch-all alternative of Payload. It stores nothing, so an unknown event is accepted but its
// tag and members are lost: {"type":"brand_new","x":1} is written back as {"type":"unrecognized"}.
struct Unrecognized {};
using Payload = std::variant<TurnCompleted, UserMessage, Delta, UsageUpdate, ModelRequestStarted, Unrecognized>;

// An open set of names: unknown ones are kept and written back.
struct Harness {
    // Holds the name exactly as read. wire_name returns a view into this string, so that view must
    // not outlive the Harness or a change to the name.
    std::string name;
    static Harness from_wire_name(std::string_view s) { return { std::string(s) }; }
    std::string_view wire_name() const { return name; }
};

struct Event {
    std::string id;
    Harness harness;
    std::uint64_t seq = 0;
    std::optional<std::string> turnId;
    std::optional<Subagent> subagent;
    // Both a record member and a tagged union: the tag sits inside the payload's own object, not
    // beside it in the event.
    Payload payload;
};

struct Prefs {
    std::string theme;
    // Left out of the output when empty, unlike Event::turnId, which is written as null.
    std::optional<std::string> model;
    // Left out of the output when the list is empty; a missing key reads as an empty list.
    std::vector<std::string> recent;
    // The table for Prefs repeats this 7 as its default. Keep the two equal, or a Prefs built in
    // code and one read from a text without the key will differ.
    std::uint32_t volume = 7;
    // Receives the members that no table entry names, in the order they were read, and they are
    // written after the named fields.
    json::Rest rest;
};

struct Ping {
    std::uint32_t n = 0;
};
struct Other {
    // The tag as it was read, so an unknown kind can be written back under its own name rather
    // than as "other".
    std::string kind;
    json::Rest members;
};
using Message = std::variant<Ping, Other>;

struct TextOutcome {
    std::string text;
};
struct NeedsModel {
    std::string audioPath;
};
// An alternative with no data; in the adjacently tagged form it is written without a "value" key.
struct NoAudio {};
using Outcome = std::variant<TextOutcome, NeedsModel, NoAudio>;

// A duration written as "<n>ms".
struct Millis {
    std::uint64_t ms = 0;
};

struct Counts {
    std::uint64_t tokens = 0;
    std::uint32_t turns = 0;
    std::int64_t code = 0;
    // The narrowest integer here and the only optional one; it shows that range checks apply
    // inside std::optional too.
    std::optional<std::uint8_t> small;
    double cost = 0;
};

} // namespace fixture

using namespace fixture;

// A specialization has to be declared before the first use that would instantiate the primary
// template, so these tables stand at namespace scope ahead of the tests, with inner types before
// the types that contain them.
template<>
inline constexpr auto json::RECORD<Counts> = json::record("Counts", json::required("tokens", &Counts::tokens),
    json::required("turns", &Counts::turns), json::required("code", &Counts::code), json::optional("small", &Counts::small),
    json::required("cost", &Counts::cost));

// The order of entries is the order of keys in the output and of elements in the array form:
// ["a","L"] gives id "a" and label "L".
template<>
inline constexpr auto json::RECORD<Subagent> = json::record("Subagent", json::required("id", &Subagent::id),
                                                            json::optional("label", &Subagent::label));
template<>
inline constexpr auto json::ENUM<TurnStatus> = json::enumeration<TurnStatus>(
    "TurnStatus", { { TurnStatus::Success, "success" }, { TurnStatus::Error, "error" } });
template<>
inline constexpr auto json::RECORD<Usage> = json::record("Usage", json::defaulted("inputTokens", &Usage::inputTokens),
                                                         json::optional("costUsd", &Usage::costUsd));
template<>
inline constexpr auto json::RECORD<BlockRef> = json::record("BlockRef", json::required("messageId", &BlockRef::messageId),
                                                            json::required("index", &BlockRef::index));
template<>
inline constexpr auto json::RECORD<BlockStart> = json::record("BlockStart", json::required("block", &BlockStart::block));
template<>
inline constexpr auto json::RECORD<TextDelta> = json::record("TextDelta", json::required("block", &TextDelta::block),
                                                             json::required("text", &TextDelta::text));
template<>
inline constexpr auto json::RECORD<BlockStop> = json::record("BlockStop", json::required("block", &BlockStop::block));
// The names match the variant's alternatives by position, so reordering one list without the other
// would swap meanings silently. Index 2 is "block_stop", which is also what a nested tag written
// as the number 2 selects. There is no catch-all, so an unknown name is an error.
template<>
inline constexpr auto json::UNION<DeltaEvent> = json::internally_tagged<DeltaEvent>(
    "DeltaEvent", "delta", { "block_start", "text_delta", "block_stop" });

template<>
inline constexpr auto json::RECORD<TurnCompleted> = json::record(
    "TurnCompleted", json::required("status", &TurnCompleted::status),
    json::optional("durationMs", &TurnCompleted::durationMs), json::defaulted("authFailed", &TurnCompleted::authFailed));
template<>
inline constexpr auto json::RECORD<UserMessage> = json::record(
    "UserMessage", json::required("text", &UserMessage::text), json::defaulted("images", &UserMessage::images),
    json::defaulted("queued", &UserMessage::queued));
// Flattening puts the inner union's tag and members into the same object as the outer tag, giving
// {"type":"delta","delta":"text_delta",...}. The two unions therefore need different tag keys.
template<>
inline constexpr auto json::RECORD<Delta> = json::record("Delta", json::flatten(&Delta::event));
template<>
inline constexpr auto json::RECORD<UsageUpdate> = json::record("UsageUpdate", json::flatten(&UsageUpdate::usage));
template<>
inline constexpr auto json::RECORD<ModelRequestStarted> = json::record<ModelRequestStarted>("ModelRequestStarted");
template<>
inline constexpr auto json::RECORD<Unrecognized> = json::record<Unrecognized>("Unrecognized");
// CatchAll::Last sends any unknown tag to the last alternative, so Unrecognized must remain last
// in both the variant and this list; a new event type goes before it. The table's first string is
// what messages quote, not the C++ type name.
template<>
inline constexpr auto json::UNION<Payload> = json::internally_tagged<Payload>(
    "AgentEventPayload", "type",
    { "turn_completed", "user_message", "delta", "usage_update", "model_request_started", "unrecognized" },
    json::CatchAll::Last);

template<>
inline constexpr auto json::RECORD<Event> = json::record(
    "AgentEvent", json::required("id", &Event::id), json::required("harness", &Event::harness),
    json::required("seq", &Event::seq), json::optional("turnId", &Event::turnId),
    json::optional("subagent", &Event::subagent), json::required("payload", &Event::payload));

// Covers the ways a field can be absent: model and recent disappear from the output when empty,
// while volume is filled in with 7 and always written. The rest entry also rules out the array
// form, since unnamed members have no position.
template<>
inline constexpr auto json::RECORD<Prefs> = json::record(
    "Prefs", json::required("theme", &Prefs::theme), json::optional_omitted("model", &Prefs::model),
    json::defaulted_omitted("recent", &Prefs::recent), json::defaulted("volume", &Prefs::volume, 7u),
    json::rest(&Prefs::rest));

template<>
inline constexpr auto json::RECORD<Ping> = json::record("Ping", json::required("n", &Ping::n));
// tag_text stores the union's tag in a field, and rest collects the other members; together they
// let the catch-all alternative reproduce an object it does not know.
template<>
inline constexpr auto json::RECORD<Other> = json::record("Other", json::tag_text(&Other::kind),
                                                         json::rest(&Other::members));
template<>
inline constexpr auto json::UNION<Message> =
    json::internally_tagged<Message>("Message", "kind", { "ping", "other" }, json::CatchAll::Last);

// Flattening a plain string makes the whole record read and write as that string, so the union's
// "value" is "hello" and not an object with a "text" key.
template<>
inline constexpr auto json::RECORD<TextOutcome> = json::record("TextOutcome", json::flatten(&TextOutcome::text));
template<>
inline constexpr auto json::RECORD<NeedsModel> = json::record("NeedsModel",
                                                              json::required("audioPath", &NeedsModel::audioPath));
template<>
inline constexpr auto json::RECORD<NoAudio> = json::record<NoAudio>("NoAudio");
template<>
inline constexpr auto json::UNION<Outcome> =
    json::adjacently_tagged<Outcome>("TranscribeOutcome", "kind", "value", { "text", "needsModel", "noAudio" });

template<>
struct json::Codec<Millis> {
    static bool decode(Value const& v, Millis& out, Decoder& d)
    {
        std::string text;
        // Reading as a string first lets a value of another type fail with the ordinary message
        // for strings; the decoder already holds that message when false is returned.
        if (!json::read(v, text, d))
            return false;
        // Three characters is the shortest accepted form, one before the two-letter suffix. "5s"
        // fails on length alone, and its message quotes the value and this description.
        if (text.size() < 3 || !text.ends_with("ms"))
            return d.invalid_value(v, "a duration such as \"5ms\"");
        out.ms = std::stoull(text);
        return true;
    }
    static void encode(Writer& w, Millis const& x) { w.string(std::to_string(x.ms) + "ms"); }
};

namespace {

// Returns the error's text, or "(decoded)" when the read succeeds, so an unexpected success shows
// up as a string mismatch instead of an access to an absent error.
template<class T>
std::string error_of(std::string_view text)
{
    auto r = json::decode<T>(text);
    return r ? std::string("(decoded)") : r.error().text();
}

// Decodes and encodes again. A failure comes back prefixed with "error: ", so it cannot be
// mistaken for the expected JSON and the message appears in the test's output.
template<class T>
std::string round_trip(std::string_view text)
{
    auto r = json::decode<T>(text);
    return r ? json::encode(*r) : "error: " + r.error().text();
}

// This prefix is 77 characters long, so a payload starts at column 78. The columns expected in
// PayloadUnion count from there: for the payload [] the closing bracket is at 77 + 2 = 79.
// Changing any character count here shifts all of them.
constexpr std::string_view EVENT_HEAD = R"({"id":"e1","harness":"codex","seq":3,"turnId":null,"subagent":null,"payload":)";

std::string event_with(std::string_view payload)
{
    return std::string(EVENT_HEAD) + std::string(payload) + "}";
}

} // namespace

TEST(JsonCodec, EventWritesEveryKeyInTableOrder)
{
    // The absent optionals are written as null, not left out.
    Event e { .id = "e1", .harness = { "codex" }, .seq = 3, .turnId = {}, .subagent = {}, .payload = TurnCompleted {} };
    EXPECT_EQ(json::encode(e),
              event_with(R"({"type":"turn_completed","status":"success","durationMs":null,"authFailed":false})"));
    // The keys arrive in reverse order and without turnId and subagent; the output still has table
    // order and both nulls.
    EXPECT_EQ(round_trip<Event>(R"({"payload":{"type":"model_request_started"},"seq":3,"harness":"codex","id":"e1"})"),
              event_with(R"({"type":"model_request_started"})"));
}

TEST(JsonCodec, RecordReadingRules)
{
    struct Case {
        char const* name;
        std::string_view text;
        std::string_view result; // the text written back, or the message
    };
    // The columns follow a pattern. A wrong type is reported at the last character of the value, a
    // missing field at the closing brace, and a duplicate at the end of the repeated key:
    // {"id":"a","id" is 14 characters long. An optional field may be missing from an object but
    // not from an array, so ["a"] is refused for its length.
    constexpr Case CASES[] = {
        { "subagent without label", R"({"id":"a"})", R"({"id":"a","label":null})" },
        { "unknown key skipped", R"({"id":"a","x":{"deep":[1]},"label":"L"})", R"({"id":"a","label":"L"})" },
        { "null optional", R"({"id":"a","label":null})", R"({"id":"a","label":null})" },
        { "missing id", R"({"label":"L"})", "missing field `id` at line 1 column 13" },
        { "key case matters", R"({"Id":"a"})", "missing field `id` at line 1 column 10" },
        { "duplicate", R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14" },
        { "null required", R"({"id":null})", "invalid type: null, expected a string at line 1 column 10" },
        { "number for text", R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7" },
        { "not an object", R"("a")", "invalid type: string \"a\", expected struct Subagent at line 1 column 3" },
        { "array form", R"(["a","L"])", R"({"id":"a","label":"L"})" },
        { "array form missing optional", R"(["a"])",
          "invalid length 1, expected struct Subagent with 2 elements at line 1 column 5" },
        { "array form too long", R"(["a",null,1])", "invalid length 3, expected 2 elements in sequence at line 1 column 12" },
        { "empty array", "[]", "invalid length 0, expected struct Subagent with 2 elements at line 1 column 2" },
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        auto r = json::decode<Subagent>(c.text);
        EXPECT_EQ(r ? json::encode(*r) : r.error().text(), c.result);
    }
}

TEST(JsonCodec, IntegersAreCheckedExactly)
{
    struct Case {
        std::string_view text;
        std::string_view u64;
        std::string_view i32;
    };
    // The two largest values show the boundary: 18446744073709551615 still fits u64, so for i32 it
    // is an integer out of range, while one more no longer fits an integer and is treated as
    // floating point, which changes the message from "invalid value" to "invalid type". 1e2 is
    // refused although it is whole, because an exponent makes it a floating point number.
    constexpr Case CASES[] = {
        { "0", "0", "0" },
        { "18446744073709551615", "18446744073709551615",
          "invalid value: integer `18446744073709551615`, expected i32" },
        { "18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64",
          "invalid type: floating point `1.8446744073709552e19`, expected i32" },
        { "-1", "invalid value: integer `-1`, expected u64", "-1" },
        { "2147483648", "2147483648", "invalid value: integer `2147483648`, expected i32" },
        { "-2147483648", "invalid value: integer `-2147483648`, expected u64", "-2147483648" },
        { "1.5", "invalid type: floating point `1.5`, expected u64", "invalid type: floating point `1.5`, expected i32" },
        { "1e2", "invalid type: floating point `100.0`, expected u64", "invalid type: floating point `100.0`, expected i32" },
        { "\"5\"", "invalid type: string \"5\", expected u64", "invalid type: string \"5\", expected i32" },
        { "true", "invalid type: boolean `true`, expected u64", "invalid type: boolean `true`, expected i32" },
    };
    auto doc_of = [](std::string_view t) { return std::move(json::parse(t)).value(); };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.text);
        auto doc = doc_of(c.text);
        // Decoding from an already parsed value gives messages without a line and column; the
        // checks after the loop decode from text and do get them.
        auto u = json::decode_value<std::uint64_t>(doc.root());
        EXPECT_EQ(u ? std::to_string(*u) : u.error().text(), c.u64);
        auto i = json::decode_value<std::int32_t>(doc.root());
        EXPECT_EQ(i ? std::to_string(*i) : i.error().text(), c.i32);
    }
    EXPECT_EQ(error_of<std::uint8_t>("256"), "invalid value: integer `256`, expected u8 at line 1 column 3");
    // A whole number is accepted for a double, while a double is never accepted for an integer in
    // a strict read.
    EXPECT_EQ(json::decode<double>("7").value(), 7.0);
    EXPECT_EQ(error_of<double>("\"300\""), "invalid type: string \"300\", expected f64 at line 1 column 5");
}

TEST(JsonCodec, PayloadUnion)
{
    struct Case {
        char const* name;
        std::string_view payload;
        std::string_view result; // the payload written back, or the message
    };
    // A bad outer tag is reported at the tag itself: {"type":5 is 9 characters, so column 77 + 9 =
    // 86. Faults in the members chosen by the tag are reported at the payload's closing brace
    // instead, as with the unknown status: 77 + 43 = 120. In the array form the tag is the first
    // element and is not counted, hence "invalid length 0" for ["user_message"]. Defaulted fields
    // may be missing at the end of an array, so queued can be left out. A number is refused as the
    // outer tag but accepted as the nested one.
    constexpr Case CASES[] = {
        { "tag last", R"({"text":"hi","type":"user_message"})",
          R"({"type":"user_message","text":"hi","images":[],"queued":false})" },
        { "unknown tag with keys", R"({"type":"brand_new","x":1})", R"({"type":"unrecognized"})" },
        { "catch-all's own name", R"({"type":"unrecognized","x":1})", R"({"type":"unrecognized"})" },
        { "tag-only with a key", R"({"x":[1],"type":"model_request_started"})", R"({"type":"model_request_started"})" },
        { "flattened record", R"({"type":"usage_update","costUsd":0.5})",
          R"({"type":"usage_update","inputTokens":0,"costUsd":0.5})" },
        { "nested union, any order", R"({"text":"a","block":{"index":1,"messageId":"m"},"type":"delta","delta":"text_delta"})",
          R"({"type":"delta","delta":"text_delta","block":{"messageId":"m","index":1},"text":"a"})" },
        { "nested tag by index", R"({"type":"delta","delta":2,"block":{"messageId":"m","index":0}})",
          R"({"type":"delta","delta":"block_stop","block":{"messageId":"m","index":0}})" },
        { "array form", R"(["user_message","hi",["a.png"]])",
          R"({"type":"user_message","text":"hi","images":["a.png"],"queued":false})" },
        { "array form tag-only", R"(["model_request_started"])", R"({"type":"model_request_started"})" },

        { "no tag", R"({"text":"hi"})", "missing field `type` at line 1 column 90" },
        { "two tags", R"({"type":"user_message","type":"user_message","text":"a"})",
          "duplicate field `type` at line 1 column 106" },
        { "numeric tag", R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 86" },
        { "null payload", "null", "invalid type: null, expected internally tagged enum AgentEventPayload at line 1 column 81" },
        { "missing field inside", R"({"type":"turn_completed","durationMs":5})", "missing field `status` at line 1 column 117" },
        { "bad enum inside", R"({"type":"turn_completed","status":"failed"})",
          "unknown variant `failed`, expected `success` or `error` at line 1 column 120" },
        { "null list", R"({"type":"user_message","text":"a","images":null})",
          "invalid type: null, expected a sequence at line 1 column 125" },
        { "nested unknown", R"({"type":"delta","delta":"TEXT_DELTA"})",
          "unknown variant `TEXT_DELTA`, expected one of `block_start`, `text_delta`, `block_stop` at line 1 column 114" },
        { "nested index too big", R"({"type":"delta","delta":3})",
          "invalid value: integer `3`, expected variant index 0 <= i < 3 at line 1 column 103" },
        { "nested missing tag", R"({"type":"delta","text":"a"})", "missing field `delta` at line 1 column 104" },
        { "u32 range", R"({"type":"delta","delta":"block_stop","block":{"messageId":"m","index":4294967296}})",
          "invalid value: integer `4294967296`, expected u32 at line 1 column 159" },
        { "empty array", "[]", "missing field `type` at line 1 column 79" },
        { "array too short", R"(["user_message"])",
          "invalid length 0, expected struct variant AgentEventPayload::UserMessage with 3 elements at line 1 column 93" },
        { "tag-only array with extras", R"(["model_request_started",1])",
          "invalid length 1, expected 0 elements in sequence at line 1 column 104" },
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        auto r = json::decode<Event>(event_with(c.payload));
        // One table serves both outcomes, so a case that wrongly succeeds or fails still shows a
        // mismatch: its result is then compared with text of the other kind.
        if (r) {
            std::string written = json::encode(*r);
            EXPECT_EQ(written, event_with(c.result));
        } else {
            EXPECT_EQ(r.error().text(), c.result);
        }
    }
}

TEST(JsonCodec, EventArrayForm)
{
    // Only the outer record is an array here; the subagent and payload inside it are still
    // objects, so the two forms can be mixed by level.
    EXPECT_EQ(round_trip<Event>(R"(["e1","codex",3,null,{"id":"s"},{"type":"model_request_started"}])"),
              R"({"id":"e1","harness":"codex","seq":3,"turnId":null,"subagent":{"id":"s","label":null},"payload":{"type":"model_request_started"}})");
    EXPECT_EQ(error_of<Event>(R"(["e1","codex",3,null,null])"),
              "invalid length 5, expected struct AgentEvent with 6 elements at line 1 column 26");
}

TEST(JsonCodec, OpenNamesAreKept)
{
    // The unknown harness name survives, whereas the unknown payload type "x" collapses to
    // "unrecognized": one type stores what it read and the other does not.
    EXPECT_EQ(round_trip<Event>(R"({"id":"e","harness":"someday_agent","seq":0,"payload":{"type":"x"}})"),
              R"({"id":"e","harness":"someday_agent","seq":0,"turnId":null,"subagent":null,"payload":{"type":"unrecognized"}})");
    EXPECT_EQ(error_of<Harness>("1"), "invalid type: integer `1`, expected a string at line 1 column 1");
}

TEST(JsonCodec, EnumerationMessages)
{
    EXPECT_EQ(json::encode(json::decode<TurnStatus>(R"("error")").value()), R"("error")");
    // A variant may also be given as an object with that name as its single key; null and {} are
    // both accepted as its content, and the output is the plain string again. Two keys are
    // refused.
    EXPECT_EQ(json::encode(json::decode<TurnStatus>(R"({"error":null})").value()), R"("error")");
    EXPECT_EQ(json::encode(json::decode<TurnStatus>(R"({"success":{}})").value()), R"("success")");
    EXPECT_EQ(error_of<TurnStatus>(R"("Error")"), "unknown variant `Error`, expected `success` or `error` at line 1 column 7");
    EXPECT_EQ(error_of<TurnStatus>(R"({"error":null,"success":null})"),
              "invalid value: map, expected map with a single key at line 1 column 29");
    EXPECT_EQ(error_of<TurnStatus>("3"), "invalid type: integer `3`, expected string or map at line 1 column 1");

    // Local enums cannot have an ENUM specialization, which must stand at namespace scope, so the
    // decoder is called directly. One, two and three names lead to three different phrasings:
    // "expected `a`", "`a` or `b`" and "one of ...".
    enum class One { A };
    enum class Many { A, B, C };
    static constexpr auto ONE = json::enumeration<One>("One", { { One::A, "a" } });
    static constexpr auto MANY = json::enumeration<Many>("Many", { { Many::A, "a" }, { Many::B, "b" }, { Many::C, "c" } });
    json::Decoder d;
    auto doc = json::parse(R"("z")").value();
    d.unknown_variant(doc.root(), "z", ONE.names);
    EXPECT_EQ(d.message(), "unknown variant `z`, expected `a`");
    // The same decoder is reused, and each new failure replaces the previous message.
    d.unknown_variant(doc.root(), "z", MANY.names);
    EXPECT_EQ(d.message(), "unknown variant `z`, expected one of `a`, `b`, `c`");
    // One byte over the limit is enough to shorten the echo. The literal 257 in the expected text
    // means the limit is 256 bytes; it must change along with the constant.
    d.unknown_variant(doc.root(), std::string(ECHO_LIMIT_BYTES + 1, 'z'), ONE.names);
    EXPECT_EQ(d.message(), "unknown variant `" + std::string(ECHO_LIMIT_BYTES, 'z') + "… (257 bytes)`, expected `a`");
}

TEST(JsonCodec, RestKeepsUnknownKeysAndOmittedFieldsStayOut)
{
    // Unknown members keep their order, so zeta stays before alpha, but the keys inside zeta's
    // object come out sorted. The named volume returns to its table position, and 1.0 stays 1.0.
    EXPECT_EQ(round_trip<Prefs>(R"({"zeta":{"b":1,"a":2},"theme":"dark","alpha":[1.0],"volume":3})"),
              R"({"theme":"dark","volume":3,"zeta":{"a":2,"b":1},"alpha":[1.0]})");
    EXPECT_EQ(round_trip<Prefs>(R"({"theme":"t","model":"m","recent":["x"]})"),
              R"({"theme":"t","model":"m","recent":["x"],"volume":7})");
    EXPECT_EQ(error_of<Prefs>(R"(["t"])"), "invalid type: sequence, expected struct Prefs at line 1 column 5");

    // A leftover member that shares a name with a table field is dropped on writing, so "theme"
    // appears once, with the field's value. The null under "kept" is still written, since omission
    // applies to table fields and not to leftovers.
    Prefs p { .theme = "t", .model = {}, .recent = {}, .rest = { { "theme", json::Json() }, { "kept", json::Json() } } };
    EXPECT_EQ(json::encode(p), R"({"theme":"t","volume":7,"kept":null})");
    EXPECT_EQ(json::encode_pretty(p), "{\n  \"theme\": \"t\",\n  \"volume\": 7,\n  \"kept\": null\n}");
}

TEST(JsonCodec, CatchAllCanKeepTagAndMembers)
{
    // A known tag selects Ping, which has no rest entry, so x is dropped; in the next check the
    // catch-all keeps its members in order and the tag moves to the front.
    EXPECT_EQ(round_trip<Message>(R"({"n":2,"kind":"ping","x":1})"), R"({"kind":"ping","n":2})");
    EXPECT_EQ(round_trip<Message>(R"({"b":[true],"kind":"later","a":"s"})"), R"({"kind":"later","b":[true],"a":"s"})");
    auto m = json::decode<Message>(R"({"kind":"later"})").value();
    EXPECT_EQ(std::get<Other>(m).kind, "later");
    // With an empty kind there is no stored tag to write, so the name from the union's list is
    // used.
    EXPECT_EQ(json::encode(Message { Other {} }), R"({"kind":"other"})");
}

TEST(JsonCodec, AdjacentlyTagged)
{
    // The value comes before the kind that says how to read it, so the codec cannot depend on key
    // order.
    EXPECT_EQ(round_trip<Outcome>(R"({"value":"hello","kind":"text"})"), R"({"kind":"text","value":"hello"})");
    EXPECT_EQ(round_trip<Outcome>(R"({"kind":"needsModel","value":{"audioPath":"/a.wav"}})"),
              R"({"kind":"needsModel","value":{"audioPath":"/a.wav"}})");
    EXPECT_EQ(round_trip<Outcome>(R"({"kind":"noAudio"})"), R"({"kind":"noAudio"})");
    EXPECT_EQ(error_of<Outcome>(R"({"kind":"text"})"), "missing field `value` at line 1 column 15");
    EXPECT_EQ(error_of<Outcome>(R"({"value":1})"), "missing field `kind` at line 1 column 11");
    EXPECT_EQ(error_of<Outcome>(R"({"kind":"empty"})"),
              "unknown variant `empty`, expected one of `text`, `needsModel`, `noAudio` at line 1 column 15");
}

TEST(JsonCodec, ContainersAndOwnCodecs)
{
    using Map = std::map<std::string, std::uint32_t>;
    using Ordered = json::OrderedMap<std::uint32_t>;
    // In both containers the last of the repeated keys wins. The std::map sorts, while OrderedMap
    // keeps the key's first position with the new value, so b stays ahead of a.
    EXPECT_EQ(round_trip<Map>(R"({"b":1,"a":2,"b":3})"), R"({"a":2,"b":3})");
    EXPECT_EQ(round_trip<Ordered>(R"({"b":1,"a":2,"b":3})"), R"({"b":3,"a":2})");
    EXPECT_EQ(error_of<Map>("[]"), "invalid type: sequence, expected a map at line 1 column 2");
    EXPECT_EQ(error_of<std::vector<bool>>("{}"), "invalid type: map, expected a sequence at line 1 column 2");
    EXPECT_EQ(error_of<std::vector<bool>>("[true,1]"), "invalid type: integer `1`, expected a boolean at line 1 column 7");
    EXPECT_EQ(round_trip<std::vector<Millis>>(R"(["5ms","12ms"])"), R"(["5ms","12ms"])");
    EXPECT_EQ(error_of<Millis>(R"("5s")"), "invalid value: string \"5s\", expected a duration such as \"5ms\" at line 1 column 4");
    // A free-form Json value sorts object keys at every level, unlike OrderedMap above.
    EXPECT_EQ(round_trip<json::Json>(R"({"b":{"d":1,"c":2},"a":null})"), R"({"a":null,"b":{"c":2,"d":1}})");
    EXPECT_EQ(round_trip<std::monostate>("null"), "null");
    EXPECT_EQ(error_of<std::string>("\"a\\\"b\\n\""), "(decoded)");
    // The quoted value is escaped again in the message, so a tab or quote in the input cannot
    // break the message's own quoting.
    EXPECT_EQ(error_of<bool>("\"tab\\tquote\\\"\""), "invalid type: string \"tab\\tquote\\\"\", expected a boolean at line 1 column 14");
}

TEST(JsonCodec, CommandArgumentsWithoutPosition)
{
    auto args = json::parse(R"({"sessionId":"s1","turns":"a"})").value();
    auto const* turns = args.root().find("turns");
    ASSERT_NE(turns, nullptr);
    // The member was already parsed and is decoded on its own, so the message has no position to
    // report and does not name the key.
    auto r = json::decode_value<std::uint64_t>(*turns);
    EXPECT_EQ(r.error().text(), "invalid type: string \"a\", expected u64");
    EXPECT_EQ(json::decode_value<std::string>(*args.root().find("sessionId")).value(), "s1");

    // A huge value is quoted shortened, at the limit whole.
    for (std::size_t n : { ECHO_LIMIT_BYTES, std::size_t(1) << 20 }) {
        auto doc = json::parse("\"" + std::string(n, 'a') + "\"").value();
        // For a string, the ellipsis falls inside the closing quote and the byte count after it.
        // 1048576 is 1 << 20, the second length in the loop, so that literal depends on it.
        std::string quoted = n > ECHO_LIMIT_BYTES ? std::string(ECHO_LIMIT_BYTES, 'a') + "…\" (1048576 bytes)" : std::string(n, 'a') + "\"";
        EXPECT_EQ(json::decode_value<bool>(doc.root()).error().text(), "invalid type: string \"" + quoted + ", expected a boolean");
    }
}

TEST(JsonCodec, EscapesAndLossyTextRoundTrip)
{
    // The explicit length is 9 because é takes two bytes in UTF-8. The final byte 0xff is not
    // valid UTF-8 and is written as U+FFFD, the bytes EF BF BD, so the id read back differs from
    // the one written; the other characters return unchanged.
    Subagent s { .id = std::string("q\"\\\n\x01 é\xff", 9), .label = "\t" };
    std::string text = json::encode(s);
    EXPECT_EQ(text, "{\"id\":\"q\\\"\\\\\\n\\u0001 é\xEF\xBF\xBD\",\"label\":\"\\t\"}");
    auto back = json::decode<Subagent>(text).value();
    EXPECT_EQ(back.id, "q\"\\\n\x01 é\xEF\xBF\xBD");
    EXPECT_EQ(back.label, "\t");
}

TEST(JsonCodec, AnArrayReadElementByElementAnswersAsTheWholeRead)
{
    // Valid texts give the same records; every faulty one the whole read's
    // exact message, wherever the fault sits.
    std::vector<std::string_view> const texts = {
        R"([])",
        " [ ] \n",
        R"([{"id":"a"},{"id":"b","label":"x, ] } \" ["}])",
        // brackets, commas and escapes deep in strings longer than a scan's step
        R"([{"id":"a long identifier, with ] and } past sixteen bytes \" [ { ,"},{"id":"b","label":"cafÃ© and more text after it, ] still in the string"}])",
        R"([{"id":"an unterminated string that runs past sixteen bytes ] } ,}])",
        "\t[\n{\"id\" : \"a\"}\n,\n{\"id\":\"\\\\\"} ]\r\n",
        R"([{"id":"a"},])",
        R"([,{"id":"a"}])",
        R"([{"id":"a"} {"id":"b"}])",
        R"([{"id":"a"},{"label":"no id"}])",
        R"([{"id":"a"},{"id":7}])",
        R"([{"id":"a"}] x)",
        R"([{"id":"a"})",
        R"([{"id":"a]})",
        R"({"id":"a"})",
        R"([{"id":"a"]})",
        R"([{"id":"a"},[]])",
        // members out of the fields' order, a repeat after one in order,
        // unknown members holding containers and numbers at an element's end
        R"([{"label":"x","id":"a"},{"id":"b"}])",
        R"([{"id":"a","label":"x","id":"b"}])",
        R"([{"id":"a","n":[1,{"k":2}]} , {"id":"b","n":-1.5e3}])",
        "",
    };
    for (auto text : texts) {
        auto whole = json::decode<std::vector<Subagent>>(text);
        auto split = json::decode_elements<Subagent>(text);
        // ASSERT leaves the test on a mismatch. After it, either both results hold an error or
        // both hold a value, which the accesses below rely on; the size check does the same for
        // the indexing.
        ASSERT_EQ(whole.has_value(), split.has_value()) << text;
        if (!whole) {
            EXPECT_EQ(split.error().text(), whole.error().text()) << text;
            continue;
        }
        ASSERT_EQ(split->size(), whole->size()) << text;
        for (std::size_t i = 0; i < whole->size(); ++i) {
            EXPECT_EQ((*split)[i].id, (*whole)[i].id) << text;
            EXPECT_EQ((*split)[i].label, (*whole)[i].label) << text;
        }
    }
    // The loop only compares the two readers with each other, and a shared mistake would pass
    // there, so this text is also checked against fixed values.
    auto two = json::decode_elements<Subagent>(R"([{"id":"a"},{"id":"b","label":"x, ] } \" ["}])").value();
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].label, "x, ] } \" [");
}

// What Tolk writes is read strictly; what an agent prints is read as far as
// it can be: the last of repeated keys, a number beyond a double as its
// text, each oddity noted once.
TEST(JsonCodec, LenientReadingTakesTheLastKeyAndKeepsAHugeNumberAsText)
{
    struct Case {
        char const* name;
        std::string_view text;
        std::string_view strict;  // the message of the strict read
        std::string_view lenient; // the text written back after a lenient read
        std::vector<std::string> oddities;
    };
    // The number is noted even in a key that Subagent skips, because a strict read refuses the
    // text before any field matters. Where a string is expected, the kept text becomes the value
    // itself. In the last case two huge numbers and two repeats of id leave just one note of each
    // kind, the number's first.
    Case const cases[] = {
        { "repeated field", R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14", R"({"id":"b","label":null})",
            { "duplicate field `id`, the last one read" } },
        { "repeated optional", R"({"id":"a","label":"x","label":null})", "duplicate field `label` at line 1 column 29",
            R"({"id":"a","label":null})", { "duplicate field `label`, the last one read" } },
        { "huge number in an unknown key", R"({"id":"a","cost":1e999})", "number out of range at line 1 column 22",
            R"({"id":"a","label":null})", { "number out of range, kept as its text: 1e999" } },
        { "huge number where text is read", R"({"id":-1e400})", "number out of range at line 1 column 12",
            R"({"id":"-1e400","label":null})", { "number out of range, kept as its text: -1e400" } },
        { "both, each once", R"({"id":"a","x":1e999,"y":1e999,"id":"c","id":"d"})", "number out of range at line 1 column 19",
            R"({"id":"d","label":null})",
            { "number out of range, kept as its text: 1e999", "duplicate field `id`, the last one read" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto strict = json::decode<Subagent>(c.text);
        // The strict read must fail for every case; otherwise the lenient result would prove
        // nothing about leniency.
        ASSERT_FALSE(strict);
        EXPECT_EQ(strict.error().text(), c.strict);
        std::vector<std::string> oddities;
        auto lenient = json::leniently(oddities, [](std::string_view t) { return json::decode<Subagent>(t); }, c.text);
        ASSERT_TRUE(lenient) << lenient.error().text();
        EXPECT_EQ(json::encode(*lenient), c.lenient);
        EXPECT_EQ(oddities, c.oddities);
    }
    // Free-form values the same way; the scope ends with its block.
    std::vector<std::string> oddities;
    // The callable is run with the text as its argument, so any parsing function can be made
    // lenient, not only a typed decode.
    auto value = json::leniently(oddities, json::Json::parse, R"({"a":1,"a":2,"n":1e999})");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->dump(), R"({"a":2,"n":"1e999"})");
    EXPECT_EQ(oddities.size(), 2u);
    // The same kind of number is refused again once the lenient call has returned, so nothing of
    // its setting leaks into later reads.
    EXPECT_FALSE(json::Json::parse(R"({"n":1e999})"));
}

// Under a Leniency, a number its field's type cannot hold (a fraction, an
// exponent, beyond the type, negative for an unsigned one) reads as the
// nearest value the type holds, noted once; the strict reading refuses it.
TEST(JsonCodec, LenientReadingTakesTheNearestValueATypedNumberHolds)
{
    struct Case {
        char const* field;
        char const* number;
        std::string_view lenient; // written back
        std::vector<std::string> oddities;
    };
    // Halves round away from zero: 1234.5 gives 1235 and -2.5 gives -3. Values beyond the type
    // stop at its limit, such as 300 at 255 and -5 at 0. A number that even a double cannot hold,
    // such as 1e400, leaves only the out-of-range note, whereas -1e30 fits a double and gets the
    // "read as" note. The field cost ends at the largest finite double.
    Case const cases[] = {
        { "tokens", "-5", R"({"tokens":0,"turns":2,"code":3,"small":4,"cost":0.5})", { "number `-5` read as u64 0" } },
        { "tokens", "1180591620717411303424", R"({"tokens":18446744073709551615,"turns":2,"code":3,"small":4,"cost":0.5})",
            { "number `1180591620717411303424` read as u64 18446744073709551615" } },
        { "tokens", "1e400", R"({"tokens":18446744073709551615,"turns":2,"code":3,"small":4,"cost":0.5})",
            { "number out of range, kept as its text: 1e400" } },
        { "turns", "1234.5", R"({"tokens":1,"turns":1235,"code":3,"small":4,"cost":0.5})", { "number `1234.5` read as u32 1235" } },
        { "turns", "1e999", R"({"tokens":1,"turns":4294967295,"code":3,"small":4,"cost":0.5})",
            { "number out of range, kept as its text: 1e999" } },
        { "code", "-1e30", R"({"tokens":1,"turns":2,"code":-9223372036854775808,"small":4,"cost":0.5})",
            { "number `-1e30` read as i64 -9223372036854775808" } },
        { "code", "-2.5", R"({"tokens":1,"turns":2,"code":-3,"small":4,"cost":0.5})", { "number `-2.5` read as i64 -3" } },
        { "small", "300", R"({"tokens":1,"turns":2,"code":3,"small":255,"cost":0.5})", { "number `300` read as u8 255" } },
        { "cost", "-1e400", R"({"tokens":1,"turns":2,"code":3,"small":4,"cost":-1.7976931348623157e308})",
            { "number out of range, kept as its text: -1e400" } },
    };
    // Every field is present and valid here, so the one number replaced in each case is the only
    // possible cause of a failure or a note.
    std::string const base = R"({"tokens":1,"turns":2,"code":3,"small":4,"cost":0.5})";
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " = " + c.number);
        std::string text = base;
        // Finds the first character of the field's value: the 3 covers the two quotes and the
        // colon. For tokens the key starts at index 1, so at is 1 + 6 + 3 = 10, the position of
        // its 1. The value ends at the next comma or, for the last field, at the closing brace.
        auto at = text.find("\"" + std::string(c.field) + "\":") + std::string(c.field).size() + 3;
        text.replace(at, text.find_first_of(",}", at) - at, c.number);
        EXPECT_FALSE(json::decode<Counts>(text));
        std::vector<std::string> oddities;
        auto lenient = json::leniently(oddities, [](std::string_view t) { return json::decode<Counts>(t); }, text);
        ASSERT_TRUE(lenient) << lenient.error().text();
        EXPECT_EQ(json::encode(*lenient), c.lenient);
        EXPECT_EQ(oddities, c.oddities);
    }
    // Text where a number belongs is refused, leniently too; "1e400" in quotes
    // is a number the reader kept as its text, and reads as one.
    std::vector<std::string> oddities;
    // The missing small is allowed, being optional, so the quoted 5 is the only reason for the
    // refusal.
    EXPECT_FALSE(json::leniently(oddities, [](std::string_view t) { return json::decode<Counts>(t); },
        R"({"tokens":"5","turns":2,"code":3,"cost":0})"));
    EXPECT_FALSE(json::leniently(oddities, [](std::string_view t) { return json::decode<Counts>(t); },
        R"({"tokens":1,"turns":2,"code":3,"cost":"cheap"})"));
}
