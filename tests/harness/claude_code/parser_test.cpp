/*
 * Checks the line parser from both sides: JSON lines it has to read, each with the kind of event
 * it must become, and lines it has to refuse, each with the error it must give. Two tables drive
 * most of the work, and small builders produce the longer result and init lines so that a case
 * spells out just the part it varies. The tests share no state and can run in any order. The
 * remaining ones pin the nesting depth at which reading stops and how text and images are drawn
 * out of a tool result with mixed content.
 */
#include "harness/claude_code/parser.h"

#include <gtest/gtest.h>

#include <string>

using namespace tolk;
namespace p = tolk::harness::claude_code::parser;

namespace {

// A line the parser must read. The expected kind is a position in the event variant, so reordering
// the variant's alternatives breaks these numbers even when parsing itself is unchanged.
struct Good {
    char const* name;
    std::string line;
    std::size_t kind; // index in ClaudeCodeEvent
};

// A complete JSON object, braces included, so that success() can paste it directly after the usage
// key.
constexpr char const* USAGE = R"({"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3,"cache_creation_input_tokens":4})";

// Builds a successful result line. The extra text lands between the usage object and the closing
// brace, so it must be empty or start with a comma, as in ,"num_turns":null. The cost is written
// as 0 without a decimal point, which is what the integer cost case exercises.
std::string success(std::string extra)
{
    return std::string(R"({"type":"result","subtype":"success","is_error":false,"duration_ms":5,"result":"ok","session_id":"s","total_cost_usd":0,"modelUsage":{},"usage":)")
        + USAGE + extra + "}";
}

// Builds an init line. The first argument is a whole member, key and value, so a case can misspell
// the key (permission_mode) as well as the value (yolo). The second is the raw JSON array of
// servers, pasted in unquoted.
std::string init(std::string mode = R"("permissionMode":"plan")", std::string servers = "[]")
{
    return R"({"type":"system","subtype":"init","cwd":"/w","session_id":"s","tools":[],"mcp_servers":)" + servers
        + R"(,"model":"m",)" + mode + R"(,"claude_code_version":"2.1","agents":[],"fast_mode_state":"off"})";
}

} // namespace

TEST(ClaudeParser, ReadsEveryKindAndItsEdgeForms)
{
    // Together the rows reach each variant position from 0 to 9. System lines land on 0 whatever
    // their subtype: one that is not modelled still reads, and its members go unchecked, which is
    // why "Init" passes with a cwd of 5. Numeric edges are here too: resetsAt may be negative, and
    // an index of 4294967295 is 2^32 - 1, the top of the unsigned 32-bit range.
    Good const cases[] = {
        { "tool_progress with any members", R"({"type":"tool_progress","x":{"y":[1,2]},"x":null})", 9 },
        { "type last", R"({"request_id":"r","type":"control_cancel_request"})", 8 },
        { "whitespace around", " \t{\"type\":\"tool_progress\"}\r", 9 },
        { "control_response null", R"({"type":"control_response","response":null})", 6 },
        { "hook with extras", R"({"type":"system","subtype":"hook_started","session_id":"s","hook":1})", 0 },
        { "unknown subtype, no session", R"({"type":"system","subtype":"brand_new"})", 0 },
        { "wrong-case subtype with bad members", R"({"type":"system","subtype":"Init","cwd":5})", 0 },
        { "init plan, empty lists", init(), 0 },
        { "status null", R"({"type":"system","subtype":"status","status":null,"session_id":"s"})", 0 },
        { "compact {}", R"({"type":"system","subtype":"compact_boundary","compact_metadata":{},"session_id":"s"})", 0 },
        { "api_retry null status", R"({"type":"system","subtype":"api_retry","attempt":1,"max_retries":3,"error_status":null,"session_id":"s"})", 0 },
        { "user without flags", R"({"type":"user","message":{"content":""},"session_id":"s","parent_tool_use_id":null,"tool_use_result":null})", 3 },
        { "user replay", R"({"type":"user","message":{"content":[]},"session_id":"s","isReplay":true})", 3 },
        { "result integer cost", success(""), 4 },
        { "rate limit {}", R"({"type":"rate_limit_event","rate_limit_info":{"resetsAt":-1},"session_id":"s"})", 5 },
        { "can_use_tool minimal", R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool","tool_name":"Bash","input":null,"tool_use_id":"t"}})", 7 },
        { "other request subtype", R"({"type":"control_request","request_id":"r","request":{"subtype":"Can_Use_Tool","x":[]}})", 7 },
        { "unknown frame and block", R"({"type":"stream_event","session_id":"s","event":{"type":"content_block_start","index":4294967295,"content_block":{"type":"server_tool","x":1}}})", 1 },
        { "thinking without text", R"({"type":"assistant","session_id":"s","message":{"id":"m","model":"x","role":"assistant","content":[{"type":"thinking","signature":"z"}]}})", 2 },
        { "tool result nested", R"({"type":"user","session_id":"s","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"tool_result","tool_use_id":"u"}]}]}})", 3 },
    };
    for (auto const& c : cases) {
        // All rows fail on the same source lines, so the trace is what tells which row a failure
        // belongs to.
        SCOPED_TRACE(c.name);
        auto r = p::parse_line(c.line);
        // Has to be an ASSERT: the next check dereferences the result, which needs a value. It
        // also ends the whole test, so rows after a refused one are not tried.
        ASSERT_TRUE(r.has_value()) << r.error().chain();
        EXPECT_EQ(r->index(), c.kind);
    }
}

TEST(ClaudeParser, RefusesWholeLinesWithTheLineInTheMessage)
{
    // A line the parser must refuse. A null cause means the row does not pin the exact reason,
    // just that the line fails and how the error is wrapped.
    struct Bad {
        char const* name;
        std::string line;
        char const* cause;
    };
    // Columns count from 1. In {"type":"tool_progress"} {} the first value fills 24 characters and
    // a space follows, so the stray brace is at 26. A repeated key is reported at its closing
    // quote, column 30, and a missing field at the object's closing brace: 7 for {"a":1}, 77 for
    // the assistant line. Unlike an unknown system subtype, a type in the wrong case ("System") is
    // refused.
    Bad const cases[] = {
        { "not json", "hello", "expected value at line 1 column 1" },
        { "two values", R"({"type":"tool_progress"} {})", "trailing characters at line 1 column 26" },
        { "a string", R"("x")", nullptr },
        { "no type", R"({"a":1})", "missing field `type` at line 1 column 7" },
        { "type twice", R"({"type":"tool_progress","type":"tool_progress"})", "duplicate field `type` at line 1 column 30" },
        { "type 5", R"({"type":5})", nullptr },
        { "wrong case type", R"({"type":"System"})", nullptr },
        { "assistant without session", R"({"type":"assistant","message":{"id":"m","model":"x","role":"a","content":[]}})", "missing field `session_id` at line 1 column 77" },
        { "isSynthetic null", R"({"type":"user","message":{"content":"x"},"session_id":"s","isSynthetic":null})", nullptr },
        { "message twice", R"({"type":"user","message":{"content":"x"},"message":{"content":"x"},"session_id":"s"})", nullptr },
        { "control_response without response", R"({"type":"control_response"})", nullptr },
        { "system without subtype", R"({"type":"system","session_id":"s"})", nullptr },
        { "subtype true", R"({"type":"system","subtype":true})", nullptr },
        { "init permission_mode", init(R"("permission_mode":"plan")"), nullptr },
        { "init unknown mode", init(R"("permissionMode":"yolo")"), nullptr },
        { "init server without status", init(R"("permissionMode":"plan")", R"([{"name":"a"}])"), nullptr },
        { "task usage {}", R"({"type":"system","subtype":"task_notification","task_id":"a","tool_use_id":"t","status":"done","summary":"s","usage":{},"session_id":"s"})", nullptr },
        { "attempt 2^32", R"({"type":"system","subtype":"api_retry","attempt":4294967296,"max_retries":3,"session_id":"s"})", nullptr },
        { "estimated tokens 12.0", R"({"type":"system","subtype":"thinking_tokens","estimated_tokens":12.0,"session_id":"s"})", nullptr },
        { "tasks null", R"({"type":"system","subtype":"background_tasks_changed","tasks":null,"session_id":"s"})", nullptr },
        { "num_turns null", success(R"(,"num_turns":null)"), nullptr },
        { "duration 12.5", R"({"type":"result","subtype":"success","is_error":false,"duration_ms":12.5})", nullptr },
        { "origin {}", success(R"(,"origin":{})"), nullptr },
        { "result other subtype", R"({"type":"result","subtype":"error_max_turns","session_id":"s"})", nullptr },
        { "resetsAt 1.5", R"({"type":"rate_limit_event","rate_limit_info":{"resetsAt":1.5},"session_id":"s"})", nullptr },
        { "request without input", R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool","tool_name":"B","tool_use_id":"t"}})", nullptr },
        { "unknown suggestion", R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool","tool_name":"B","input":{},"tool_use_id":"t","permission_suggestions":[{"type":"grant"}]}})", nullptr },
        { "setMode without destination", R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool","tool_name":"B","input":{},"tool_use_id":"t","permission_suggestions":[{"type":"setMode","mode":"plan"}]}})", nullptr },
        { "index -1", R"({"type":"stream_event","session_id":"s","event":{"type":"content_block_stop","index":-1}})", nullptr },
        { "user content null", R"({"type":"user","message":{"content":null},"session_id":"s"})", nullptr },
        { "tool result content object", R"({"type":"user","session_id":"s","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":{}}]}})", nullptr },
        { "message_start without id", R"({"type":"stream_event","session_id":"s","event":{"type":"message_start","message":{}}})", nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = p::parse_line(c.line);
        ASSERT_FALSE(r.has_value());
        // The outermost text quotes the input whole and unshortened, so a log entry shows which
        // line was refused.
        EXPECT_EQ(r.error().text(), "Failed to parse " + c.line);
        // Exactly two messages: the cause at index 0 and the wrapper that quotes the line. The
        // count is asserted first because the cause is then read by index.
        ASSERT_EQ(r.error().messages().size(), 2u);
        if (c.cause) {
            EXPECT_EQ(r.error().messages()[0], c.cause);
        }
    }
}

// The reader recurses per level: 127 levels of nesting (the line's own
// object counting as one) read, 128 fail.
TEST(ClaudeParser, NestingLimit)
{
    // Needs at least one level, since levels - 1 becomes a string length. For 127 it writes 126
    // opening and 126 closing brackets inside the envelope object.
    auto nested = [](int levels) {
        // the envelope is one level; the rest sit in a skipped member
        return R"({"type":"tool_progress","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    // Both sides of the limit are tested, so moving it by one in either direction fails here.
    EXPECT_TRUE(p::parse_line(nested(127)).has_value());
    auto deep = p::parse_line(nested(128));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().text(), "Failed to parse " + nested(128));
}

TEST(ClaudeParser, ToolResultTextAndImages)
{
    // One tool result with five parts in mixed order: an empty text, an image without a media
    // type, the text "b", an image with empty data, and an image whose media type is present but
    // empty.
    auto line = R"({"type":"user","session_id":"s","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":[)"
                R"({"type":"text","text":""},{"type":"image","source":{"data":"AAA"}},{"type":"text","text":"b"},)"
                R"({"type":"image","source":{"data":"","media_type":"image/gif"}},{"type":"image","source":{"data":"BBB","media_type":""}}]}]}})";
    auto r = p::parse_line(line);
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    // These references point into r, which therefore has to stay alive to the end of the test.
    // Each std::get throws if the line was read as another alternative, for example content given
    // as a plain string.
    auto const& user = std::get<p::line::User>(*r);
    auto const& blocks = std::get<std::vector<p::UserContentBlock>>(user.message.content.value);
    auto const& result = std::get<p::user::ToolResult>(blocks[0].block);
    // Texts are joined with a newline and images add nothing. The empty first text still counts as
    // a part: "" + newline + "b".
    EXPECT_EQ(result.content.as_text(), "\nb");
    auto images = result.content.images();
    // The image with empty data is dropped, which leaves two of the three. A missing media type
    // becomes image/png, while an empty one is kept as it is.
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0], std::make_pair(std::string("image/png"), std::string("AAA")));
    EXPECT_EQ(images[1], std::make_pair(std::string(""), std::string("BBB")));
    EXPECT_EQ(p::ToolResultContent {}.as_text(), "");
}
