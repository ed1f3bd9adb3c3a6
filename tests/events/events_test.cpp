/*
 * Checks the event codec, the minting of events, the log line format, the transient kinds, the
 * reset time text and harness names. The codec cases live in fixture files: run_cases reads one,
 * decodes each input and compares either what is written back or the error. Payload cases are bare
 * payloads, so they are set into a fixed envelope before decoding and cut out of it after
 * encoding. The other tests keep their cases in local tables or mint events of their own.
 */
#include "base/ids.h"
#include "events/event.h"
#include "fixture_cases.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

using namespace tolk;

namespace {

// Stops right after the payload key, so a payload and one closing brace complete the object. Keys
// and nulls must stand just as encode_event writes them, since run_cases also expects the output
// to start with this text.
constexpr std::string_view ENVELOPE_HEAD = R"({"id":"e1","sessionId":"s1","harness":"codex","seq":1,"ts":"2026-01-01T00:00:00.000Z","turnId":null,"subagent":null,"payload":)";

// Runs one fixture file. With wrap_in_envelope the inputs are payloads, otherwise whole events. An
// ASSERT that fails in here leaves only this function, so later cases in the file are not run, yet
// the calling test goes on.
void run_cases(std::string const& file, bool wrap_in_envelope)
{
    auto cases = read_fixture_cases(tolk::test::source_dir() + "/tests/events/fixtures/" + file);
    // A file that yields no cases would let the loop pass without checking a thing.
    ASSERT_FALSE(cases.empty());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string input = wrap_in_envelope ? std::string(ENVELOPE_HEAD) + c.input + "}" : c.input;
        auto event = decode_event(input);
        using E = FixtureCase::Expect;
        if (c.expect == E::Same || c.expect == E::Output) {
            ASSERT_TRUE(event) << event.error().chain();
            // Same demands the input back byte for byte, so such a case must already be written in
            // the encoder's own key order and spacing.
            std::string const& want = c.expect == E::Same ? c.input : c.expected;
            std::string got = encode_event(*event);
            if (wrap_in_envelope) {
                ASSERT_TRUE(got.starts_with(ENVELOPE_HEAD)) << got;
                // Takes off the head and the final brace: for a payload of 20 characters got is
                // head + 21 long, and 20 are kept.
                got = got.substr(ENVELOPE_HEAD.size(), got.size() - ENVELOPE_HEAD.size() - 1);
            }
            EXPECT_EQ(got, want);
            // What was written reads back to the same event.
            auto again = decode_event(encode_event(*event));
            ASSERT_TRUE(again) << again.error().chain();
            EXPECT_TRUE(*again == *event);
        } else {
            ASSERT_FALSE(event) << "read as " << encode_event(*event);
            // The position is cut off because the envelope shifts the columns, so fixture texts
            // are written without one. That a position is there at all is checked further down on
            // the full text.
            std::string message = without_position(event.error().text());
            if (c.expect == E::Exact) {
                EXPECT_EQ(message, c.expected);
            } else if (c.expect == E::Fragment) {
                EXPECT_NE(message.find(c.expected), std::string::npos) << message;
            }
            EXPECT_NE(event.error().text().find(" at line "), std::string::npos) << "no position";
        }
    }
}

} // namespace

TEST(Payloads, EveryKindReadsAndWritesAsTheFixturesSay)
{
    run_cases("payloads.txt", true);

    // Every kind appears in the fixtures at least once as a successful case.
    auto cases = read_fixture_cases((tolk::test::source_dir() + "/tests/events/fixtures") + "/payloads.txt");
    std::set<std::string> kinds;
    for (auto const& c : cases) {
        if (c.expect != FixtureCase::Expect::Same && c.expect != FixtureCase::Expect::Output)
            continue;
        // A failed decode is merely passed over here, because run_cases has already reported it.
        // The missing tag then shows up in the count as well.
        auto e = decode_event(std::string(ENVELOPE_HEAD) + c.input + "}");
        if (e)
            kinds.insert(std::string(payload_tag(e->payload)));
    }
    // The set drops repeated tags, so its size reaches that of PAYLOAD_TAGS only when no kind is
    // left out.
    EXPECT_EQ(kinds.size(), std::size(PAYLOAD_TAGS));
}

TEST(Events, EnvelopeReadsAndWritesAsTheFixturesSay)
{
    run_cases("events.txt", false);
}

TEST(Events, MintedEventIsWrittenWithNullsInKeyOrder)
{
    auto e = AgentEvent::mint("s1", Harness(HarnessKind::ClaudeCode), 4, std::nullopt, std::nullopt,
        TurnStarted {});
    EXPECT_TRUE(is_uuid_text(e.id));
    // UUID text is grouped 8-4-4-4-12, so index 14 (8 + 1 + 4 + 1) is the version digit, here
    // version 7, whose ids begin with the time.
    EXPECT_EQ(e.id[14], '7');
    // Date (10), T (1), time (8), a dot, three digits and Z make 24 characters, which puts the dot
    // at index 19.
    ASSERT_EQ(e.ts.size(), 24u) << e.ts;
    EXPECT_TRUE(e.ts.ends_with("Z"));
    EXPECT_EQ(e.ts[19], '.');
    EXPECT_TRUE(parse_rfc3339(e.ts));
    // The id and time differ on each run, so they are spliced in from the event. All the rest is
    // fixed text, including the null and empty fields, which must be written and not left out.
    std::string want = R"({"id":")" + e.id + R"(","sessionId":"s1","harness":"claude_code","seq":4,"ts":")" + e.ts
        + R"(","turnId":null,"subagent":null,"payload":{"type":"turn_started","cwd":null,"model":null,"harnessVersion":null,"tools":[],"mcpServers":[],"subagentTypes":[],"settings":null}})";
    EXPECT_EQ(encode_event(e), want);
    EXPECT_EQ(event_line(e), want + "\n");
}

TEST(Events, MintedIdsSortInMintingOrderAcrossThreads)
{
    // Each thread's own ids must be increasing, and all distinct.
    constexpr int THREADS = 4;
    constexpr int PER_THREAD = 5000;
    // Sized before the threads start, so each thread appends to its own inner vector and needs no
    // lock.
    std::vector<std::vector<std::string>> ids(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < PER_THREAD; ++i)
                ids[t].push_back(AgentEvent::mint("s", Harness(), 0, {}, {}, Unrecognized {}).id);
        });
    }
    for (auto& th : threads)
        th.join();
    std::set<std::string> all;
    for (auto const& list : ids) {
        // is_sorted lets equal neighbours pass, so the size of the merged set is what proves the
        // ids distinct: 4 * 5000 = 20000.
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        all.insert(list.begin(), list.end());
    }
    EXPECT_EQ(all.size(), std::size_t(THREADS * PER_THREAD));
}

TEST(Events, ParseEventLinesIsAllOrNothing)
{
    // Both lines leave out turnId and subagent, and their seq numbers skip from 1 to 3. Neither
    // stops them from being read.
    std::string const a = R"({"id":"a","sessionId":"s","harness":"pi","seq":1,"ts":"t","payload":{"type":"user_message","text":"hi"}})";
    std::string const b = R"({"id":"b","sessionId":"s","harness":"pi","seq":3,"ts":"t","payload":{"type":"turn_completed","status":"success"}})";
    struct Case {
        char const* name;
        std::string text;
        int events; // -1: fails
        char const* message;
    } const cases[] = {
        { "two lines ended by LF", a + "\n" + b + "\n", 2, "" },
        { "CR LF, last line unended", a + "\r\n" + b, 2, "" },
        { "empty text", "", 0, "" },
        { "blank line between", a + "\n\n" + b + "\n", -1, "EOF while parsing a value at line 1 column 0" },
        { "whitespace-only line", a + "\n  \n", -1, "EOF while parsing a value at line 1 column 2" },
        { "bad second line", a + "\n" + R"({"id":"b"})" + "\n", -1, "missing field `sessionId` at line 1 column 10" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto events = parse_event_lines(c.text);
        if (c.events < 0) {
            ASSERT_FALSE(events);
            EXPECT_EQ(events.error().text(), c.message);
        } else {
            ASSERT_TRUE(events) << events.error().chain();
            EXPECT_EQ(events->size(), std::size_t(c.events));
        }
    }
    // The first table case parsed this same text, and its ASSERT would have ended the test on
    // failure, so the result can be dereferenced.
    auto two = parse_event_lines(a + "\n" + b + "\n");
    EXPECT_EQ((*two)[0].id, "a");
    EXPECT_EQ((*two)[1].seq, 3u);
}

TEST(Events, LogTextKeepsOrderOneLineEach)
{
    std::vector<AgentEvent> events;
    // The text holds a line break, which has to be escaped in the output, or the count of line
    // ends below would be 3 instead of 2.
    events.push_back(AgentEvent::mint("src", Harness(HarnessKind::Codex), 0, std::string("t1"), std::nullopt,
        UserMessage { .text = "a\nb" }));
    events.push_back(AgentEvent::mint("src", Harness(HarnessKind::Codex), 1, std::string("t1"),
        Subagent { .id = "c1", .label = "Explore" },
        ToolCallStarted { .callId = "c", .name = "Bash", .toolType = ToolType::Shell, .input = {} }));
    // Changed after minting, so the log must carry the field's present value.
    for (auto& e : events)
        e.sessionId = "fork";
    std::string text = log_text(events);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    EXPECT_TRUE(text.ends_with("\n"));
    // The store finds turn starts by this exact raw text.
    EXPECT_NE(text.find(R"("type":"user_message")"), std::string::npos);
    auto back = parse_event_lines(text);
    ASSERT_TRUE(back) << back.error().chain();
    ASSERT_EQ(back->size(), 2u);
    EXPECT_TRUE((*back)[0] == events[0]);
    EXPECT_TRUE((*back)[1] == events[1]);
    EXPECT_EQ((*back)[1].sessionId, "fork");
}

// Builds each alternative of the payload variant by its index, with default contents, and collects
// the indexes that is_transient accepts. The fold runs once for each I, so every alternative must
// be default constructible.
template<std::size_t... I>
std::set<std::size_t> transient_indexes(std::index_sequence<I...>)
{
    std::set<std::size_t> out;
    ((is_transient(AgentEventPayload(std::in_place_index<I>)) ? void(out.insert(I)) : void()), ...);
    return out;
}

TEST(Events, TransientKinds)
{
    auto transient = transient_indexes(std::make_index_sequence<std::variant_size_v<AgentEventPayload>> {});
    // These are positions in the variant, so adding or moving an alternative shifts the ones after
    // it: a new one in front would turn 5 into 6.
    EXPECT_EQ(transient, (std::set<std::size_t> { 5, 13, 15, 16, 17, 20 }));
}

TEST(Events, ResetTimeText)
{
    // Covers a time before 1970, a leap day, and the two extremes of the type, which are answered
    // with the epoch instead of overflowing.
    struct Case {
        std::int64_t seconds;
        char const* text;
    } const cases[] = {
        { 0, "1970-01-01T00:00:00.000Z" },
        { -1, "1969-12-31T23:59:59.000Z" },
        { 1700000000, "2023-11-14T22:13:20.000Z" },
        { 951782400, "2000-02-29T00:00:00.000Z" },
        { INT64_MAX, "1970-01-01T00:00:00.000Z" },
        { INT64_MIN, "1970-01-01T00:00:00.000Z" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(reset_time_text(c.seconds), c.text) << c.seconds;
}

TEST(Harness, WireNames)
{
    for (auto name : { "claude_code", "codex", "pi", "fx", "grok" }) {
        auto h = Harness::from_wire_name(name);
        EXPECT_TRUE(h.recognized()) << name;
        EXPECT_EQ(h.wire_name(), name);
    }
    // Matching is case-sensitive. An unrecognized name is kept as given, so it can be written back
    // and compared with others.
    auto odd = Harness::from_wire_name("Codex");
    EXPECT_FALSE(odd.recognized());
    EXPECT_EQ(odd.wire_name(), "Codex");
    EXPECT_TRUE(odd == Harness::from_wire_name("Codex"));
    EXPECT_FALSE(odd == Harness::from_wire_name("other"));
    // Interned: one stored copy per name.
    EXPECT_EQ(odd.wire_name().data(), Harness::from_wire_name("Codex").wire_name().data());
}
