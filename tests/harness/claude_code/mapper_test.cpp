/*
 * Feeds Claude Code's output lines through the parser and the mapper and checks the events that
 * come out, if any. The mapper remembers things between lines, such as the streaming message, how
 * many blocks each message has had, the context in use and the requests still waiting, so the
 * order of lines within a test is part of what it checks. Tables of unrelated lines therefore
 * build a new fixture for each case. For streamed answers two calls work as a pair:
 * unfinished_answers looks at a line first and hands on the blocks that line ends, then map
 * consumes the line.
 */
#include "harness/claude_code/mapper.h"

#include "json/nlohmann.h"

#include <gtest/gtest.h>

using namespace tolk;
namespace p = tolk::harness::claude_code::parser;
using tolk::harness::claude_code::mapper::Mapper;

namespace {

// Shares ownership of the counter and the pending table with the mapper, so a test can look into
// the table after mapping. Members are initialized in declaration order, so both must stay above
// the mapper, whose initializer reads them.
struct Fixture {
    std::shared_ptr<std::atomic<std::uint64_t>> seq = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<harness::PendingTable> pending = std::make_shared<harness::PendingTable>();
    Mapper mapper { seq, pending };

    // Parses and maps one line that is expected to succeed at both steps. An empty result means
    // the line has no event; a mapping error also returns empty, but it has already failed the
    // test by then.
    std::optional<AgentEvent> map(std::string const& line)
    {
        auto parsed = p::parse_line(line);
        // The streamed message is evaluated only when the check fails, so error() is not called on
        // a successful parse.
        EXPECT_TRUE(parsed.has_value()) << parsed.error().chain();
        auto mapped = mapper.map(std::move(*parsed));
        EXPECT_TRUE(mapped.has_value()) << mapped.error().text();
        return mapped ? std::move(*mapped) : std::nullopt;
    }
    // The counterpart of map for lines that parse but must be refused by the mapper; it returns
    // the error's text so that the wording can be compared.
    std::string fails(std::string const& line)
    {
        auto mapped = mapper.map(MUST(p::parse_line(line))); // the tests' lines all parse
        EXPECT_FALSE(mapped.has_value());
        return mapped ? std::string() : mapped.error().text();
    }
};

// Gives an absent event the name "none", so tables can hold the expected kind as plain text
// whether or not an event comes.
std::string tag(std::optional<AgentEvent> const& e) { return e ? std::string(payload_tag(e->payload)) : "none"; }

std::string rate(std::string info) { return R"({"type":"rate_limit_event","session_id":"s","rate_limit_info":)" + info + "}"; }

// Opens message m1 in the stream. Delta frames carry a block index but no message id, so they need
// a line like this before them.
constexpr char const* START = R"({"type":"stream_event","session_id":"s","event":{"type":"message_start","message":{"id":"m1"}}})";

// The block argument is the inside of the content array: it may be empty or hold several blocks
// separated by commas. The extra text follows session_id directly, so it must begin with a comma.
std::string assistant(std::string id, std::string block, std::string extra = "")
{
    return R"({"type":"assistant","session_id":"s")" + extra + R"(,"message":{"id":")" + id
        + R"(","model":"x","role":"assistant","content":[)" + block + "]}}";
}

} // namespace

// Maps each line on its own with a new mapper, so no case leans on state left by another.
TEST(ClaudeMapper, LinesToEventKinds)
{
    struct Case {
        char const* name;
        std::string line;
        char const* kind;
    };
    // Some neighbours differ by one detail. The notification key must begin with "fast-mode-",
    // dash included. The interrupt marker is dropped as a text block but kept as a user message
    // when the content is a plain string. An allowed rate limit is silent unless overage is in
    // use, while a missing status is reported. A result that came from a task notification is
    // dropped when num_turns is absent, which counts as 0, but ends the turn when it is 1.
    Case const cases[] = {
        { "hook", R"({"type":"system","subtype":"hook_started","session_id":"s"})", "none" },
        { "unknown subtype", R"({"type":"system","subtype":"x"})", "none" },
        { "compacting", R"({"type":"system","subtype":"status","status":"compacting","session_id":"s"})", "context_compaction_started" },
        { "requesting", R"({"type":"system","subtype":"status","status":"requesting","session_id":"s"})", "model_request_started" },
        { "other status", R"({"type":"system","subtype":"status","status":"idle","session_id":"s"})", "none" },
        { "fast-mode- key", R"({"type":"system","subtype":"notification","key":"fast-mode-","text":"t","session_id":"s"})", "fast_mode_notice" },
        { "fast-mode key", R"({"type":"system","subtype":"notification","key":"fast-mode","text":"t","session_id":"s"})", "none" },
        { "control_response", R"({"type":"control_response","response":{}})", "none" },
        { "tool_progress", R"({"type":"tool_progress"})", "none" },
        { "synthetic tool result", R"({"type":"user","session_id":"s","isSynthetic":true,"message":{"content":[{"type":"tool_result","tool_use_id":"t"}]}})", "none" },
        { "interrupt marker block", R"({"type":"user","session_id":"s","message":{"content":[{"type":"text","text":"[Request interrupted by user]"}]}})", "none" },
        { "interrupt marker string", R"({"type":"user","session_id":"s","message":{"content":"[Request interrupted by user]"}})", "user_message" },
        { "unknown block before start", R"({"type":"stream_event","session_id":"s","event":{"type":"content_block_start","index":0,"content_block":{"type":"x"}}})", "none" },
        { "allowed", rate(R"({"status":"allowed"})"), "none" },
        { "allowed_warning", rate(R"({"status":"allowed_warning","isUsingOverage":false})"), "none" },
        { "allowed with overage", rate(R"({"status":"allowed","isUsingOverage":true})"), "rate_limited" },
        { "no status", rate("{}"), "rate_limited" },
        { "task notification origin, 0 turns", R"({"type":"result","subtype":"success","is_error":false,"duration_ms":1,"result":"","session_id":"s","total_cost_usd":0,"usage":{"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":0,"cache_creation_input_tokens":0},"modelUsage":null,"origin":{"kind":"task-notification"}})", "none" },
        { "task notification origin, 1 turn", R"({"type":"result","subtype":"success","is_error":false,"duration_ms":1,"result":"","session_id":"s","total_cost_usd":0,"usage":{"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":0,"cache_creation_input_tokens":0},"modelUsage":null,"origin":{"kind":"task-notification"},"num_turns":1})", "turn_completed" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        EXPECT_EQ(tag(f.map(c.line)), c.kind);
    }
}

TEST(ClaudeMapper, RateLimitedFields)
{
    Fixture f;
    auto e = f.map(rate(R"({"status":"rejected","resetsAt":1700000000,"rateLimitType":"five_hour"})"));
    ASSERT_TRUE(e);
    auto const& r = std::get<RateLimited>(e->payload);
    // resetsAt is in seconds since 1970 and comes out as UTC text with milliseconds: 1700000000 is
    // 22:13:20 on 14 November 2023.
    EXPECT_EQ(r.resetsAt, "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(r.limitType, "five_hour");
    // The line has no isUsingOverage key, and absence reads as false.
    EXPECT_FALSE(r.usingOverage);
    auto none = f.map(rate(R"({"status":"rejected"})"));
    // A missing reset time stays absent instead of turning into the start of 1970.
    EXPECT_EQ(std::get<RateLimited>(none->payload).resetsAt, std::nullopt);
}

// Stream frames say which block they belong to; assistant lines do not. The mapper counts the
// lines of each message to work out the index, so that a finished block gets the same reference as
// the deltas that came before it.
TEST(ClaudeMapper, StreamAndAssistantBlocksShareReferences)
{
    Fixture f;
    // Without a started message there is no id to build a reference from, so the frame is an
    // error, not a silent skip.
    EXPECT_EQ(f.fails(R"({"type":"stream_event","session_id":"s","event":{"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"x"}}})"),
        "content block frame arrived before any message_start");
    EXPECT_FALSE(f.map(START));
    // The reference joins the message id remembered from message_start with the index in the
    // frame. Thinking text travels in the same TextDelta type as answer text.
    auto delta = f.map(R"({"type":"stream_event","session_id":"s","event":{"type":"content_block_delta","index":2,"delta":{"type":"thinking_delta","thinking":"hm"}}})");
    auto const& d = std::get<Delta>(delta->payload).delta;
    EXPECT_EQ(std::get<TextDelta>(d), (TextDelta { .block = { "m1", 2 }, .text = "hm" }));
    // Three lines of the same message get indexes 0, 1 and 2 by counting alone; that their text is
    // identical makes no difference.
    for (std::uint32_t i = 0; i < 3; ++i) {
        auto e = f.map(assistant("m1", R"({"type":"text","text":"t"})"));
        EXPECT_EQ(std::get<AssistantText>(e->payload).block, (BlockRef { "m1", i }));
    }
    // The stream never started m2, so there is nothing on screen to match and the text carries no
    // reference.
    auto other = f.map(assistant("m2", R"({"type":"text","text":"t"})"));
    EXPECT_EQ(std::get<AssistantText>(other->payload).block, std::nullopt);
    // A subagent's line gets no reference even when its message id is the one being streamed.
    auto sub = f.map(assistant("m1", R"({"type":"text","text":"t"})", R"(,"parent_tool_use_id":"task1")"));
    EXPECT_EQ(std::get<AssistantText>(sub->payload).block, std::nullopt);
    // Three top-level lines and the subagent's line make 4: the line without a reference was
    // counted as well.
    EXPECT_EQ(f.mapper.block_counts["m1"], 4u);
    // A line yields one event, taken here from its first block; the text block after the call adds
    // none. The mcp__ prefix alone marks the tool as an MCP one.
    auto tool = f.map(assistant("m3", R"({"type":"tool_use","id":"c","name":"mcp__x__y"},{"type":"text","text":"t"})"));
    EXPECT_EQ(std::get<ToolCallStarted>(tool->payload).toolType, ToolType::Mcp);
    EXPECT_EQ(f.fails(assistant("m4", "")), "assistant message carried no content block");
    // The line that failed was still counted. Reading with [] would create a missing entry as 0,
    // so the 1 comes from the mapper.
    EXPECT_EQ(f.mapper.block_counts["m4"], 1u);
}

TEST(ClaudeMapper, ToolTypesAndErrorText)
{
    using harness::claude_code::mapper::tool_result_text;
    using harness::claude_code::mapper::tool_type;
    // Known tool names are matched whole and with their case, so "bash" and "Read " with a
    // trailing space both fall to Other.
    EXPECT_EQ(tool_type("Bash"), ToolType::Shell);
    EXPECT_EQ(tool_type("bash"), ToolType::Other);
    EXPECT_EQ(tool_type("Read "), ToolType::Other);
    // The MCP prefix needs two underscores; with one the name is like that of any unknown tool.
    EXPECT_EQ(tool_type("mcp_x"), ToolType::Other);
    EXPECT_EQ(tool_type("Agent"), ToolType::SubagentSpawn);
    // Whitespace is trimmed outside the tags and again inside them, so only the message is left.
    EXPECT_EQ(tool_result_text("  <tool_use_error> no such file </tool_use_error>\n"), "no such file");
    EXPECT_EQ(tool_result_text("<tool_use_error></tool_use_error>"), "");
    // Without the closing tag the text is not taken as wrapped and comes back untouched, leading
    // space included.
    EXPECT_EQ(tool_result_text(" <tool_use_error>open "), " <tool_use_error>open ");
}

// Covers a tool result that carries pictures: the images go into their own list and the encoded
// data is taken out of the structured result, so it is not held twice.
TEST(ClaudeMapper, ToolResultEvent)
{
    Fixture f;
    auto e = f.map(R"({"type":"user","session_id":"s","timestamp":"yesterday","tool_use_result":{"type":"image","file":{"base64":"AAA","x":1}},)"
                   R"("message":{"content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"image","source":{"data":"AAA","media_type":"image/jpeg"}},{"type":"image","source":{"data":""}},{"type":"image","source":{"data":"BB"}}]}]}})");
    ASSERT_TRUE(e);
    // The line's timestamp is passed on as written; the mapper does not check that it is a date.
    EXPECT_EQ(e->ts, "yesterday");
    auto const& r = std::get<ToolCallCompleted>(e->payload).result;
    EXPECT_FALSE(r.isError);
    // Only the base64 key is removed. Its neighbour x stays, and so does the rest of the object.
    EXPECT_EQ(r.structured->dump(), R"({"file":{"x":1},"type":"image"})");
    // Three image blocks came in, but the one with empty data is skipped.
    ASSERT_EQ(r.images.size(), 2u);
    EXPECT_EQ(r.images[0].url, "data:image/jpeg;base64,AAA");
    // The last image names no media type, so PNG is assumed.
    EXPECT_EQ(r.images[1].mimeType, "image/png");
}

// The front end shows a refused call as denied, with the reason, from these
// two fields alone: the error flag and the agent's own words.
TEST(ClaudeMapper, ADeniedCallsResultIsAnErrorWithTheReason)
{
    struct Case {
        char const* name;
        std::string content;
    };
    // The same reason in the three shapes the content can take; each must come out as the same
    // plain sentence.
    Case const cases[] = {
        { "text content", R"("The user denied permission to use Write.")" },
        { "text blocks", R"([{"type":"text","text":"The user denied permission to use Write."}])" },
        { "wrapped as a tool error", R"("<tool_use_error>The user denied permission to use Write.</tool_use_error>")" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // The tool_use_result text has "Error: " in front, which the expected text lacks, so the
        // check shows that the reason is read from the content block instead.
        auto e = f.map(R"({"type":"user","session_id":"s","tool_use_result":"Error: The user denied permission to use Write.",)"
                       R"("message":{"content":[{"type":"tool_result","tool_use_id":"w1","is_error":true,"content":)"
            + c.content + "}]}}");
        ASSERT_TRUE(e);
        auto const& done = std::get<ToolCallCompleted>(e->payload);
        EXPECT_EQ(done.callId, "w1");
        EXPECT_TRUE(done.result.isError);
        EXPECT_EQ(done.result.text, "The user denied permission to use Write.");
    }
}

// Follows context use over several lines on one mapper: init names the model, an assistant line
// reports tokens, results turn them into a context window, and a compaction makes the figure
// stale. The order of the lines matters throughout.
TEST(ClaudeMapper, ResultUsageAndAuthFailure)
{
    Fixture f;
    f.map(R"({"type":"system","subtype":"init","cwd":"/w","session_id":"s","tools":[],"mcp_servers":[],"model":"opus","permissionMode":"default","claude_code_version":"2","agents":[],"fast_mode_state":"off"})");
    // These four counts add up to 10 + 5 + 100 + 1 = 116, which is the context in use that a later
    // result reports.
    f.map(R"({"type":"assistant","session_id":"s","message":{"id":"m9","model":"x","role":"a","content":[{"type":"text","text":"t"}],"usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":100,"cache_creation_input_tokens":1}}})");
    // Model usage goes in as raw JSON. The result's own token counts, 1, 2, 3 and 4, differ from
    // the assistant line's so that the checks can tell which source a number came from.
    auto result = [](std::string model_usage, bool error, std::string text) {
        return std::string(R"({"type":"result","subtype":"success","is_error":)") + (error ? "true" : "false")
            + R"(,"duration_ms":1,"result":")" + text + R"(","session_id":"s","total_cost_usd":0.5,"usage":{"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3,"cache_creation_input_tokens":4},"modelUsage":)"
            + model_usage + "}";
    };
    auto one = f.map(result(R"({"z":{"contextWindow":200000,"inputTokens":1.5,"costUSD":0},"a":{"inputTokens":-1}})", true, "Invalid API key · Please run /login"));
    auto const& done = std::get<TurnCompleted>(one->payload);
    EXPECT_TRUE(done.authFailed);
    // The subtype still says success; is_error is what turns the status into an error.
    EXPECT_EQ(done.status, TurnStatus::Error);
    ASSERT_EQ(done.usage->perModel.size(), 2u);
    EXPECT_EQ(done.usage->perModel[0].model, "a"); // sorted
    // A count of -1 cannot be a number of tokens, so it is left absent instead of being wrapped or
    // shown as 0.
    EXPECT_EQ(done.usage->perModel[0].inputTokens, std::nullopt);
    // A reported cost of zero is a real value and is kept apart from an absent one.
    EXPECT_EQ(done.usage->perModel[1].costUsd, 0.0);
    EXPECT_EQ(done.usage->contextWindow, std::nullopt); // two models, neither is "opus"
    // Input and output make 1 + 2 = 3; the cached tokens are not part of the total.
    EXPECT_EQ(done.usage->totalTokens, 3u);
    // With a single entry its window is used although "sonnet" is not the model named at init. The
    // text mentions signing in, but is_error is false, so it is no sign-in failure.
    auto single = f.map(result(R"({"sonnet":{"contextWindow":200000}})", false, "please run /login"));
    auto const& ok = std::get<TurnCompleted>(single->payload);
    EXPECT_FALSE(ok.authFailed);
    // The used figure is the 116 from the last assistant line, not the sum of the result's own
    // usage.
    EXPECT_EQ(ok.usage->contextWindow, (ContextWindow { .usedTokens = 116, .maxTokens = 200000 }));
    f.map(R"({"type":"system","subtype":"compact_boundary","compact_metadata":{},"session_id":"s"})");
    auto after = f.map(result(R"({"sonnet":{"contextWindow":200000}})", false, ""));
    // The 116 was measured before the compaction and no assistant line has come since, so no
    // context figure is given instead of a stale one.
    EXPECT_EQ(std::get<TurnCompleted>(after->payload).usage->contextWindow, std::nullopt);
}

// Follows requests through the pending table: they are added under their request id, replaced when
// the id comes again, and removed when Claude Code withdraws them.
TEST(ClaudeMapper, PermissionRequestsQuestionsAndCancels)
{
    Fixture f;
    // The tool use id is built from the request id, so the withdrawal below can be checked against
    // the request it belongs to.
    auto req = [](std::string id, std::string tool, std::string input) {
        return R"({"type":"control_request","request_id":")" + id + R"(","request":{"subtype":"can_use_tool","tool_name":")"
            + tool + R"(","input":)" + input + R"(,"tool_use_id":"t-)" + id + R"("}})";
    };
    auto first = f.map(req("r1", "Bash", "{}"));
    EXPECT_EQ(first->sessionId, ""); // before any line named a session
    // No suggestions came with the request, so only allowing once and denying are offered.
    EXPECT_EQ(std::get<PermissionRequested>(first->payload).options.size(), 2u);
    auto ask = f.map(req("r2", "AskUserQuestion", R"({"questions":[{"question":"q","options":[{"label":"a","description":null}]}]})"));
    auto const& q = std::get<QuestionsAsked>(ask->payload).questions;
    ASSERT_EQ(q.size(), 1u);
    // Typing an answer of one's own is allowed although the question lists options, and a missing
    // multiSelect key reads as false.
    EXPECT_TRUE(q[0].freeText);
    EXPECT_FALSE(q[0].multiSelect);
    // An option without a label cannot be shown as a question. The request falls back to an
    // ordinary permission prompt, so it can still be answered and the session is not left waiting.
    auto bad_ask = f.map(req("r3", "AskUserQuestion", R"({"questions":[{"question":"q","options":[{}]}]})"));
    EXPECT_EQ(tag(bad_ask), "permission_requested");
    f.map(req("r1", "Edit", "{}")); // replaces
    // Four requests came but r1 was used twice, which leaves r1, r2 and r3.
    EXPECT_EQ(f.pending->size(), 3u);
    // The cancel line holds nothing but the request id. The tool use id in the event is found in
    // the pending table, and the entry is removed at the same time.
    auto cancel = f.map(R"({"type":"control_cancel_request","request_id":"r1"})");
    EXPECT_EQ(std::get<PermissionDecided>(cancel->payload),
        (PermissionDecided { .requestId = "r1", .toolUseId = "t-r1", .behavior = PermissionBehavior::Deny, .label = "Withdrawn", .automatic = true }));
    // The entry is already gone, so a repeated cancel gives no event and no error.
    EXPECT_FALSE(f.map(R"({"type":"control_cancel_request","request_id":"r1"})"));
    EXPECT_EQ(f.pending->size(), 2u);
}

// Top-level events and each subagent's events are numbered apart, so a busy subagent leaves no
// gaps in the main sequence.
TEST(ClaudeMapper, SubagentNumbering)
{
    Fixture f;
    // Starting a subagent counts as a top-level event and takes number 0. The label comes from the
    // task type here, not from the description.
    auto started = f.map(R"({"type":"system","subtype":"task_started","task_id":"a","tool_use_id":"T","description":"d","task_type":"local_agent","session_id":"s"})");
    EXPECT_EQ(started->seq, 0u);
    EXPECT_EQ(std::get<SubagentStarted>(started->payload).label, "local_agent");
    // Takes top-level number 1; its event is not looked at.
    f.map(R"({"type":"system","subtype":"api_retry","attempt":1,"max_retries":2,"error":"unknown","session_id":"s"})");
    for (std::uint64_t i = 0; i < 3; ++i) {
        auto e = f.map(R"({"type":"user","session_id":"s","parent_tool_use_id":"T","message":{"content":"x"}})");
        // The subagent's own numbers start at 0, and its id is the tool use that spawned it.
        EXPECT_EQ(e->seq, i);
        EXPECT_EQ(e->subagent->id, "T");
    }
    auto top = f.map(R"({"type":"system","subtype":"api_retry","attempt":1,"max_retries":2,"error":"Unknown","session_id":"s"})");
    // Follows 0 and 1: the three subagent events in between did not move the top-level counter.
    EXPECT_EQ(top->seq, 2u);
    EXPECT_EQ(std::get<ApiRetry>(top->payload).reason, "Unknown");
}

// Claude Code's seams: notices that are not errors carry the notice level;
// a stopped turn's "[ede_diagnostic]" line is no part of its text; a turn
// that answered nothing (a /compact) does not show the earlier answer its
// result repeats; /rename's line reads and maps to no event (the reader
// takes the title).
TEST(ClaudeMapper, NoticeLevelsDiagnosticsAndRepeatedAnswers)
{
    struct Level {
        char const* name;
        std::string line;
        ErrorLevel level;
    };
    // All of these arrive as the same Error payload, and the level alone tells a notice from a
    // failure. For an informational line a missing level, "info" and "suggestion" are notices,
    // while "warning" counts as an error.
    Level const levels[] = {
        { "clear", R"({"type":"conversation_reset","new_conversation_id":"n","session_id":"s"})", ErrorLevel::Notice },
        { "command output", R"({"type":"system","subtype":"local_command_output","content":"Total cost: $0.01","session_id":"s"})", ErrorLevel::Notice },
        { "info line", R"({"type":"system","subtype":"informational","content":"Hook said hi","session_id":"s"})", ErrorLevel::Notice },
        { "info line, info level", R"({"type":"system","subtype":"informational","content":"Hook said hi","level":"info","session_id":"s"})", ErrorLevel::Notice },
        { "suggestion line", R"({"type":"system","subtype":"informational","content":"Try /compact","level":"suggestion","session_id":"s"})", ErrorLevel::Notice },
        { "warning line", R"({"type":"system","subtype":"informational","content":"Blocked by hook","level":"warning","session_id":"s"})", ErrorLevel::Error },
        { "sign-in failure", R"({"type":"auth_status","isAuthenticating":false,"output":[],"error":"expired","session_id":"s"})", ErrorLevel::Error },
        { "lost writes", R"({"type":"system","subtype":"session_writes_lost","error_code":"ENOSPC","lost":["transcript"],"session_id":"s"})", ErrorLevel::Error },
    };
    for (auto const& c : levels) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto mapped = f.map(c.line);
        ASSERT_TRUE(mapped && std::holds_alternative<Error>(mapped->payload)) << tag(mapped);
        EXPECT_EQ(std::get<Error>(mapped->payload).level, c.level);
    }

    // Builds a result without a "result" key, so the final text can come only from the errors
    // array, which is passed in as raw JSON.
    auto stopped = [](std::string errors) {
        return R"({"type":"result","subtype":"error_during_execution","duration_ms":1,"session_id":"s","total_cost_usd":0,"usage":{"input_tokens":0,"output_tokens":0,"cache_read_input_tokens":0,"cache_creation_input_tokens":0},"modelUsage":{},"terminal_reason":"aborted_streaming","errors":)"
            + errors + "}";
    };
    struct Stop {
        char const* name;
        std::string errors;
        std::optional<std::string> text;
    };
    // Diagnostic lines and blank entries are taken out first and the rest becomes the text. If
    // nothing is left the text is absent, not an empty string.
    Stop const stops[] = {
        { "diagnostic alone", R"(["[ede_diagnostic] result_type=user last_content_type=n/a stop_reason=null"])", std::nullopt },
        { "after an error", R"(["Overloaded","[ede_diagnostic] result_type=user"])", "Overloaded" },
        // No words: no text, which the window shows as "Turn failed".
        { "only empty errors", R"(["", " \n"])", std::nullopt },
    };
    for (auto const& c : stops) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto mapped = f.map(stopped(c.errors));
        EXPECT_EQ(std::get<TurnCompleted>(mapped->payload).finalText, c.text);
    }

    // The turn count is a parameter because a turn that ran nothing reports 0, as the /compact
    // below does.
    auto success = [](std::string text, int turns) {
        return R"({"type":"result","subtype":"success","is_error":false,"duration_ms":1,"result":")" + text
            + R"(","session_id":"s","total_cost_usd":0,"usage":{"input_tokens":0,"output_tokens":0,"cache_read_input_tokens":0,"cache_creation_input_tokens":0},"modelUsage":{},"num_turns":)"
            + std::to_string(turns) + "}";
    };
    // One fixture serves the rest of the test, since whether a result repeats an old answer
    // depends on the lines before it.
    Fixture f;
    f.map(assistant("m1", R"({"type":"text","text":"Hello."})"));
    EXPECT_EQ(std::get<TurnCompleted>(f.map(success("Hello.", 1))->payload).finalText, "Hello.");
    // The /compact's turn: status, boundary, a result repeating the answer.
    f.map(R"({"type":"system","subtype":"status","status":"compacting","session_id":"s"})");
    f.map(R"({"type":"system","subtype":"compact_boundary","compact_metadata":{"trigger":"manual"},"session_id":"s"})");
    // The result holds the same words as before, but num_turns is 0 and no assistant line has come
    // since the last result.
    EXPECT_EQ(std::get<TurnCompleted>(f.map(success("Hello.", 0))->payload).finalText, std::nullopt);
    // A turn that answers the same words again shows them.
    f.map(assistant("m2", R"({"type":"text","text":"Hello."})"));
    EXPECT_EQ(std::get<TurnCompleted>(f.map(success("Hello.", 1))->payload).finalText, "Hello.");

    auto renamed = f.map(R"({"type":"system","subtype":"session_title_changed","title":"Fancy name","uuid":"u","session_id":"s"})");
    EXPECT_EQ(tag(renamed), "none");
    // The line is parsed again without the mapper, to show that "none" above is not due to an
    // unknown subtype: the title was read and is there for the reader to take.
    auto line = MUST(p::parse_line(R"({"type":"system","subtype":"session_title_changed","title":"Fancy name","session_id":"s"})"));
    auto const& system = std::get<p::line::System>(line).event;
    ASSERT_TRUE(std::holds_alternative<p::system::SessionTitleChanged>(system));
    EXPECT_EQ(std::get<p::system::SessionTitleChanged>(system).title, "Fancy name");
}

namespace {

// The builders below assemble stream frames as text. Arguments are spliced in without escaping, so
// a quote or a bare backslash in them would break the JSON.
std::string frame(std::string event) { return R"({"type":"stream_event","session_id":"s","event":)" + event + "}"; }
std::string message_start(std::string id) { return frame(R"({"type":"message_start","message":{"id":")" + id + R"("}})"); }
std::string block_start(int i, std::string block)
{
    return frame(R"({"type":"content_block_start","index":)" + std::to_string(i) + R"(,"content_block":)" + block + "}");
}
// Blocks start empty, and their text comes only through the deltas that follow.
std::string text_start(int i) { return block_start(i, R"({"type":"text","text":""})"); }
std::string thinking_start(int i) { return block_start(i, R"({"type":"thinking","thinking":""})"); }
std::string tool_start(int i, std::string id) { return block_start(i, R"({"type":"tool_use","id":")" + id + R"(","name":"Write","input":{}})"); }
std::string text_delta(int i, std::string text)
{
    return frame(R"({"type":"content_block_delta","index":)" + std::to_string(i) + R"(,"delta":{"type":"text_delta","text":")" + text + R"("}})");
}
std::string thinking_delta(int i, std::string text)
{
    return frame(R"({"type":"content_block_delta","index":)" + std::to_string(i) + R"(,"delta":{"type":"thinking_delta","thinking":")" + text + R"("}})");
}
std::string block_stop(int i) { return frame(R"({"type":"content_block_stop","index":)" + std::to_string(i) + "}"); }
// The finished form of a block. It names its message but has no index, so the mapper must work out
// which streamed block it completes.
std::string text_line(std::string id, std::string text) { return assistant(id, R"({"type":"text","text":")" + text + R"("})"); }
std::string thinking_line(std::string id, std::string text)
{
    return assistant(id, R"({"type":"thinking","thinking":")" + text + R"(","signature":"x"})");
}
std::string tool_line(std::string id, std::string call)
{
    return assistant(id, R"({"type":"tool_use","id":")" + call + R"(","name":"Write","input":{"file_path":"a"}})");
}
// Ends a turn normally with an empty result text, so the text seen in the expected events can come
// only from the blocks.
constexpr char const* RESULT = R"({"type":"result","subtype":"success","is_error":false,"duration_ms":1,"result":"","session_id":"s","total_cost_usd":0,"usage":{"input_tokens":0,"output_tokens":0,"cache_read_input_tokens":0,"cache_creation_input_tokens":0},"modelUsage":{},"num_turns":1})";
// Ends a turn that was stopped in mid-stream, which may leave a block open with no stop frame.
constexpr char const* INTERRUPTED = R"({"type":"result","subtype":"error_during_execution","duration_ms":1,"session_id":"s","total_cost_usd":0,"usage":{"input_tokens":0,"output_tokens":0,"cache_read_input_tokens":0,"cache_creation_input_tokens":0},"modelUsage":{},"terminal_reason":"aborted_streaming","errors":[]})";

// What the log keeps of an event: its kind, and for a finished block its
// reference and text.
std::string kept(AgentEvent const& e)
{
    // Writes a reference as "m1/0", or as "-" when there is none, so a block kept without its
    // reference does not compare equal to one that has it.
    auto block = [](std::optional<BlockRef> const& b) {
        return b ? " " + b->messageId + "/" + std::to_string(b->index) : std::string(" -");
    };
    if (auto const* t = std::get_if<AssistantText>(&e.payload))
        return "text" + block(t->block) + " " + t->text;
    if (auto const* r = std::get_if<Reasoning>(&e.payload))
        return "reasoning" + block(r->block) + " " + r->text;
    if (auto const* c = std::get_if<ToolCallStarted>(&e.payload))
        return "call " + c->callId;
    // Kinds other than finished blocks and calls are reduced to their tag; their contents are
    // checked in other tests.
    return std::string(payload_tag(e.payload));
}

} // namespace

// Every block the user watched stream is kept once, in the order it came,
// whether or not its own assistant line arrives: a later block, a new
// message or the turn's end that takes its place first keeps it as a
// finished block.
// 2026-12: claude's line for a start it refuses was dropped whole; as Claude
// Code 2.1.358 writes it for a damaged ~/.claude.json, and in the shapes of
// the other refusals, it ends the turn with its errors and what to fix.
TEST(ClaudeMapper, AStartItRefusedEndsTheTurnSayingWhatToFix)
{
    // In a raw literal \n stays a backslash and an n. The JSON parser turns it into a line break,
    // which is why the expected text below has real ones.
    std::string const real = R"JSON({"type":"result","subtype":"error_during_execution","duration_ms":0,"duration_api_ms":0,"is_error":true,"num_turns":0,"stop_reason":null,"session_id":"0190a5b2-7c1e-7000-8000-0000000c1a0f","total_cost_usd":0,"usage":{"output_tokens_details":{"thinking_tokens":0},"input_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":0,"server_tool_use":{"web_search_requests":0,"web_fetch_requests":0},"service_tier":"standard","cache_creation":{"ephemeral_1h_input_tokens":0,"ephemeral_5m_input_tokens":0},"inference_geo":"","iterations":[],"speed":"standard","fallback_credit":null},"modelUsage":{},"permission_denials":[],"uuid":"d56d5b38-454b-4ccb-a680-daa7c7667c1b","errors":["Configuration error in /home/dev/.claude/.claude.json: JSON Parse error: Unterminated string\nNo backup of this file was found.\nFix the JSON in /home/dev/.claude/.claude.json, or move the file aside to start with default settings."],"startup_failure_reason":"config_file_invalid","invalid_config_file":{"path":"/home/dev/.claude/.claude.json","is_global":true,"backup_searched":true},"result_index":0})JSON";
    // Builds a refusal with only the keys that matter here. The extra text goes in after the
    // reason, so it must begin with a comma.
    auto refused = [](std::string reason, std::string errors, std::string extra = "") {
        return R"({"type":"result","subtype":"error_during_execution","duration_ms":0,"is_error":true,"num_turns":0,"stop_reason":null,"session_id":"s","total_cost_usd":0,"usage":{"input_tokens":0,"output_tokens":0,"cache_read_input_tokens":0,"cache_creation_input_tokens":0},"modelUsage":{},"errors":)"
            + errors + R"(,"startup_failure_reason":")" + reason + "\"" + extra + "}";
    };
    struct Case {
        char const* name;
        std::string line;
        std::optional<std::string> text;
        // True where signing in again is the remedy. Settings that could not be loaded point to
        // the network instead, so they do not count as a sign-in failure.
        bool auth_failed;
    };
    // The text is the line's own errors, a line break, then advice chosen by
    // startup_failure_reason. For a damaged config the advice names the path if the line gives
    // one, otherwise it points to the file "named above", and a backup path adds the choice of
    // copying it back. If the errors are blank the advice stands alone, if the reason has no
    // advice the errors stand alone, and with neither the text is absent.
    Case const cases[] = {
        { "a damaged config, as 2.1.358 writes it", real,
            "Configuration error in /home/dev/.claude/.claude.json: JSON Parse error: Unterminated string\nNo backup of "
            "this file was found.\nFix the JSON in /home/dev/.claude/.claude.json, or move the file aside to start with "
            "default settings.\nClaude Code starts again only once /home/dev/.claude/.claude.json is valid JSON: mend it, "
            "then send again.",
            false },
        { "a damaged config without its path", refused("config_file_invalid", R"(["Configuration error"])"),
            "Configuration error\nClaude Code starts again only once the configuration file named above is valid JSON: "
            "mend it, then send again.",
            false },
        { "a damaged config with a backup",
            refused("config_file_invalid", R"(["Configuration error"])",
                R"(,"invalid_config_file":{"path":"/h/.claude.json","is_global":true,"backup_searched":true,"backup_path":"/h/b.json"})"),
            "Configuration error\nClaude Code starts again only once /h/.claude.json is valid JSON: mend it, or copy its "
            "backup /h/b.json over it, then send again.",
            false },
        { "refused settings", refused("org_config_refused", R"(["Refused."])"),
            "Refused.\nYour organization refused Claude Code's settings for this sign-in: sign in again (claude auth login) or "
            "ask your organization's administrator, then send again.",
            true },
        { "ended sign-in, no words of its own", refused("org_signin_ended", R"([""])"),
            "Your organization sign-in has ended: sign in again (claude auth login), to your organization or to your own "
            "account, then send again.",
            true },
        { "settings out of reach", refused("org_config_required_unavailable", R"(["Unavailable."])"),
            "Unavailable.\nClaude Code could not load the settings your organization requires: check the network connection "
            "and any proxy, then send again.",
            false },
        { "a reason without advice", refused("cli_version_too_old", R"(["Too old."])"), "Too old.", false },
        { "a reason without advice or words", refused("cli_version_too_old", R"([""])"), std::nullopt, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto mapped = f.map(c.line);
        ASSERT_TRUE(mapped && std::holds_alternative<TurnCompleted>(mapped->payload)) << tag(mapped);
        auto const& done = std::get<TurnCompleted>(mapped->payload);
        EXPECT_EQ(done.status, TurnStatus::Error);
        EXPECT_EQ(done.finalText, c.text);
        EXPECT_EQ(done.authFailed, c.auth_failed);
    }
}

// Plays whole streams through the two calls the reader makes and compares everything kept, in
// order. A block that is lost, doubled, out of place or given the wrong index changes the list.
TEST(ClaudeMapper, AStreamedBlockIsKeptOnceWhetherOrNotItsLineComes)
{
    struct Case {
        char const* name;
        std::vector<std::string> lines;
        std::vector<std::string> events; // all but the deltas, as the reader hands them on
    };
    // Take the text without its line before a call: block 0 streams and stops, then the start of
    // block 1 takes its place, so the text is kept as m1/0 before the call appears. If its line
    // still comes later, it adds nothing. The case with no result at the end shows that the next
    // block's start is enough to do this. In the interrupted cases "Half" never gets a stop frame,
    // yet it is kept as m1/1 ahead of turn_completed.
    Case const cases[] = {
        { "each line before its block's stop",
            { message_start("m1"), text_start(0), text_delta(0, "I will "), text_delta(0, "write."), text_line("m1", "I will write."), block_stop(0),
                tool_start(1, "c1"), tool_line("m1", "c1"), block_stop(1), text_start(2), text_delta(2, "Done."), text_line("m1", "Done."), block_stop(2), RESULT },
            { "text m1/0 I will write.", "call c1", "text m1/2 Done.", "turn_completed" } },
        { "a text without its line, then a call's line",
            { message_start("m1"), text_start(0), text_delta(0, "I will create the file now."), block_stop(0), tool_start(1, "c1"), tool_line("m1", "c1"), block_stop(1), RESULT },
            { "text m1/0 I will create the file now.", "call c1", "turn_completed" } },
        { "a text without its line, then a text's line",
            { message_start("m1"), text_start(0), text_delta(0, "First."), block_stop(0), text_start(1), text_delta(1, "Second."), text_line("m1", "Second."), block_stop(1), RESULT },
            { "text m1/0 First.", "text m1/1 Second.", "turn_completed" } },
        { "a thinking block without its line, then a text's line",
            { message_start("m1"), thinking_start(0), thinking_delta(0, "Hmm."), block_stop(0), text_start(1), text_delta(1, "Yes."), text_line("m1", "Yes."), block_stop(1), RESULT },
            { "reasoning m1/0 Hmm.", "text m1/1 Yes.", "turn_completed" } },
        { "a text without its line, then the next message",
            { message_start("m1"), text_start(0), text_delta(0, "First."), block_stop(0), message_start("m2"), text_start(0), text_delta(0, "Second."), text_line("m2", "Second."), block_stop(0), RESULT },
            { "text m1/0 First.", "text m2/0 Second.", "turn_completed" } },
        { "a text without its line when the next block begins",
            { message_start("m1"), text_start(0), text_delta(0, "First."), block_stop(0), tool_start(1, "c1") },
            { "text m1/0 First." } },
        { "a text's line after the next block's line",
            { message_start("m1"), text_start(0), text_delta(0, "First."), block_stop(0), tool_start(1, "c1"), tool_line("m1", "c1"), text_line("m1", "First."), block_stop(1), RESULT },
            { "text m1/0 First.", "call c1", "turn_completed" } },
        { "a text's line after the next block began",
            { message_start("m1"), text_start(0), text_delta(0, "First."), block_stop(0), text_start(1), text_delta(1, "Second."), text_line("m1", "First."), text_line("m1", "Second."), block_stop(1), RESULT },
            { "text m1/0 First.", "text m1/1 Second.", "turn_completed" } },
        { "a thinking line and a text cut by an interrupt",
            { message_start("m1"), thinking_start(0), thinking_delta(0, "Hmm."), thinking_line("m1", "Hmm."), block_stop(0), text_start(1), text_delta(1, "Half"), INTERRUPTED },
            { "reasoning m1/0 Hmm.", "text m1/1 Half", "turn_completed" } },
        { "a thinking block and a text cut by an interrupt",
            { message_start("m1"), thinking_start(0), thinking_delta(0, "Hmm."), block_stop(0), text_start(1), text_delta(1, "Half"), INTERRUPTED },
            { "reasoning m1/0 Hmm.", "text m1/1 Half", "turn_completed" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases reuse the ids m1 and c1, so counts left over from one would shift the indexes
        // of the next.
        Fixture f;
        std::vector<std::string> events;
        for (auto const& raw : c.lines) {
            auto line = MUST(p::parse_line(raw));
            // As the reader does: what the line ends is handed on before it.
            for (auto const& e : f.mapper.unfinished_answers(line))
                events.push_back(kept(e));
            // The line is moved into the mapper here, so unfinished_answers has to read it before
            // this point.
            auto mapped = f.mapper.map(std::move(line));
            ASSERT_TRUE(mapped.has_value()) << mapped.error().text();
            // Most frames give no event, and deltas are only passing pieces of a block that is
            // kept whole later, so both are left out of the list.
            if (*mapped && !std::holds_alternative<Delta>((*mapped)->payload))
                events.push_back(kept(**mapped));
        }
        EXPECT_EQ(events, c.events);
    }
}
