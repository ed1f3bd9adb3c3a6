// Classified Codex notifications into common events: the payloads, the
// turn and subagent each event carries, and what yields nothing.
#include "harness/codex/mapper.h"
#include "json/nlohmann.h"

#include <gtest/gtest.h>

using namespace tolk;
using namespace tolk::harness::codex;
using J = nlohmann::json;

namespace {

// Runs Codex notifications through the parser and one Mapper, then compares the resulting events
// as JSON. The Mapper lives as long as its Feed, so open blocks, the current turn, token usage,
// sub-agents and quiet calls carry over from one call to the next, and the order of the calls
// inside a test matters. The tests build params with item_params and turn, send them through feed
// or payloads, and use types where only the sequence of events counts.
struct Feed {
    mapper::Mapper m { "s1", std::make_shared<std::atomic<std::uint64_t>>(0) };

    // Each event as {"turnId", "subagent", "payload"}.
    std::vector<J> feed(std::string_view method, J params)
    {
        // The error chain is read only when classification failed, since a successful result holds
        // no error.
        auto classified = parser::parse_notification(method, json::Json(std::move(params)));
        EXPECT_TRUE(classified) << (classified ? "" : classified.error().chain());
        std::vector<J> out;
        for (auto const& e : m.map(std::move(*classified))) {
            // Each event is encoded and parsed back, so the expectations hold for the JSON that
            // encode_event writes and not for the C++ fields.
            auto j = J::parse(encode_event(e));
            out.push_back({ { "turnId", j["turnId"] }, { "subagent", j["subagent"] }, { "payload", j["payload"] } });
        }
        return out;
    }
    std::vector<J> payloads(std::string_view method, J params)
    {
        std::vector<J> out;
        for (auto& e : feed(method, std::move(params)))
            out.push_back(e["payload"]);
        return out;
    }
};

// Puts the item on thread "main", the parent thread in these tests. Events of a sub-agent need
// params with another threadId, written out by hand.
J item_params(J fields) { return { { "threadId", "main" }, { "item", std::move(fields) } }; }
// The fields in more are merged over the id, so they can add a status or an error, and an "id"
// among them would replace the first one.
J turn(std::string id, J more = J::object())
{
    J t = { { "id", id } };
    t.update(more);
    return { { "threadId", "main" }, { "turn", t } };
}
// A delta is listed by its kind, such as "text_delta", because the bare type would not tell one
// kind of delta from another.
J types(std::vector<J> const& ps)
{
    J out = J::array();
    for (auto const& p : ps)
        out.push_back(p["type"] == "delta" ? p["delta"] : p["type"]);
    return out;
}

} // namespace

TEST(CodexMapper, TextBlocksOpenStreamAndClose)
{
    Feed r;
    // No item "m" has started yet, so there is no block this text could belong to and it is
    // dropped.
    EXPECT_TRUE(r.payloads("item/agentMessage/delta", { { "itemId", "m" }, { "delta", "early" } }).empty());
    EXPECT_EQ(types(r.payloads("item/started", item_params({ { "type", "agentMessage" }, { "id", "m" } }))), J({ "block_start" }));
    auto d = r.payloads("item/agentMessage/delta", { { "itemId", "m" }, { "delta", "hi" } });
    ASSERT_EQ(d.size(), 1u);
    // The block is addressed by the id of the item plus an index, which is 0 for this single text
    // block.
    EXPECT_EQ(d[0], J({ { "type", "delta" }, { "delta", "text_delta" }, { "block", { { "messageId", "m" }, { "index", 0 } } }, { "text", "hi" } }));
    auto done = r.payloads("item/completed", item_params({ { "type", "agentMessage" }, { "id", "m" }, { "text", "final" } }));
    // The block must close before the whole text is told. That text comes from the completed item
    // ("final"), not from the streamed pieces ("hi").
    EXPECT_EQ(types(done), J({ "block_stop", "assistant_text" }));
    EXPECT_EQ(done[1]["text"], "final");
    // Completed without a start: no block to close.
    EXPECT_EQ(types(r.payloads("item/completed", item_params({ { "type", "agentMessage" }, { "id", "n" } }))), J({ "assistant_text" }));

    // An empty summary falls back to the content, whose parts are joined by a blank line: "a" and
    // "b" give "a\n\nb".
    auto summary_empty = r.payloads("item/completed",
        item_params({ { "type", "reasoning" }, { "id", "r" }, { "summary", J::array() }, { "content", { "a", "b" } } }));
    EXPECT_EQ(summary_empty[0]["text"], "a\n\nb");
    EXPECT_EQ(summary_empty[0]["encrypted"], false);
    // With neither summary nor content there is nothing readable, which is told as an empty text
    // with encrypted set.
    auto nothing = r.payloads("item/completed", item_params({ { "type", "reasoning" }, { "id", "r2" } }));
    EXPECT_EQ(nothing[0]["text"], "");
    EXPECT_EQ(nothing[0]["encrypted"], true);
}

TEST(CodexMapper, TurnsCarryTheirIdUsageAndErrors)
{
    Feed r;
    // A turn start gives two events, and the second already carries the new turn id, so the id is
    // stored before the events are made.
    auto started = r.feed("turn/started", turn("t1"));
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0]["payload"]["type"], "turn_started");
    EXPECT_EQ(started[1]["payload"]["type"], "model_request_started");
    EXPECT_EQ(started[1]["turnId"], "t1");
    auto usage = r.payloads("thread/tokenUsage/updated",
        { { "tokenUsage", { { "last", { { "totalTokens", 30 }, { "inputTokens", 20 }, { "outputTokens", 10 } } }, { "modelContextWindow", 1000 } } } });
    EXPECT_EQ(usage[0]["contextWindow"], J({ { "usedTokens", 30 }, { "maxTokens", 1000 } }));
    // A zero window changes nothing kept.
    r.payloads("thread/tokenUsage/updated", { { "tokenUsage", { { "last", { { "totalTokens", 5 } } }, { "modelContextWindow", 0 } } } });
    // The usage told here is the one kept from the first update, 30 of 1000. The update with a
    // zero window left the used tokens alone too, or this would read 5.
    auto done = r.feed("turn/completed", turn("t1", { { "status", "completed" }, { "durationMs", 12 } }));
    EXPECT_EQ(done[0]["turnId"], "t1");
    EXPECT_EQ(done[0]["payload"]["usage"]["contextWindow"], J({ { "usedTokens", 30 }, { "maxTokens", 1000 } }));
    EXPECT_EQ(done[0]["payload"]["durationMs"], 12);
    // The first completion cleared the turn id and the usage. The same id "t1" is in these params,
    // yet turnId is null, so it is taken from the kept state and not from the notification.
    auto again = r.feed("turn/completed", turn("t1"));
    EXPECT_TRUE(again[0]["turnId"].is_null());
    EXPECT_TRUE(again[0]["payload"]["usage"].is_null());

    struct Case {
        char const* name;
        J turn;
        // Expected status, stopReason, finalText and authFailed of the completion. A nullptr in a
        // row stands for JSON null, so the field must be present and null.
        J status, stop, text, auth;
    };
    // authFailed can come from the error kind alone ("Unauthorized" with message "m") or from the
    // words "codex login" in the message, in either letter case and whatever the kind. An object
    // as codexErrorInfo gives its first key: nlohmann::json sorts keys, so { "b", "a" } yields
    // "a", and an empty object yields "unknown". An interrupted turn counts as a success with its
    // own stop reason.
    Case const cases[] = {
        { "unauthorized kind", { { "status", "failed" }, { "error", { { "message", "m" }, { "codexErrorInfo", "Unauthorized" } } } },
            "error", "Unauthorized", "m", true },
        { "first key of an object", { { "status", "failed" }, { "error", { { "message", "m" }, { "codexErrorInfo", { { "b", 1 }, { "a", 1 } } } } } },
            "error", "a", "m", false },
        { "empty object", { { "status", "failed" }, { "error", { { "message", "m" }, { "codexErrorInfo", J::object() } } } },
            "error", "unknown", "m", false },
        { "sign-in words", { { "status", "failed" }, { "error", { { "message", "Please run Codex Login" } } } }, "error", nullptr,
            "Please run Codex Login", true },
        { "sign-in words with another kind", { { "status", "failed" }, { "error", { { "message", "Please run codex login" }, { "codexErrorInfo", "Other" } } } },
            "error", "Other", "Please run codex login", true },
        { "failed without error", { { "status", "failed" } }, "error", nullptr, nullptr, false },
        { "interrupted", { { "status", "interrupted" } }, "success", "interrupted", nullptr, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = r.payloads("turn/completed", turn("t", c.turn))[0];
        EXPECT_EQ(p["status"], c.status);
        EXPECT_EQ(p["stopReason"], c.stop);
        EXPECT_EQ(p["finalText"], c.text);
        EXPECT_EQ(p["authFailed"], c.auth);
    }

    // willRetry turns the error into a retry event. The notification has no counts or HTTP status,
    // so attempt and maxRetries are 0 and status is null.
    auto retry = r.payloads("error", { { "error", { { "message", "m" }, { "codexErrorInfo", "Overloaded" } } }, { "willRetry", true } });
    EXPECT_EQ(retry[0], J({ { "type", "api_retry" }, { "attempt", 0 }, { "maxRetries", 0 }, { "status", nullptr }, { "reason", "Overloaded" } }));
    // Without willRetry the same notification is a plain error, and it is not fatal: the end of a
    // turn is told by turn/completed.
    auto error = r.payloads("error", { { "error", { { "message", "boom" } } } });
    EXPECT_EQ(error[0], J({ { "type", "error" }, { "source", "harness" }, { "message", "boom" }, { "fatal", false } }));
}

TEST(CodexMapper, ToolItems)
{
    Feed r;
    // A shell command that reads a file below a "skills" directory is shown as a use of that
    // skill. The dotted directory ".system" is passed over, so the name is "pdf-tools".
    auto skill = r.payloads("item/started",
        item_params({ { "type", "commandExecution" }, { "id", "c" }, { "command", "cat /home/u/skills/.system/pdf-tools/SKILL.md" } }));
    EXPECT_EQ(skill[0]["name"], "Skill");
    EXPECT_EQ(skill[0]["input"]["skill"], "pdf-tools");
    EXPECT_TRUE(skill[0]["title"].is_null());
    // Neither path names a skill: nothing follows "skills/" in the first, and only dotted names
    // follow it in the second. Both stay ordinary shell calls.
    for (auto plain : { "ls /x/skills/", "cat /x/skills/.hidden/.more" }) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(r.payloads("item/started", item_params({ { "type", "commandExecution" }, { "id", "c" }, { "command", plain } }))[0]["name"], "shell");
    }
    // The last "skills" directory in the path decides: the first would give "x".
    EXPECT_EQ(mapper::skill_of("a/skills/x/skills/y/z"), "y");

    struct Files {
        char const* name;
        J changes;
        J tool, title, input;
    };
    // The kind of change may be a plain string, an object keyed by the kind, or a tagged object,
    // and letter case does not matter. A single add or delete gets its own tool name, and the rest
    // is "apply_patch". The title is the last part of the path, split at either slash. "a/b/" has
    // nothing after its last separator, so the whole path is kept, and with no files the tool name
    // serves as title.
    Files const files[] = {
        { "delete by object kind", J::array({ { { "path", "a/b.txt" }, { "kind", { { "delete", J::object() } } } } }), "delete_file", "b.txt",
            { { "file_path", "a/b.txt" } } },
        { "Add lower-cased", J::array({ { { "path", "n.txt" }, { "kind", "Add" } } }), "create_file", "n.txt", { { "file_path", "n.txt" } } },
        { "two files", J::array({ { { "path", "a" } }, { { "path", "b" } } }), "apply_patch", "2 files", { { "paths", { "a", "b" } } } },
        { "none", J::array(), "apply_patch", "apply_patch", { { "paths", J::array() } } },
        { "trailing separator", J::array({ { { "path", "a/b/" } } }), "apply_patch", "a/b/", { { "file_path", "a/b/" } } },
        { "backslashes", J::array({ { { "path", "c:\\x\\y.rs" } } }), "apply_patch", "y.rs", { { "file_path", "c:\\x\\y.rs" } } },
        // The tagged form Codex 0.177.3 sends: its first key would be "type".
        { "tagged add", J::array({ { { "path", "n.txt" }, { "kind", { { "type", "add" } } } } }), "create_file", "n.txt",
            { { "file_path", "n.txt" } } },
        { "tagged delete", J::array({ { { "path", "d.txt" }, { "kind", { { "type", "delete" } } } } }), "delete_file", "d.txt",
            { { "file_path", "d.txt" } } },
        { "tagged rename", J::array({ { { "path", "old.txt" }, { "kind", { { "type", "update" }, { "move_path", "new.txt" } } } } }),
            "apply_patch", "old.txt", { { "file_path", "old.txt" }, { "move_path", "new.txt" } } },
    };
    for (auto const& f : files) {
        SCOPED_TRACE(f.name);
        auto p = r.payloads("item/started", item_params({ { "type", "fileChange" }, { "id", "f" }, { "changes", f.changes } }));
        // The call must come first, followed by the edits that belong to it. Every row reuses the
        // id "f", so a repeated start still gives both events.
        ASSERT_EQ(types(p), J({ "tool_call_started", "file_edits" }));
        EXPECT_EQ(p[0]["name"], f.tool);
        EXPECT_EQ(p[0]["title"], f.title);
        EXPECT_EQ(p[0]["input"], f.input);
    }

    // One item with several changes keeps their order in a single file_edits event. A change
    // without a diff has a null unifiedDiff, whereas movePath is left out unless there is a
    // target: "c" moves to "d", while the null move_path of "e" adds no key.
    auto edits = r.payloads("item/started", item_params({ { "type", "fileChange" }, { "id", "f" }, { "changes", J::array({
        { { "path", "a" }, { "kind", { { "type", "add" } } }, { "diff", "+x\n" } },
        { { "path", "b" }, { "kind", { { "type", "delete" } } } },
        { { "path", "c" }, { "kind", { { "type", "update" }, { "move_path", "d" } } } },
        { { "path", "e" }, { "kind", { { "type", "update" }, { "move_path", nullptr } } } },
        { { "path", "f" }, { "kind", { { "delete", J::object() } } } } }) } }));
    EXPECT_EQ(edits[1]["edits"], J::parse(R"([{"path":"a","change":"add","unifiedDiff":"+x\n"},{"path":"b","change":"delete","unifiedDiff":null},
        {"path":"c","change":"update","unifiedDiff":null,"movePath":"d"},{"path":"e","change":"update","unifiedDiff":null},
        {"path":"f","change":"delete","unifiedDiff":null}])"));

    auto image = r.payloads("item/completed", item_params({ { "type", "imageView" }, { "id", "i" }, { "path", "file:///tmp/shot.png" } }));
    EXPECT_EQ(image[0]["result"]["images"][0]["path"], "/tmp/shot.png");
    EXPECT_EQ(types(image), J({ "tool_call_completed", "model_request_started" }));

    // Only parts with text are joined, by one line break each. The image part between them adds no
    // empty line, so the result is "a\nb".
    auto mcp = r.payloads("item/completed", item_params({ { "type", "mcpToolCall" }, { "id", "m" }, { "status", "completed" },
        { "result", { { "content", { { { "text", "a" } }, { { "type", "image" } }, { { "text", "b" } } } } } } }));
    EXPECT_EQ(mcp[0]["result"]["text"], "a\nb");
    EXPECT_EQ(mcp[0]["result"]["isError"], false);
    // An error object makes the result an error even though the status says "completed", and its
    // JSON becomes the text.
    auto mcp_err = r.payloads("item/completed", item_params({ { "type", "mcpToolCall" }, { "id", "m" }, { "status", "completed" }, { "error", { { "x", 1 } } } }));
    EXPECT_EQ(mcp_err[0]["result"]["text"], R"({"x":1})");
    EXPECT_EQ(mcp_err[0]["result"]["isError"], true);

    // An empty query gives a null title, not an empty one.
    auto search = r.payloads("item/started", item_params({ { "type", "webSearch" }, { "id", "w" }, { "query", "" } }));
    EXPECT_TRUE(search[0]["title"].is_null());
    // The completed item brings the query "q" that the start lacked, and the call is told as
    // started again before its result. Code that reads these events must accept a second start of
    // one call.
    auto found = r.payloads("item/completed", item_params({ { "type", "webSearch" }, { "id", "w" }, { "query", "q" },
        { "results", { { { "url", "https://u" } }, { { "title", "T" } } } } }));
    EXPECT_EQ(types(found), J({ "tool_call_started", "tool_call_completed", "model_request_started" }));
    // A result without a title is headed "untitled", one without a url has no second line, and a
    // blank line parts the results.
    EXPECT_EQ(found[1]["result"]["text"], "untitled\nhttps://u\n\nT");

    // A plan update has no item id, so its call id is built from the turn id and a counter. The
    // blank explanation is passed on as it is but does not serve as the title, which is the number
    // of steps.
    auto plan1 = r.payloads("turn/plan/updated", { { "turnId", "t1" }, { "explanation", "  " }, { "plan", { { { "step", "a" } }, { { "step", "b" } }, { { "step", "c" } } } } });
    EXPECT_EQ(plan1[0]["callId"], "plan:t1:1");
    EXPECT_EQ(plan1[0]["title"], "3 steps");
    EXPECT_EQ(plan1[0]["input"]["explanation"], "  ");
    // Without a turnId the word "turn" takes its place. The counter goes on to 2 although the turn
    // differs, so it belongs to the Mapper and not to a turn.
    EXPECT_EQ(r.payloads("turn/plan/updated", J::object())[0]["callId"], "plan:turn:2");
}

TEST(CodexMapper, SubagentsAndQuietCalls)
{
    Feed r;
    // The label is the last part of the agent path without the trailing slash. Dashes and
    // underscores become blanks and the first letter a capital: "code-review_pass" gives "Code
    // review pass".
    auto spawn = r.payloads("item/started", item_params({ { "type", "subAgentActivity" }, { "id", "sa" }, { "kind", "started" },
        { "agentThreadId", "child" }, { "agentPath", "/agents/code-review_pass/" } }));
    EXPECT_EQ(spawn[0]["title"], "Code review pass");
    // This start also ties thread "child" to the call "sa". Later events on that thread carry the
    // id of the spawn call, not the thread id.
    auto inside = r.feed("item/started", { { "threadId", "child" }, { "item", { { "type", "agentMessage" }, { "id", "x" } } } });
    EXPECT_EQ(inside[0]["subagent"], J({ { "id", "sa" }, { "label", "Code review pass" } }));
    // A turn of the child gives no event, so it cannot be taken for a new turn of the
    // conversation.
    EXPECT_TRUE(r.feed("turn/started", { { "threadId", "child" }, { "turn", { { "id", "ct" } } } }).empty());
    // An error without a threadId belongs to no sub-agent, even while one is running.
    EXPECT_TRUE(r.feed("error", { { "error", { { "message", "m" } } } })[0]["subagent"].is_null());
    // The end arrives as an item with its own id "sb". The spawn call is found through
    // agentThreadId, so both events name "sa", and the failure marks the result as an error.
    auto end = r.feed("item/started", item_params({ { "type", "subAgentActivity" }, { "id", "sb" }, { "kind", "failed" }, { "agentThreadId", "child" } }));
    ASSERT_EQ(end.size(), 2u);
    EXPECT_EQ(end[0]["payload"]["type"], "subagent_completed");
    EXPECT_EQ(end[0]["subagent"]["id"], "sa");
    EXPECT_EQ(end[1]["payload"]["callId"], "sa");
    EXPECT_EQ(end[1]["payload"]["result"]["isError"], true);
    // An end for a thread that was never started has no call to close and gives nothing.
    EXPECT_TRUE(r.feed("item/started", item_params({ { "type", "subAgentActivity" }, { "id", "s" }, { "kind", "completed" }, { "agentThreadId", "never" } })).empty());
    // "interrupted" is Codex's word for a stopped sub-agent: its spawn call ends.
    r.payloads("item/started", item_params({ { "type", "subAgentActivity" }, { "id", "si" }, { "kind", "started" }, { "agentThreadId", "stopped" } }));
    // "interacted" is neither a start nor an end. It must leave the sub-agent registered, or the
    // interruption below would find no call to close.
    EXPECT_TRUE(r.payloads("item/started", item_params({ { "type", "subAgentActivity" }, { "id", "sx" }, { "kind", "interacted" }, { "agentThreadId", "stopped" } })).empty());
    auto stopped = r.payloads("item/started", item_params({ { "type", "subAgentActivity" }, { "id", "sj" }, { "kind", "interrupted" }, { "agentThreadId", "stopped" } }));
    ASSERT_EQ(types(stopped), J({ "subagent_completed", "tool_call_completed" }));
    EXPECT_EQ(stopped[0]["status"], "interrupted");
    EXPECT_EQ(stopped[1]["callId"], "si");
    EXPECT_EQ(stopped[1]["result"]["isError"], true);
    // Without an agentPath there is nothing to make a label from, so the title is "Agent".
    EXPECT_EQ(r.payloads("item/started", item_params({ { "type", "subAgentActivity" }, { "id", "s" }, { "kind", "started" }, { "agentThreadId", "t2" } }))[0]["title"], "Agent");

    // A "wait" call is not shown, and its id is remembered so that its completion shows no result
    // either. Only the model request that follows is told.
    EXPECT_TRUE(r.payloads("item/started", item_params({ { "type", "collabAgentToolCall" }, { "id", "q" }, { "tool", "wait" } })).empty());
    EXPECT_EQ(types(r.payloads("item/completed", item_params({ { "type", "collabAgentToolCall" }, { "id", "q" } }))), J({ "model_request_started" }));
    // The first completion used up the remembered id, so a second one for "q" is treated as an
    // ordinary call and gives a result.
    EXPECT_EQ(types(r.payloads("item/completed", item_params({ { "type", "collabAgentToolCall" }, { "id", "q" } }))),
        J({ "tool_call_completed", "model_request_started" }));
}

// What Codex tells the user beside the items is shown in the conversation:
// non-fatal harness errors; what it says of the user's own configuration at
// the notice level (2026-12: drawn red, as a fault). Statuses that are no
// news give nothing.
TEST(CodexMapper, NoticesForTheUser)
{
    struct Case {
        char const* name;
        char const* method;
        J params;
        J message; // null: no event
        // True expects "level": "notice". When false the key must be absent, because the whole
        // payload is compared.
        bool notice = false;
    };
    // Optional parts are added only when given. The configuration warning shows path and start
    // line (":3") but no column, and puts the details on a second line; with a summary alone, both
    // are left out. An MCP failure ends in its error text or, when signing in is required, in a
    // hint in brackets. A deprecation is shown when it concerns a setting of the user, and dropped
    // when it concerns a call the client makes.
    Case const cases[] = {
        { "warning", "warning", { { "message", "This session was recorded with model X but is resuming with Y" } },
            "This session was recorded with model X but is resuming with Y" },
        { "config warning", "configWarning",
            { { "summary", "unknown key `modle`" }, { "path", "/h/.codex/config.toml" }, { "details", "did you mean `model`?" },
                { "range", { { "start", { { "line", 3 }, { "column", 1 } } }, { "end", { { "line", 3 }, { "column", 6 } } } } } },
            "Codex configuration: unknown key `modle` (/h/.codex/config.toml:3)\ndid you mean `model`?", true },
        { "config warning, summary only", "configWarning", { { "summary", "bad" } }, "Codex configuration: bad", true },
        { "rerouted", "model/rerouted",
            { { "threadId", "main" }, { "turnId", "t" }, { "fromModel", "gpt-6-sol" }, { "toModel", "gpt-5.5" }, { "reason", "highRiskCyberActivity" } },
            "Codex moved this turn from gpt-6-sol to gpt-5.5 (highRiskCyberActivity)" },
        { "mcp failed", "mcpServer/startupStatus/updated", { { "name", "docs" }, { "status", "failed" }, { "error", "spawn ENOENT" } },
            "MCP server docs failed to start: spawn ENOENT" },
        { "mcp needs sign-in", "mcpServer/startupStatus/updated",
            { { "name", "gh" }, { "status", "failed" }, { "failureReason", "reauthenticationRequired" } },
            "MCP server gh failed to start (it needs signing in again)" },
        { "mcp ready", "mcpServer/startupStatus/updated", { { "name", "docs" }, { "status", "ready" } }, nullptr },
        { "system error", "thread/status/changed", { { "threadId", "main" }, { "status", { { "type", "systemError" } } } },
            "Codex reported a system error on this thread" },
        { "active", "thread/status/changed", { { "threadId", "main" }, { "status", { { "type", "active" }, { "activeFlags", J::array() } } } }, nullptr },
        { "odd shape", "thread/status/changed", J("x"), nullptr },
        { "warning without text", "warning", J::object(), nullptr },
        { "a deprecated setting", "deprecationNotice",
            { { "summary", "`[features].transcript_v2` is deprecated and ignored." },
                { "details", "Use `[tui].fullscreen_transcript` in config.toml instead." } },
            "Codex configuration: `[features].transcript_v2` is deprecated and ignored.\nUse `[tui].fullscreen_transcript` in config.toml instead.",
            true },
        { "a deprecated call of the client's", "deprecationNotice",
            { { "summary", "Full-history hydration is deprecated for paginated threads; use `excludeTurns: true`." }, { "details", nullptr } },
            nullptr },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Mapper for each row, so that nothing kept from one notification can affect the
        // next.
        Feed r;
        auto p = r.payloads(c.method, c.params);
        if (c.message.is_null()) {
            EXPECT_TRUE(p.empty()) << J(p);
            continue;
        }
        ASSERT_EQ(p.size(), 1u);
        J expected = { { "type", "error" }, { "source", "harness" }, { "message", c.message }, { "fatal", false } };
        if (c.notice)
            expected["level"] = "notice";
        EXPECT_EQ(p[0], expected);
    }

    // The details Codex gives beside an error's message.
    Feed r;
    // The additional details follow the message on a line of their own, both in the final text of
    // a failed turn and in an error event.
    auto failed = r.payloads("turn/completed", turn("t", { { "status", "failed" },
        { "error", { { "message", "stream disconnected" }, { "additionalDetails", "upstream 502" } } } }));
    EXPECT_EQ(failed.back()["finalText"], "stream disconnected\nupstream 502");
    auto error = r.payloads("error", { { "error", { { "message", "m" }, { "additionalDetails", "d" } } } });
    EXPECT_EQ(error[0]["message"], "m\nd");
}

// 2026-12: "thread/compacted" was recorded as an unknown method and never
// shown. Codex may also tell the compaction as an item: one notice a pair,
// and no compaction left running once its end has come, whichever way it
// came first (a start after the end kept "Compacting context" up until the
// turn ended).
TEST(CodexMapper, ACompactionIsToldOnceWhicheverWayItComes)
{
    auto compacted = J { { "threadId", "main" }, { "turnId", "t" } };
    // Every compaction item has the same id "c", so the rows for two compactions cannot rely on
    // different ids to tell them apart.
    auto compaction = item_params({ { "type", "contextCompaction" }, { "id", "c" } });
    struct Case {
        char const* name;
        std::vector<std::pair<char const*, J>> notes;
        // The number of context_compacted events expected over all the notes of a row.
        std::size_t told;
    };
    // An item and a notification make one pair in either order, and the second of them is silent.
    // Once a pair is complete the next note counts anew: item, notification, notification, item is
    // 1 + 1 = 2. Two notifications in a row are no pair and also count as 2. In the last row the
    // first item's start and end belong to the notification before them, and the second item is
    // told.
    Case const cases[] = {
        { "the notification alone", { { "thread/compacted", compacted } }, 1 },
        { "the item alone", { { "item/completed", compaction } }, 1 },
        { "the item, then the notification", { { "item/completed", compaction }, { "thread/compacted", compacted } }, 1 },
        { "the notification, then the item", { { "thread/compacted", compacted }, { "item/completed", compaction } }, 1 },
        { "two compactions as pairs",
            { { "item/completed", compaction }, { "thread/compacted", compacted }, { "thread/compacted", compacted },
                { "item/completed", compaction } },
            2 },
        { "two compactions as notifications", { { "thread/compacted", compacted }, { "thread/compacted", compacted } }, 2 },
        { "the item's start and end", { { "item/started", compaction }, { "item/completed", compaction } }, 1 },
        { "the item's start, the notification, the item's end",
            { { "item/started", compaction }, { "thread/compacted", compacted }, { "item/completed", compaction } }, 1 },
        { "the notification, then the item's start and end",
            { { "thread/compacted", compacted }, { "item/started", compaction }, { "item/completed", compaction } }, 1 },
        { "the notification, the item, then a second compaction's item",
            { { "thread/compacted", compacted }, { "item/started", compaction }, { "item/completed", compaction },
                { "item/started", compaction }, { "item/completed", compaction } },
            2 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Feed r;
        // The compactions are sent inside a running turn that is never completed, so the end of a
        // turn cannot hide one left running.
        r.payloads("turn/started", turn("t"));
        std::size_t told = 0;
        bool running = false;
        for (auto const& [method, params] : c.notes)
            for (auto const& p : r.payloads(method, params)) {
                // The comparison adds 1 for a compaction told and 0 for any other event.
                told += p["type"] == "context_compacted";
                // The last of the two event types decides, and other events leave the flag alone.
                // In the row "the notification, then the item's start and end", a start event
                // would set it to true, and since the item's end is silent nothing would clear it.
                if (p["type"] == "context_compacted" || p["type"] == "context_compaction_started")
                    running = p["type"] == "context_compaction_started";
            }
        EXPECT_EQ(told, c.told);
        EXPECT_FALSE(running) << "a compaction is left running";
    }
}
