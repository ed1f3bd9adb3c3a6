// The records of the Codex app-server's notifications and thread items:
// which methods are read, what an absent or null member becomes, and what
// fails the whole notification.
#include "harness/codex/parser.h"
#include "json/nlohmann.h"

#include <gtest/gtest.h>

using namespace tolk;
using namespace tolk::harness::codex::parser;
using J = nlohmann::json;

namespace {

// `J::parse` throws on malformed text, so the params must be valid JSON; an error in the Result
// then comes from reading the notification.
Result<CodexEvent> parse(std::string_view method, std::string_view params)
{
    return parse_notification(method, json::Json(J::parse(params)));
}

// Which alternative a notification became, or "error".
std::size_t kind(std::string_view method, std::string_view params)
{
    auto e = parse(method, params);
    // 99 lies above the variant positions compared below, so a failure cannot pass for one of
    // them.
    return e ? e->index() : 99;
}

// Reads one item and returns it as the alternative T. A different alternative is reported with its
// JSON text, after which `std::get` throws and ends the test.
template<class T>
T item_as(std::string_view text)
{
    auto item = read_item(json::Json(J::parse(text)));
    EXPECT_TRUE(item) << (item ? "" : item.error().chain());
    EXPECT_TRUE(std::holds_alternative<T>(*item)) << text;
    return std::get<T>(*item);
}

} // namespace

TEST(CodexClassifier, MethodsAreComparedWholeAndExactly)
{
    // These are positions in the CodexEvent variant, written out by hand. Inserting or moving an
    // alternative there shifts them, and the numbers here must follow.
    constexpr auto TURN_STARTED = 0, DELTA = 4, USAGE = 5, ERROR = 6, IGNORED = 8, UNKNOWN = 9, NOTICE = 10, RESOLVED = 11,
                   COMPACTED = 12, FAILED = 99;
    struct Case {
        char const* name;
        std::string_view method;
        std::string_view params;
        std::size_t kind;
    };
    // An ignored method is settled by its name, so even a string as params is accepted, while a
    // method with a record fails on null or a string. Absent and null can differ too: `willRetry`
    // may be left out but not be null. A `requestId` of 0 counts as present, and
    // "thread/compacted" is taken even with null params.
    Case const cases[] = {
        { "turn started", "turn/started", R"({"threadId":"t","turn":{"id":"u"}})", TURN_STARTED },
        { "agent delta", "item/agentMessage/delta", R"({"threadId":"t","itemId":"i","delta":"x"})", DELTA },
        { "summary delta", "item/reasoning/summaryTextDelta", R"({"itemId":"i","delta":""})", DELTA },
        { "delta without delta", "item/agentMessage/delta", R"({"threadId":"t","itemId":"i"})", FAILED },
        { "ignored whatever its params", "item/commandExecution/outputDelta", R"("not an object")", IGNORED },
        { "thread started is ignored", "thread/started", "{}", IGNORED },
        { "token usage", "thread/tokenUsage/updated", R"({"tokenUsage":{}})", USAGE },
        { "usage without tokenUsage", "thread/tokenUsage/updated", "{}", FAILED },
        { "error with a message only", "error", R"({"error":{"message":"m"}})", ERROR },
        { "null willRetry", "error", R"({"error":{"message":"m"},"willRetry":null})", FAILED },
        { "capital letters", "Turn/Started", "{}", UNKNOWN },
        { "trailing blank", "turn/started ", "{}", UNKNOWN },
        { "a prefix", "turn/start", "{}", UNKNOWN },
        { "null params of a record", "turn/plan/updated", "null", FAILED },
        { "a string as params", "turn/plan/updated", R"("x")", FAILED },
        { "warning", "warning", R"({"message":"m"})", NOTICE },
        { "config warning", "configWarning", R"({"summary":"s"})", NOTICE },
        { "rerouted", "model/rerouted", R"({"fromModel":"a","toModel":"b","reason":"r","threadId":"t","turnId":"u"})", NOTICE },
        { "idle thread", "thread/status/changed", R"({"threadId":"t","status":{"type":"idle"}})", IGNORED },
        { "resolved by integer", "serverRequest/resolved", R"({"threadId":"t","requestId":0})", RESOLVED },
        { "resolved by string", "serverRequest/resolved", R"({"threadId":"t","requestId":"r"})", RESOLVED },
        { "resolved without id", "serverRequest/resolved", R"({"threadId":"t"})", FAILED },
        // 2026-12: recorded as an unknown method on every compaction.
        { "compacted", "thread/compacted", R"({"threadId":"t","turnId":"u"})", COMPACTED },
        { "compacted, odd params", "thread/compacted", "null", COMPACTED },
        { "a voice session's event", "thread/realtime/started", "{}", IGNORED },
    };
    for (auto const& c : cases) {
        // Names the row in a failure message, since the expectation itself prints only two
        // numbers.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kind(c.method, c.params), c.kind);
    }
}

TEST(CodexClassifier, TurnStatusAndErrors)
{
    auto e = parse("turn/completed", R"({"threadId":"t","turn":{"id":"u"}})");
    ASSERT_TRUE(e);
    auto turn = std::get<event::TurnCompleted>(*e).note.turn;
    // The status defaults to InProgress when it is absent, even in a notification called
    // "turn/completed"; readers of the event cannot take the method name as the outcome.
    EXPECT_EQ(turn.status, TurnStatus::InProgress);
    EXPECT_FALSE(turn.error);
    EXPECT_FALSE(turn.durationMs);

    struct Case {
        char const* name;
        std::string_view turn;
        std::optional<TurnStatus> status; // none: the notification fails
    };
    // A word that is not known, the empty one included, gives Unknown and keeps the notification,
    // but a null status fails it. The status may also come as an object with one key:
    // `{"completed":null}` reads like the plain word, while a value other than null under the key
    // fails. A null error is the same as none, but an error object must have a message.
    Case const cases[] = {
        { "cancelled", R"({"id":"u","status":"cancelled"})", TurnStatus::Unknown },
        { "empty word", R"({"id":"u","status":""})", TurnStatus::Unknown },
        { "interrupted", R"({"id":"u","status":"interrupted"})", TurnStatus::Interrupted },
        { "null status", R"({"id":"u","status":null})", std::nullopt },
        { "one-key object", R"({"id":"u","status":{"completed":null}})", TurnStatus::Completed },
        { "object with a value", R"({"id":"u","status":{"completed":1}})", std::nullopt },
        { "null error is none", R"({"id":"u","status":"failed","error":null})", TurnStatus::Failed },
        { "error without message", R"({"id":"u","error":{}})", std::nullopt },
        { "negative duration", R"({"id":"u","durationMs":-1})", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The turn is pasted in as a value and the last brace closes the outer object, so each row
        // of the table holds only the turn itself.
        auto parsed = parse("turn/completed", std::string(R"({"threadId":"t","turn":)") + std::string(c.turn) + "}");
        // Compares success with what the row expects, so a row without a status passes only if
        // reading fails. The error chain is printed when a row that should read does not.
        ASSERT_EQ(bool(parsed), c.status.has_value()) << (parsed ? "" : parsed.error().chain());
        if (parsed) {
            EXPECT_EQ(std::get<event::TurnCompleted>(*parsed).note.turn.status, *c.status);
        }
    }

    // The error info is kept as the JSON it was, with no fixed set of members. The comparison does
    // not depend on the order of the keys, because nlohmann's default object sorts them.
    auto info = parse("error", R"({"error":{"message":"m","codexErrorInfo":{"b":1,"a":2}}})");
    ASSERT_TRUE(info);
    EXPECT_EQ(std::get<event::Error>(*info).note.error.codexErrorInfo->get(), J({ { "a", 2 }, { "b", 1 } }));
}

TEST(CodexClassifier, UsageCountsAndPlans)
{
    // A null `threadId` reads as none. An empty `total` is still a total, with its counts at 0,
    // while the absent `last` stays empty; a reader has to tell "zero tokens" from "not reported".
    auto usage = parse("thread/tokenUsage/updated", R"({"threadId":null,"tokenUsage":{"total":{}}})");
    ASSERT_TRUE(usage);
    auto const& u = std::get<event::TokenUsageUpdated>(*usage).note;
    EXPECT_FALSE(u.threadId);
    ASSERT_TRUE(u.tokenUsage.total);
    EXPECT_EQ(u.tokenUsage.total->inputTokens, 0u);
    EXPECT_FALSE(u.tokenUsage.last);
    // A count may be missing, which gives 0, but one that is present must be a whole number of at
    // least 0. A single bad count fails the whole notification.
    for (auto bad : { "null", "-1", "2.5" }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse("thread/tokenUsage/updated", std::string(R"({"tokenUsage":{"total":{"inputTokens":)") + bad + "}}}"));
    }

    // `or_empty` lets callers treat an absent plan and a null plan alike, as a plan without steps.
    // A plan that is an object is neither and fails.
    auto empty = parse("turn/plan/updated", "{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(or_empty(std::get<event::PlanUpdated>(*empty).note.plan).empty());
    auto null_plan = parse("turn/plan/updated", R"({"plan":null})");
    ASSERT_TRUE(null_plan);
    EXPECT_TRUE(or_empty(std::get<event::PlanUpdated>(*null_plan).note.plan).empty());
    EXPECT_FALSE(parse("turn/plan/updated", R"({"plan":{}})"));
    // One null step fails the whole plan, although the next case shows that a missing step is read
    // as an empty string.
    EXPECT_FALSE(parse("turn/plan/updated", R"({"plan":[{"step":null}]})"));
    auto steps = parse("turn/plan/updated", R"({"plan":[{},{"step":"b","status":"whatever words"}]})");
    ASSERT_TRUE(steps);
    auto const& plan = *std::get<event::PlanUpdated>(*steps).note.plan;
    EXPECT_EQ(plan[0].step, "");
    // The status of a step stays free text, unlike a turn's status, which is turned into an enum
    // with an Unknown value.
    EXPECT_EQ(plan[1].status, "whatever words");
}

TEST(CodexThreadItems, DefaultsNullsAndTheCatchAll)
{
    EXPECT_EQ(item_as<item::AgentMessage>(R"({"type":"agentMessage","id":"a"})").text, "");
    // `summary` is null and `content` is absent; both read as empty through `or_empty`.
    auto r = item_as<item::Reasoning>(R"({"type":"reasoning","id":"r","summary":null})");
    EXPECT_TRUE(or_empty(r.summary).empty());
    EXPECT_TRUE(or_empty(r.content).empty());
    // An exit code is signed, so -1 is kept, whereas a duration of -1 fails the item in the table
    // below. A missing status means InProgress here as well.
    auto c = item_as<item::CommandExecution>(R"({"type":"commandExecution","id":"c","exitCode":-1})");
    EXPECT_EQ(c.command, "");
    EXPECT_EQ(c.status, ItemStatus::InProgress);
    EXPECT_EQ(c.exitCode, -1);
    // "rejected" is not a known word and gives Unknown, which code that handles refusals must not
    // confuse with Declined.
    EXPECT_EQ(item_as<item::FileChange>(R"({"type":"fileChange","id":"f","status":"rejected"})").status, ItemStatus::Unknown);
    EXPECT_EQ(item_as<item::FileChange>(R"({"type":"fileChange","id":"f","status":"declined"})").status, ItemStatus::Declined);
    // A null result means there is none yet, while an empty object is a result and is kept as one.
    EXPECT_FALSE(item_as<item::McpToolCall>(R"({"type":"mcpToolCall","id":"m","result":null})").result);
    EXPECT_EQ(item_as<item::McpToolCall>(R"({"type":"mcpToolCall","id":"m","result":{}})").result->get(), J::object());
    EXPECT_FALSE(item_as<item::WebSearch>(R"({"type":"webSearch","id":"w","query":null})").query.has_value());
    EXPECT_FALSE(item_as<item::Extension>(R"({"type":"extension","id":"e","query":null})").query.has_value());
    // Types are matched with their exact capitals, so "AgentMessage" is not an agent message.
    // `Other` asks nothing of the remaining members: the numeric id in the first text and the
    // missing ids in the others do no harm.
    for (auto other : { R"({"type":"AgentMessage","id":7})", R"({"type":"","x":1})", R"({"type":"somethingNew"})" })
        item_as<item::Other>(other);

    struct Case {
        char const* name;
        std::string_view item;
    };
    // The catch-all needs a type that is a string, so an item with no type, a null or a number
    // fails. Once the type is known its members are checked strictly, down to the entries of a
    // list: one change without a path fails the whole file change.
    Case const failing[] = {
        { "no type", R"({"id":"a"})" },
        { "a number as type", R"({"type":7,"id":"a"})" },
        { "null type", R"({"type":null,"id":"a"})" },
        { "null text", R"({"type":"agentMessage","id":"a","text":null})" },
        { "a number in a summary", R"({"type":"reasoning","id":"r","summary":[1]})" },
        { "negative duration", R"({"type":"commandExecution","id":"c","durationMs":-1})" },
        { "fractional exit code", R"({"type":"commandExecution","id":"c","exitCode":1.5})" },
        { "null status", R"({"type":"fileChange","id":"f","status":null})" },
        { "image without path", R"({"type":"imageView","id":"i"})" },
        { "change without path", R"({"type":"fileChange","id":"f","changes":[{"kind":"add"}]})" },
    };
    for (auto const& c : failing) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(read_item(json::Json(J::parse(c.item))));
    }
}

TEST(CodexApprovals, RequestRecord)
{
    // Null reads as absent for the list of decisions and for `cwd`. The `itemId` is required, and
    // a member of the wrong type, such as a number as the command, fails the request.
    auto ok = read_approval(json::Json(J::parse(R"({"itemId":"i","threadId":"t","availableDecisions":null,"cwd":null})")));
    ASSERT_TRUE(ok);
    EXPECT_TRUE(or_empty(ok->availableDecisions).empty());
    EXPECT_FALSE(ok->cwd);
    EXPECT_FALSE(read_approval(json::Json(J::parse(R"({"command":"ls"})"))));
    EXPECT_FALSE(read_approval(json::Json(J::parse(R"({"itemId":"i","command":3})"))));
    EXPECT_FALSE(read_approval(json::Json(J::parse(R"({"itemId":"i","availableDecisions":{}})"))));
}
