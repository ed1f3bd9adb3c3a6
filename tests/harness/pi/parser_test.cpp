// pi's event lines read strictly: which lines decode to which kind, which
// fail whole, and the messages of the failures callers show.
#include "harness/pi/parser.h"
#include "json/nlohmann.h"

#include <gtest/gtest.h>

using namespace tolk;
using namespace tolk::harness::pi;
namespace pe = parser::event;

namespace {

// The pointer points into the caller's result, so that result must outlive it. A failed parse and
// an event of another kind both give null, which is why tests assert the pointer before they read
// a field through it.
template<class T>
T const* as(Result<parser::PiEvent> const& r)
{
    return r ? std::get_if<T>(&*r) : nullptr;
}

} // namespace

// Each line is parsed on its own and the table records only success or failure. Unknown keys are
// skipped, even when repeated, as the two x keys in the first row show; a known key given twice
// fails the whole line, and so does a required key that is missing or has the wrong type.
TEST(PiParser, LinesThatDecodeAndLinesThatFail)
{
    struct Case {
        char const* line;
        bool ok;
    };
    // Counts must be written as whole numbers that fit 32 unsigned bits: contentIndex 4294967295
    // passes, while attempt 4294967296, 2.0 and -1 fail. Null is not always the same as absent:
    // isError null fails, though an absent isError decodes. An error deep inside, such as a
    // repeated text in one content block, fails the line too.
    std::vector<Case> cases {
        { R"({"type":"agent_start","x":1,"x":[2],"y":{"z":null}})", true },
        { R"({"a":1,"type":"agent_start"})", true },
        { R"({"type":"agent_start"}   )", true },
        { R"({"type":"agent_start"} x)", false },
        { R"({"x":1})", false },
        { R"({"type":null})", false },
        { R"({"type":3})", false },
        { R"("agent_start")", false },
        { R"(12)", false },
        { R"({"type":"agent_start","type":"agent_start"})", false },
        { R"({"type":"tool_execution_end","toolCallId":"c","isError":null})", false },
        { R"({"type":"tool_execution_start","toolName":"bash"})", false },
        { R"({"type":"tool_execution_start","toolCallId":7,"toolName":"bash"})", false },
        { R"({"type":"tool_execution_start","toolcallid":"c","toolName":"bash"})", false },
        { R"({"type":"message_start"})", false },
        { R"({"type":"message_end"})", false },
        { R"({"type":"message_update"})", false },
        { R"({"type":"message_update","assistantMessageEvent":"x"})", false },
        { R"({"type":"message_update","other":1,"assistantMessageEvent":{"type":"done"}})", true },
        { R"({"type":"extension_ui_request","method":"select"})", false },
        { R"({"type":"extension_ui_request","id":"u"})", false },
        { R"({"type":"extension_ui_request","id":1,"method":"select"})", false },
        { R"({"type":"extension_ui_request","id":"u","method":"select","options":"a"})", false },
        { R"({"type":"compaction_end","aborted":"yes"})", false },
        { R"({"type":"auto_retry_start","attempt":2.0})", false },
        { R"({"type":"auto_retry_start","attempt":-1})", false },
        { R"({"type":"auto_retry_start","attempt":4294967296})", false },
        { R"({"type":"message_end","message":{"content":[]}})", false },
        { R"({"type":"message_end","message":{"role":"assistant","role":"user"}})", false },
        { R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":"a","text":"b"}]}})", false },
        { R"({"type":"message_end","message":{"role":"assistant","usage":{"input":-1}}})", false },
        { R"({"type":"message_end","message":{"role":"assistant","usage":{"output":1.5}}})", false },
        { R"({"type":"message_end","message":{"role":"assistant","stopReason":3}})", false },
        { R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":0,"delta":null}})", false },
        { R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":0,"delta":""}})", true },
        { R"({"type":"message_update","assistantMessageEvent":{"type":"text_start","contentIndex":4294967295}})", true },
        { R"({"type":"message_update","assistantMessageEvent":{"type":"text_start","contentIndex":1.0}})", false },
        { R"({"type":"message_update","assistantMessageEvent":{"type":"text_start","contentIndex":"0"}})", false },
        { R"({"type":"message_update","assistantMessageEvent":{"type":"text_start","contentIndex":-1}})", false },
        { R"({"type":"message_update","assistantMessageEvent":{"contentIndex":0}})", false },
    };
    for (auto const& c : cases) {
        auto r = parser::parse_line(c.line);
        // EXPECT rather than ASSERT, so one bad row does not hide the rows after it. The error
        // text is read only when the parse failed.
        EXPECT_EQ(bool(r), c.ok) << c.line << (r ? "" : ": " + r.error().text());
    }
}

TEST(PiParser, KindsAndTheirFields)
{
    // Kind names match exactly: case or underscores differ, the kind is unknown.
    for (auto line : { R"({"type":"Agent_Start"})", R"({"type":"agentstart"})", R"({"type":""})" })
        EXPECT_TRUE(as<pe::Unknown>(parser::parse_line(line))) << line;

    // An id is enough for this kind: the absent result reads as JSON null and the absent isError
    // as false.
    auto end = parser::parse_line(R"({"type":"tool_execution_end","toolCallId":"c"})");
    ASSERT_TRUE(as<pe::ToolExecutionEnd>(end));
    EXPECT_TRUE(as<pe::ToolExecutionEnd>(end)->result.is_null());
    EXPECT_FALSE(as<pe::ToolExecutionEnd>(end)->isError);

    // The type key comes last here, so decoding must not depend on meeting it before the fields it
    // governs.
    auto start = parser::parse_line(R"({"toolName":"bash","toolCallId":"c","type":"tool_execution_start"})");
    ASSERT_TRUE(as<pe::ToolExecutionStart>(start));
    EXPECT_TRUE(as<pe::ToolExecutionStart>(start)->args.is_null());

    // The method is kept exactly as sent, capital included, and is not checked against a list.
    // Options given as null count as absent, while the string "a" in the table above fails.
    auto ui = parser::parse_line(R"({"type":"extension_ui_request","id":"u","method":"Select","options":null})");
    ASSERT_TRUE(as<pe::ExtensionUiRequest>(ui));
    EXPECT_EQ(as<pe::ExtensionUiRequest>(ui)->method, "Select");
    EXPECT_FALSE(as<pe::ExtensionUiRequest>(ui)->options);

    // Nothing but the type is required here, so callers must test reason and result before they
    // use them.
    auto compaction = parser::parse_line(R"({"type":"compaction_end"})");
    ASSERT_TRUE(as<pe::CompactionEnd>(compaction));
    EXPECT_FALSE(as<pe::CompactionEnd>(compaction)->reason);
    EXPECT_FALSE(as<pe::CompactionEnd>(compaction)->result);
    EXPECT_FALSE(as<pe::CompactionEnd>(compaction)->aborted);

    // A null count stays unset instead of turning into 0, and it does not disturb its neighbour,
    // which keeps 1200.
    auto counts = parser::parse_line(R"({"type":"compaction_end","result":{"tokensBefore":null,"estimatedTokensAfter":1200}})");
    ASSERT_TRUE(as<pe::CompactionEnd>(counts));
    EXPECT_FALSE(as<pe::CompactionEnd>(counts)->result->tokensBefore);
    EXPECT_EQ(as<pe::CompactionEnd>(counts)->result->estimatedTokensAfter, 1200u);

    // What pi holds back: its texts are read by a stop; any shape decodes.
    auto held = parser::parse_line(R"({"type":"queue_update","steering":["a",1],"followUp":[]})");
    ASSERT_TRUE(as<pe::QueueUpdate>(held));
    // The array is kept as the JSON that arrived, so the number 1 beside the text survives, and
    // whoever reads it must check each element's type.
    EXPECT_EQ(as<pe::QueueUpdate>(held)->steering.get(), nlohmann::json::parse(R"(["a",1])"));
    auto bare = parser::parse_line(R"({"type":"queue_update","steering":"x"})");
    ASSERT_TRUE(as<pe::QueueUpdate>(bare));
    EXPECT_TRUE(as<pe::QueueUpdate>(bare)->followUp.is_null());

    // A null attempt is taken as absent, unlike a negative or fractional one, which fails the
    // line.
    auto retry = parser::parse_line(R"({"type":"auto_retry_start","attempt":null})");
    ASSERT_TRUE(as<pe::AutoRetryStart>(retry));
    EXPECT_FALSE(as<pe::AutoRetryStart>(retry)->attempt);

    // The role stands after content and usage, so the message's kind cannot be assumed known while
    // those are read. The blocks cover three outcomes: image is a type without its own
    // alternative, text lacks its text and reads as empty, and toolCall is complete. The cost
    // inside usage is skipped as an unknown key.
    auto message = parser::parse_line(
        R"({"type":"message_end","message":{"content":[{"type":"image","data":"x"},{"type":"text"},{"type":"toolCall","id":"c1","name":"bash","arguments":{}}],"usage":{"input":10,"cost":{"total":0.01}},"stopReason":null,"role":"assistant"}})");
    ASSERT_TRUE(as<pe::MessageEnd>(message)) << (message ? "" : message.error().text());
    auto const& assistant = std::get<parser::message::Assistant>(as<pe::MessageEnd>(message)->message);
    ASSERT_EQ(assistant.content.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<parser::block::Unknown>(assistant.content[0]));
    EXPECT_EQ(std::get<parser::block::Text>(assistant.content[1]).text, "");
    EXPECT_TRUE(std::holds_alternative<parser::block::ToolCall>(assistant.content[2]));
    EXPECT_EQ(assistant.usage->input, 10u);
    // Counts that usage leaves out read as zero, so callers can add them up without checking each
    // one.
    EXPECT_EQ(assistant.usage->output + assistant.usage->cacheRead + assistant.usage->totalTokens, 0u);
    EXPECT_FALSE(assistant.stopReason);

    // The numbers are positions in the message variant, so reordering its alternatives breaks this
    // table. A role the parser has no alternative for, such as system, lands at 3 and does not
    // fail the line. Content may be plain text for a user, or an array of bare numbers for a tool
    // result.
    for (auto [line, role] : std::vector<std::pair<char const*, std::size_t>> {
             { R"({"type":"message_start","message":{"role":"user","content":"hello"}})", 0 },
             { R"({"type":"message_start","message":{"role":"toolResult","toolCallId":"t1","content":[1,2]}})", 2 },
             { R"({"type":"message_start","message":{"role":"system"}})", 3 } }) {
        // The result gets a name because the pointer taken from it is used in the statements
        // below.
        auto r = parser::parse_line(line);
        ASSERT_TRUE(as<pe::MessageStart>(r)) << line;
        EXPECT_EQ(as<pe::MessageStart>(r)->message.index(), role) << line;
    }
}

TEST(PiParser, MissingAndRepeatedKeysNameTheKey)
{
    struct Case {
        char const* line;
        char const* message;
    };
    // These three lines fail for a key inside the nested assistantMessageEvent, so the name has to
    // come through from the inner object to the error the caller holds.
    std::vector<Case> cases {
        { R"({"type":"message_update","assistantMessageEvent":{"type":"text_start"}})", "missing field `contentIndex`" },
        { R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":0}})", "missing field `delta`" },
        { R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":0,"delta":"a","delta":"a"}})",
            "duplicate field `delta`" },
    };
    for (auto const& c : cases) {
        auto r = parser::parse_line(c.line);
        // ASSERT, because the next line reads the error, which a successful parse does not have.
        ASSERT_FALSE(r) << c.line;
        // The message may stand anywhere in the error's chain: outer context can be added around
        // it without breaking the test, but the key's name must stay.
        EXPECT_NE(r.error().chain().find(c.message), std::string::npos) << c.line << ": " << r.error().chain();
    }
}
