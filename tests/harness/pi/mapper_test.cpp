// pi's event lines, read and mapped: turn outcomes, usage and the context
// window, streamed blocks, tool calls and results, retries and extension
// errors, and the lines that yield nothing.
#include "harness/pi/mapper.h"
#include "json/nlohmann.h"

#include <gtest/gtest.h>

using namespace tolk;
using namespace tolk::harness::pi;
using J = nlohmann::json;

namespace {

// The encoder writes an absent optional as null; compare what is present.
J present(J j)
{
    // Objects are rebuilt without their null members, at every depth. Array elements are cleaned
    // but never removed, so positions hold: `{"a":null,"b":[null]}` becomes `{"b":[null]}`.
    if (j.is_object()) {
        J out = J::object();
        for (auto& [k, v] : j.items())
            if (!v.is_null())
                out[k] = present(v);
        return out;
    }
    if (j.is_array())
        for (auto& v : j)
            v = present(v);
    return j;
}

// Drives one Mapper through pi's event lines and keeps it between calls, so a test reads as the
// sequence of lines of one session. A new Feed is a new session with no message, usage or outcome.
struct Feed {
    // Shared with the mapper, so a test can set the window's size from outside. It must be
    // declared before `m`, because members are initialised in the order of their declaration and
    // `m` takes a copy of this pointer.
    std::shared_ptr<std::atomic<std::uint64_t>> window = std::make_shared<std::atomic<std::uint64_t>>(0);
    mapper::Mapper m { "s1", std::make_shared<std::atomic<std::uint64_t>>(0), window };

    // True stands for a pi that sends "agent_settled" when a turn is over; false for one that may
    // stop at "agent_end".
    Feed(bool settling = true) { m.settles = settling; }

    // The payloads one line yields.
    std::vector<J> line(J event)
    {
        // The event goes through its text form and `parse_line`, so these tests cover the reading
        // as well as the mapping.
        auto parsed = parser::parse_line(event.dump());
        EXPECT_TRUE(parsed) << event.dump() << ": " << (parsed ? "" : parsed.error().chain());
        if (!parsed)
            return {};
        std::vector<J> out;
        // Events are compared as encoded JSON, and only their payload: what the encoder puts
        // around it is left out.
        for (auto const& e : m.map(std::move(*parsed)))
            out.push_back(present(J::parse(encode_event(e))["payload"]));
        return out;
    }
    J one(J event)
    {
        // Expects exactly one payload. With none it returns null, so the checks that follow fail
        // as well instead of reading past the end.
        auto all = line(std::move(event));
        EXPECT_EQ(all.size(), 1u) << J(all).dump();
        return all.empty() ? J() : all[0];
    }
    J settle() { return one({ { "type", "agent_settled" } }); }
    void start_message() { EXPECT_TRUE(line({ { "type", "message_start" }, { "message", { { "role", "assistant" }, { "content", J::array() } } } }).empty()); }
    // Ends an assistant message whose content is empty unless the fields replace it. It sends no
    // "message_start", so a test can also end a message that never began.
    std::vector<J> end_message(J fields)
    {
        J message = { { "role", "assistant" }, { "content", J::array() } };
        message.update(fields);
        return line({ { "type", "message_end" }, { "message", message } });
    }
};

// The total is set apart from the counts: input and output add up to 30 whatever the total is, so
// a value taken from the wrong member is noticed.
J usage(int total) { return { { "input", 10 }, { "output", 20 }, { "totalTokens", total } }; }

} // namespace

TEST(PiMapper, TurnOutcomes)
{
    struct Case {
        char const* name;
        J message; // the run's one assistant message, or null for none
        J expected;
    };
    // Only the exact word "error" fails a turn, while the text that sets `authFailed` is matched
    // in any case. The error message becomes `finalText` only when the turn failed: "boom" is
    // dropped for "Error" and "aborted", although the stop reason is passed on. An error without a
    // message still fails the turn, just without a text.
    std::vector<Case> cases {
        { "no message", nullptr, { { "type", "turn_completed" }, { "status", "success" }, { "authFailed", false } } },
        { "error with oauth text in any case", { { "stopReason", "error" }, { "errorMessage", "OAuth Refresh FAILED: expired" } },
            { { "type", "turn_completed" }, { "status", "error" }, { "stopReason", "error" }, { "finalText", "OAuth Refresh FAILED: expired" },
                { "authFailed", true } } },
        { "capitalised Error is no failure", { { "stopReason", "Error" }, { "errorMessage", "boom" } },
            { { "type", "turn_completed" }, { "status", "success" }, { "stopReason", "Error" }, { "authFailed", false } } },
        { "aborted is no failure", { { "stopReason", "aborted" }, { "errorMessage", "boom" } },
            { { "type", "turn_completed" }, { "status", "success" }, { "stopReason", "aborted" }, { "authFailed", false } } },
        { "error without a message", { { "stopReason", "error" } },
            { { "type", "turn_completed" }, { "status", "error" }, { "stopReason", "error" }, { "authFailed", false } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh mapper for each case, as the outcome of the last message is kept until the turn
        // settles.
        Feed f;
        auto started = f.one({ { "type", "agent_start" } });
        EXPECT_EQ(started["type"], "turn_started");
        EXPECT_FALSE(started.contains("cwd"));
        EXPECT_FALSE(started.contains("model"));
        // In the case without a message the run settles straight after its start, which counts as
        // a success with no stop reason.
        if (!c.message.is_null()) {
            f.start_message();
            f.end_message(c.message);
        }
        EXPECT_EQ(f.settle(), c.expected);
    }
}

TEST(PiMapper, UsageIsTheLastReportedAndTheWindowOnlyWhenItHolds)
{
    // The second message reports no usage. The turn then shows the stop reason of the last
    // message, but the usage of the first, the last one reported. Cached input, which pi did not
    // send, is given as 0 rather than left out.
    Feed two;
    two.one({ { "type", "agent_start" } });
    two.start_message();
    two.end_message({ { "usage", usage(1000) }, { "stopReason", "toolUse" } });
    two.start_message();
    two.end_message({ { "stopReason", "stop" } });
    auto done = two.settle();
    EXPECT_EQ(done["stopReason"], "stop");
    EXPECT_EQ(done["usage"]["totalTokens"], 1000);
    EXPECT_EQ(done["usage"]["inputTokens"], 10);
    EXPECT_EQ(done["usage"]["cachedInputTokens"], 0);
    EXPECT_FALSE(done["usage"].contains("contextWindow")) << "no window known";

    struct Case {
        char const* name;
        int total;
        std::uint64_t window;
        char const* stop;
        bool compact_after;
        bool has_window;
    };
    // The context window is reported only if there are tokens, a known window size, a turn that
    // did not fail and no compaction since the usage was counted. The first row meets all four,
    // and each other row breaks one.
    std::vector<Case> cases {
        { "holds", 1000, 200000, "stop", false, true },
        { "no tokens", 0, 200000, "stop", false, false },
        { "no window", 1000, 0, "stop", false, false },
        { "failed turn", 1000, 200000, "error", false, false },
        { "compacted since", 1000, 200000, "stop", true, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Feed f;
        f.window->store(c.window);
        f.one({ { "type", "agent_start" } });
        f.start_message();
        f.end_message({ { "usage", usage(c.total) }, { "stopReason", c.stop } });
        // The compaction comes after the usage, so the 1000 tokens no longer describe what is in
        // the context.
        if (c.compact_after)
            f.one({ { "type", "compaction_end" }, { "result", { { "tokensBefore", 5000 }, { "estimatedTokensAfter", 900 } } } });
        auto u = f.settle()["usage"];
        // The tokens in use are the reported total of 1000, not the sum of input and output.
        if (c.has_window)
            EXPECT_EQ(u["contextWindow"], J({ { "usedTokens", 1000 }, { "maxTokens", 200000 } }));
        else
            EXPECT_FALSE(u.contains("contextWindow")) << u;
    }

    // An aborted compaction reports no counts and leaves the window in place.
    Feed aborted;
    aborted.window->store(200000);
    aborted.one({ { "type", "agent_start" } });
    aborted.start_message();
    aborted.end_message({ { "usage", usage(1000) } });
    // The line does carry both counts, and the expected payload has neither: `aborted` outweighs
    // the result.
    auto compacted = aborted.one({ { "type", "compaction_end" }, { "reason", "threshold" }, { "aborted", true },
        { "result", { { "tokensBefore", 5000 }, { "estimatedTokensAfter", 900 } } } });
    EXPECT_EQ(compacted, J({ { "type", "context_compacted" }, { "trigger", "threshold" } }));
    EXPECT_TRUE(aborted.settle()["usage"].contains("contextWindow"));
}

TEST(PiMapper, StreamedBlocksAndFinishedTexts)
{
    Feed f;
    // Wraps a streaming event in the "message_update" line that carries it.
    auto update = [](J e) { return J { { "type", "message_update" }, { "assistantMessageEvent", e } }; };
    EXPECT_TRUE(f.line(update({ { "type", "text_delta" }, { "contentIndex", 0 }, { "delta", "lost" } })).empty())
        << "no message started";
    // Texts of a message that never started carry no block.
    auto early = f.end_message({ { "content", J::array({ { { "type", "text" }, { "text", "t" } } }) } });
    // A block is named by a message id and an index. Without a "message_start" there is no id, so
    // the text arrives without a block.
    ASSERT_EQ(early.size(), 1u);
    EXPECT_FALSE(early[0].contains("block"));

    f.start_message();
    struct Case {
        J update;
        char const* delta;
        char const* field; // the field that carries the piece, or ""
    };
    // Text and thinking pieces both become "text_delta"; the index tells the two apart. The piece
    // of tool input is cut off in mid-JSON and has to be passed on as it is, since it can only be
    // parsed once all pieces are joined.
    std::vector<Case> cases {
        { { { "type", "text_start" }, { "contentIndex", 0 } }, "block_start", "" },
        { { { "type", "text_delta" }, { "contentIndex", 0 }, { "delta", "hi" } }, "text_delta", "text" },
        { { { "type", "thinking_delta" }, { "contentIndex", 1 }, { "delta", "hm" } }, "text_delta", "text" },
        { { { "type", "toolcall_delta" }, { "contentIndex", 2 }, { "delta", "{\"a\"" } }, "input_delta", "partialJson" },
        { { { "type", "text_end" }, { "contentIndex", 0 } }, "block_stop", "" },
        { { { "type", "thinking_end" }, { "contentIndex", 1 } }, "block_stop", "" },
    };
    std::string message_id;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.update.dump());
        auto d = f.one(update(c.update));
        EXPECT_EQ(d["type"], "delta");
        EXPECT_EQ(d["delta"], c.delta);
        EXPECT_EQ(d["block"]["index"], c.update["contentIndex"]);
        // The id is taken from the first delta, and each later one must repeat it: the blocks of a
        // message share one id and differ only in their index.
        if (message_id.empty())
            message_id = d["block"]["messageId"];
        EXPECT_EQ(d["block"]["messageId"], message_id);
        if (*c.field) {
            EXPECT_EQ(d[c.field], c.update["delta"]);
        }
    }
    EXPECT_TRUE(f.line(update({ { "type", "something_new" }, { "contentIndex", 0 } })).empty());

    // A tool call, a text and a thinking block: positions count every block.
    auto done = f.end_message({ { "content",
        J::array({ { { "type", "toolCall" }, { "id", "c1" }, { "name", "bash" }, { "arguments", J::object() } },
            { { "type", "text" }, { "text", "" } }, { { "type", "thinking" }, { "thinking", "why" } } }) } });
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0], J({ { "type", "assistant_text" }, { "text", "" }, { "block", { { "messageId", message_id }, { "index", 1 } } } }));
    EXPECT_EQ(done[1]["type"], "reasoning");
    EXPECT_EQ(done[1]["text"], "why");
    EXPECT_EQ(done[1]["encrypted"], false);
    EXPECT_EQ(done[1]["block"]["index"], 2);

    // Other roles yield nothing and keep the outcome.
    f.end_message({ { "stopReason", "error" }, { "errorMessage", "kept" } });
    EXPECT_TRUE(f.line({ { "type", "message_end" }, { "message", { { "role", "user" }, { "content", "x" } } } }).empty());
    EXPECT_TRUE(f.line({ { "type", "message_end" }, { "message", { { "role", "toolResult" }, { "toolCallId", "c1" }, { "content", J::array() } } } }).empty());
    EXPECT_EQ(f.settle()["finalText"], "kept");
}

TEST(PiMapper, ToolCallsAndResults)
{
    struct Kind {
        char const* name;
        char const* type;
    };
    // Tool names are matched with their exact capitals: "bash" is a shell while "Bash" and "READ"
    // fall to "other", as does a name that is not known.
    for (auto const& [name, type] : std::vector<Kind> { { "bash", "shell" }, { "Bash", "other" }, { "READ", "other" },
             { "read", "file_read" }, { "apply_patch", "file_edit" }, { "ls", "search" }, { "web_fetch", "web" }, { "mcp", "other" } }) {
        Feed f;
        auto started = f.one({ { "type", "tool_execution_start" }, { "toolCallId", "c" }, { "toolName", name }, { "args", { { "x", 1 } } } });
        EXPECT_EQ(started["toolType"], type) << name;
        EXPECT_EQ(started["input"], J({ { "x", 1 } }));
    }
    // Arguments that are not an object are replaced by an empty one, so the input of a tool call
    // is an object in each of these cases.
    for (J args : { J(nullptr), J::array({ 1 }), J("s") }) {
        Feed f;
        EXPECT_EQ(f.one({ { "type", "tool_execution_start" }, { "toolCallId", "c" }, { "toolName", "bash" }, { "args", args } })["input"],
            J::object()) << args;
    }

    // A discarded value marks "leave the member out", since null would itself be a result that
    // JSON can carry.
    struct Result {
        char const* name;
        J result; // absent when discarded
        char const* text;
    };
    // Text blocks are joined with a line break and images are skipped, so a result with only an
    // image gives an empty text. A string is used as it is. A result whose content is no array is
    // shown as its JSON, and a missing one as "null".
    std::vector<Result> results {
        { "texts around an image", { { "content", J::array({ { { "type", "text" }, { "text", "a" } }, { { "type", "image" } }, { { "type", "text" }, { "text", "b" } } }) } }, "a\nb" },
        { "a string", "done", "done" },
        { "missing", J::value_t::discarded, "null" },
        { "content not an array", { { "content", "x" } }, R"({"content":"x"})" },
        { "only an image", { { "content", J::array({ { { "type", "image" } } }) } }, "" },
    };
    for (auto const& r : results) {
        SCOPED_TRACE(r.name);
        Feed f;
        J end = { { "type", "tool_execution_end" }, { "toolCallId", "c" }, { "isError", true } };
        if (!r.result.is_discarded())
            end["result"] = r.result;
        auto done = f.one(end);
        EXPECT_EQ(done["type"], "tool_call_completed");
        EXPECT_EQ(done["callId"], "c");
        EXPECT_EQ(done["result"]["text"], r.text);
        EXPECT_EQ(done["result"]["isError"], true);
        // The result is also kept in its original form, with the image that the text leaves out.
        // For the missing one the lookup gives null, because `present` has removed the member.
        EXPECT_EQ(done["result"]["structured"], r.result.is_discarded() ? J() : r.result);
    }
}

TEST(PiMapper, RetriesAndExtensionErrors)
{
    struct Case {
        J event;
        J expected;
    };
    // A missing attempt and maximum both count as 1. An error message of blanks gives no reason,
    // but one with words keeps the blanks around them. For extensions absent and empty differ:
    // without `error` the stock sentence is used, while an empty `error` stays empty, so the
    // message is just the path and a colon.
    std::vector<Case> cases {
        { { { "type", "auto_retry_start" } }, { { "type", "api_retry" }, { "attempt", 1 }, { "maxRetries", 1 } } },
        { { { "type", "auto_retry_start" }, { "attempt", 2 }, { "maxAttempts", 3 }, { "errorMessage", "   " } },
            { { "type", "api_retry" }, { "attempt", 2 }, { "maxRetries", 3 } } },
        { { { "type", "auto_retry_start" }, { "errorMessage", " overloaded " } },
            { { "type", "api_retry" }, { "attempt", 1 }, { "maxRetries", 1 }, { "reason", " overloaded " } } },
        { { { "type", "extension_error" } }, { { "type", "error" }, { "source", "harness" }, { "message", "the extension failed" }, { "fatal", false } } },
        { { { "type", "extension_error" }, { "extensionPath", "/x/ext.ts" } },
            { { "type", "error" }, { "source", "harness" }, { "message", "/x/ext.ts: the extension failed" }, { "fatal", false } } },
        { { { "type", "extension_error" }, { "extensionPath", "/x/ext.ts" }, { "error", "" } },
            { { "type", "error" }, { "source", "harness" }, { "message", "/x/ext.ts: " }, { "fatal", false } } },
        { { { "type", "extension_error" }, { "error", "" } }, { { "type", "error" }, { "source", "harness" }, { "message", "" }, { "fatal", false } } },
    };
    for (auto const& c : cases) {
        Feed f;
        EXPECT_EQ(f.one(c.event), c.expected) << c.event.dump();
    }
}

TEST(PiMapper, QuietKindsLeaveTheStateAlone)
{
    Feed f;
    f.one({ { "type", "agent_start" } });
    f.start_message();
    // Leaves an outcome and a usage behind. The kinds below must yield nothing, and settling
    // afterwards shows that they changed neither; an empty reply alone would not prove that.
    f.end_message({ { "stopReason", "error" }, { "errorMessage", "kept" }, { "usage", usage(7) } });
    // "turn_end" is among them: it does not end the turn as this mapper counts it. "brand_new"
    // stands for a kind that is not known, which is passed over without an error.
    for (auto kind : { "turn_start", "turn_end", "tool_execution_update", "model_changed", "thinking_level_changed", "queue_update",
             "auto_retry_end", "entry_appended", "session_info_changed", "bash_execution_update", "user_bash",
             "summarization_retry_scheduled", "summarization_retry_attempt_start", "summarization_retry_finished", "brand_new" })
        EXPECT_TRUE(f.line({ { "type", kind } }).empty()) << kind;
    auto done = f.settle();
    EXPECT_EQ(done["finalText"], "kept");
    EXPECT_EQ(done["usage"]["totalTokens"], 7);
}

TEST(PiMapper, APiThatNeverSettlesEndsTheTurnAtAgentEnd)
{
    Feed f(false);
    // Two runs on one mapper. In the first "agent_end" completes the turn and the settle after it
    // must not complete it again. That settle also shows that this pi does settle, so in the
    // second run the turn waits for it.
    f.one({ { "type", "agent_start" } });
    EXPECT_EQ(f.one({ { "type", "agent_end" } })["type"], "turn_completed");
    EXPECT_TRUE(f.line({ { "type", "agent_settled" } }).empty()) << "the settle right after adds nothing";
    // Once it has settled, agent_end no longer ends a turn.
    f.one({ { "type", "agent_start" } });
    EXPECT_TRUE(f.line({ { "type", "agent_end" } }).empty());
    EXPECT_EQ(f.settle()["type"], "turn_completed");
}

// A prompt steered in mid-message: what streamed so far is given at once,
// the rest streams under a new message id, and the message's end gives only
// what came after (or the whole text when pi's text no longer begins with it).
TEST(PiMapper, ACutGivesTheStreamedTextAndTheEndOnlyTheRest)
{
    Feed f;
    auto update = [&](J e) { return f.line({ { "type", "message_update" }, { "assistantMessageEvent", e } }); };
    // `cut` is called on the mapper itself and not through a line, so its events need the same
    // encoding and cleaning here.
    auto payloads = [&](std::vector<AgentEvent> events) {
        std::vector<J> out;
        for (auto const& e : events)
            out.push_back(present(J::parse(encode_event(e))["payload"]));
        return out;
    };
    EXPECT_TRUE(f.m.cut().empty()) << "no message started";
    f.start_message();
    EXPECT_TRUE(f.m.cut().empty()) << "nothing streamed yet";
    // When the cut comes the thinking block has already ended and the text block is still open,
    // which are the two cases the cut has to treat differently.
    update({ { "type", "thinking_start" }, { "contentIndex", 0 } });
    update({ { "type", "thinking_delta" }, { "contentIndex", 0 }, { "delta", "plan" } });
    update({ { "type", "thinking_end" }, { "contentIndex", 0 } });
    update({ { "type", "text_start" }, { "contentIndex", 1 } });
    auto first_id = update({ { "type", "text_delta" }, { "contentIndex", 1 }, { "delta", "One, " } })[0]["block"]["messageId"];

    auto cut = payloads(f.m.cut());
    // The finished text of both blocks under the old id, then a start for the one that goes on.
    // The thinking block gets no new start because nothing more can come for it.
    ASSERT_EQ(cut.size(), 3u) << J(cut).dump();
    EXPECT_EQ(cut[0], J({ { "type", "reasoning" }, { "text", "plan" }, { "encrypted", false }, { "block", { { "messageId", first_id }, { "index", 0 } } } }));
    EXPECT_EQ(cut[1], J({ { "type", "assistant_text" }, { "text", "One, " }, { "block", { { "messageId", first_id }, { "index", 1 } } } }));
    // Only the open text block streams on, under a new id.
    EXPECT_EQ(cut[2]["delta"], "block_start");
    EXPECT_EQ(cut[2]["blockType"]["type"], "text");
    EXPECT_EQ(cut[2]["block"]["index"], 1);
    // The index stays 1 and only the message id changes, so what streams from here on cannot be
    // added to the text already given.
    auto second_id = cut[2]["block"]["messageId"];
    EXPECT_NE(second_id, first_id);
    EXPECT_TRUE(f.m.cut().empty()) << "nothing new since";

    EXPECT_EQ(update({ { "type", "text_delta" }, { "contentIndex", 1 }, { "delta", "two, " } })[0]["block"]["messageId"], second_id);
    auto again = payloads(f.m.cut());
    // The second cut gives "two, " alone, without the "One, " of the first, followed by a start
    // under a third id.
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0]["text"], "two, ");
    update({ { "type", "text_delta" }, { "contentIndex", 1 }, { "delta", "three" } });
    update({ { "type", "text_end" }, { "contentIndex", 1 } });
    // pi sends the message whole. "One, two, " has been given by the two cuts, so only "three" is
    // left, and the thinking block, given in full by the first cut, yields nothing.
    auto done = f.end_message({ { "content", J::array({ { { "type", "thinking" }, { "thinking", "plan" } }, { { "type", "text" }, { "text", "One, two, three" } } }) } });
    ASSERT_EQ(done.size(), 1u) << J(done).dump();
    EXPECT_EQ(done[0]["text"], "three");
    // The rest belongs to the id that the latest cut opened, under which "three" was streamed.
    EXPECT_EQ(done[0]["block"]["messageId"], again[1]["block"]["messageId"]);
    EXPECT_TRUE(f.m.cut().empty()) << "the message has ended";

    // pi's final text differs from what streamed: given whole.
    f.start_message();
    update({ { "type", "text_start" }, { "contentIndex", 0 } });
    update({ { "type", "text_delta" }, { "contentIndex", 0 }, { "delta", "Draft" } });
    ASSERT_EQ(f.m.cut().size(), 2u);
    // "Final" does not begin with "Draft", so no rest can be worked out and the text is given
    // whole, even though "Draft" was given before.
    auto rewritten = f.end_message({ { "content", J::array({ { { "type", "text" }, { "text", "Final" } } }) } });
    ASSERT_EQ(rewritten.size(), 1u);
    EXPECT_EQ(rewritten[0]["text"], "Final");
    // The streamed text whole: no empty rest.
    f.start_message();
    update({ { "type", "text_start" }, { "contentIndex", 0 } });
    update({ { "type", "text_delta" }, { "contentIndex", 0 }, { "delta", "All" } });
    ASSERT_EQ(f.m.cut().size(), 2u);
    // Nothing is left after "All", and an empty rest is not reported. That differs from the empty
    // text of a message that was never cut, which is.
    EXPECT_TRUE(f.end_message({ { "content", J::array({ { { "type", "text" }, { "text", "All" } } }) } }).empty());
}
