// The ACP records and the event mapper fx and Grok share: what each update
// reads as, and the events a sequence of updates and answers makes.
#include "harness/acp/mapper.h"
#include "harness/rpc/unreadable.h"

#include "json/nlohmann.h"

#include <gtest/gtest.h>

using namespace tolk;
using namespace tolk::harness;
using J = nlohmann::json;

namespace {

// Builds ACP updates as JSON, reads them into records, runs them through one mapper and compares
// the events that come out; further tests cover the answer to a prompt, diffs, modes and option
// ids. The upd helper wraps an update in its envelope and throws the reader's own text if it is
// malformed, so a badly built test fails with a reason. The mapper remembers the turn, the open
// block and calls still waiting for input, so the order of feeds decides the result and each case
// starts a new one. Answers to prompts go through prompt_answer, which shares a slot with its
// caller holding the id in flight.
acp::AgentUpdate upd(J update)
{
    auto read = acp::read_update(json::Json(J { { "sessionId", "s" }, { "update", std::move(update) } }));
    if (!read)
        throw std::runtime_error(read.error().text());
    return acp::AgentUpdate { std::move(read->update) };
}

// Without an id the mapper files the text under the shared id "message"; with one, the block
// carries that id.
J chunk(std::string text, std::optional<std::string> id = std::nullopt)
{
    J c = { { "sessionUpdate", "agent_message_chunk" }, { "content", { { "type", "text" }, { "text", std::move(text) } } } };
    if (id)
        c["messageId"] = *id;
    return c;
}

// Thoughts are sent without an id, so the mapper numbers their blocks itself: thought-1,
// thought-2.
J thought(std::string text)
{
    return { { "sessionUpdate", "agent_thought_chunk" }, { "content", { { "type", "text" }, { "text", std::move(text) } } } };
}

// A raw input of null or an empty object stands for a call announced before its input is known,
// which the mapper holds back for a while.
J tool_call(std::string id, std::string kind, J raw, std::optional<std::string> name = std::nullopt)
{
    J c = { { "sessionUpdate", "tool_call" }, { "toolCallId", std::move(id) }, { "kind", std::move(kind) }, { "rawInput", std::move(raw) } };
    if (name)
        c["name"] = *name;
    return c;
}

// Serves progress as well as the end: the status may be in_progress, completed or failed. The text
// sits two levels deep, in a content block inside a list entry.
J tool_done(std::string id, std::string status, std::string text)
{
    return { { "sessionUpdate", "tool_call_update" }, { "toolCallId", std::move(id) }, { "status", std::move(status) },
        { "content", J::array({ { { "type", "content" }, { "content", { { "type", "text" }, { "text", std::move(text) } } } } }) } };
}

struct Mapped {
    // Each Mapped has a counter of its own starting at zero, so no case depends on what another
    // one produced.
    acp::Mapper mapper { acp::EventContext { .session_id = "s1", .harness = HarnessKind::Fx,
                             .counter = std::make_shared<std::atomic<std::uint64_t>>(0) },
        acp::FX_TEXTS };
    std::vector<J> events;

    // Events are encoded and parsed again, so the tests look at the JSON that is written out
    // rather than at the C++ values. Just the payload is kept; what encode_event puts around it is
    // not compared.
    void feed(acp::AgentUpdate update)
    {
        for (auto const& e : mapper.map(std::move(update)))
            events.push_back(J::parse(encode_event(e))["payload"]);
    }
    void feed(J update) { feed(upd(std::move(update))); }

    // "text_delta:message=Hel" and the like, one per event.
    std::vector<std::string> brief() const
    {
        std::vector<std::string> out;
        for (auto const& p : events) {
            // Deltas are shown with their kind, block id and any text, finished texts with their
            // text, and the rest by type alone. A tool call's input or a turn's status is
            // therefore checked on the events themselves.
            std::string t = p["type"];
            if (t == "delta")
                t = p["delta"].get<std::string>() + ":" + p["block"]["messageId"].get<std::string>()
                    + (p.contains("text") ? "=" + p["text"].get<std::string>() : "");
            else if (t == "assistant_text" || t == "reasoning")
                t += "=" + p["text"].get<std::string>();
            out.push_back(t);
        }
        return out;
    }
};

using V = std::vector<std::string>;

} // namespace

TEST(AcpRecords, UpdatesReadOrAreMalformed)
{
    struct Case {
        char const* name;
        J update;
        char const* error; // empty: reads
    };
    // Reading checks the fields it needs and lets the rest pass: a plan of bare numbers and an
    // unknown tag both read. A missing required field, a negative token count or a name of the
    // wrong type makes the update malformed.
    Case const cases[] = {
        { "chunk without message id", chunk("hi"), "" },
        { "chunk without content", { { "sessionUpdate", "agent_message_chunk" } }, "missing field `content`" },
        { "tool call with only its id", { { "sessionUpdate", "tool_call" }, { "toolCallId", "t1" } }, "" },
        { "tool call without id", { { "sessionUpdate", "tool_call" } }, "missing field `toolCallId`" },
        { "plan with entries", { { "sessionUpdate", "plan" }, { "entries", { 1, 2, 3 } } }, "" },
        { "unknown tag", { { "sessionUpdate", "brand_new" } }, "" },
        { "negative usage", { { "sessionUpdate", "usage_update" }, { "used", -1 } }, "invalid value" },
        { "empty usage", { { "sessionUpdate", "usage_update" } }, "" },
        { "name that is a number", { { "sessionUpdate", "tool_call" }, { "toolCallId", "t" }, { "name", 3 } }, "invalid type" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = acp::read_update(json::Json(J { { "update", c.update } }));
        if (!*c.error) {
            // The streamed text is evaluated just when the check fails, so error() is not asked of
            // a result that read well.
            EXPECT_TRUE(read) << read.error().text();
            continue;
        }
        ASSERT_FALSE(read);
        // A part of the message is enough here, since the reader may say more around it, such as
        // where the value stood.
        EXPECT_NE(read.error().text().find(c.error), std::string::npos) << read.error().text();
    }
    auto missing = acp::read_update(json::Json(J { { "sessionId", "s" } }));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "missing field `update`");

    auto call = acp::read_update(json::Json(J { { "update", { { "sessionUpdate", "tool_call" }, { "toolCallId", "t1" } } } }));
    // A call with nothing but its id gets defaults: no name, the kind Other and a null input. If
    // the update had been read as another record, std::get would throw.
    auto const& tc = std::get<acp::update::ToolCall>(call->update);
    EXPECT_EQ(tc.name, std::nullopt);
    EXPECT_EQ(tc.kind.kind, acp::ToolKind::Other);
    EXPECT_TRUE(tc.rawInput.get().is_null());
    // An exit code may be negative, unlike the token counts of a usage update, and a duration that
    // was not sent stays unset instead of becoming zero.
    auto negative = acp::read_update(json::Json(J { { "update", { { "sessionUpdate", "tool_call_update" }, { "toolCallId", "t" },
                                                          { "command_result", { { "exit_code", -1 } } } } } }));
    auto const& result = *std::get<acp::update::ToolCallUpdate>(negative->update).command_result;
    EXPECT_EQ(result.exit_code, -1);
    EXPECT_EQ(result.duration_ms, std::nullopt);
}

TEST(AcpRecords, ConfigOptionsAndTheirEffortLevels)
{
    // The two lists differ in the current value: effort_levels gives each choice,
    // model_effort_levels leaves out the one now set. An unset list means that no effort option
    // could be read.
    struct Case {
        char const* name;
        J result;
        std::optional<V> levels;
        std::optional<V> model_levels;
    };
    J choices = J::array({ { { "value", "low" } }, { { "value", "high" } }, { { "value", "max" } } });
    // With high set, the choices low, high, max give low and max as the model's own; with null
    // set, all three stay. The number in the model option spoils the effort option beside it too,
    // because the list is read as a whole. A result that is not an object gives no options and no
    // error.
    Case const cases[] = {
        { "current value high", { { "configOptions", J::array({ { { "id", "effort" }, { "currentValue", "high" }, { "options", choices } } }) } },
            V { "low", "high", "max" }, V { "low", "max" } },
        { "current value null", { { "configOptions", J::array({ { { "id", "effort" }, { "currentValue", nullptr }, { "options", choices } } }) } },
            V { "low", "high", "max" }, V { "low", "high", "max" } },
        { "a number for a current value spoils all", { { "configOptions", J::array({ { { "id", "model" }, { "currentValue", 7 } },
                                                         { { "id", "effort" }, { "options", choices } } }) } },
            std::nullopt, std::nullopt },
        { "no effort option", { { "configOptions", J::array({ { { "id", "model" }, { "currentValue", "m" } } }) } }, std::nullopt, std::nullopt },
        { "not an object", "text", std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = acp::ConfigOptions::of(json::Json(c.result));
        EXPECT_EQ(options.effort_levels(), c.levels);
        EXPECT_EQ(options.model_effort_levels(), c.model_levels);
    }
}

TEST(AcpMapper, StreamsBlocksAndTurns)
{
    struct Case {
        char const* name;
        std::vector<J> updates;
        V events;
    };
    // The first event that belongs to a turn opens it, with turn_started and
    // model_request_started; dropped chunks and a usage update do not. A block stays open until
    // something of another kind or id arrives, and closing it gives block_stop followed by its
    // whole text. A context note is known by "[context]" after leading spaces and silences its id,
    // so "more" under c1 is dropped too, while "[contextual]" is ordinary text. A plan becomes a
    // tool call that starts and completes at once.
    Case const cases[] = {
        { "two chunks continue one block", { chunk("a"), chunk("b") },
            { "turn_started", "model_request_started", "block_start:message", "text_delta:message=a", "text_delta:message=b" } },
        { "a tool call between closes the block", { chunk("a"), tool_call("t", "other", nullptr), chunk("b") },
            { "turn_started", "model_request_started", "block_start:message", "text_delta:message=a", "block_stop:message",
                "assistant_text=a", "tool_call_started", "block_start:message", "text_delta:message=b" } },
        { "thought, text, thought", { thought("x"), chunk("y", "m1"), thought("z") },
            { "turn_started", "model_request_started", "block_start:thought-1", "text_delta:thought-1=x", "block_stop:thought-1",
                "reasoning=x", "block_start:m1", "text_delta:m1=y", "block_stop:m1", "assistant_text=y", "block_start:thought-2",
                "text_delta:thought-2=z" } },
        { "a context note is not the answer", { chunk("  [context] cwd is /w", "c1"), chunk("more", "c1"), chunk("[contextual] yes", "m2") },
            { "turn_started", "model_request_started", "block_start:m2", "text_delta:m2=[contextual] yes" } },
        { "skill warnings are dropped", { chunk("skill discovery warning: none found") }, {} },
        { "usage without a size opens no turn", { { { "sessionUpdate", "usage_update" }, { "used", 5 }, { "size", 0 } } }, { "usage_update" } },
        { "updates fx adds nothing for", { { { "sessionUpdate", "plan" } }, { { "sessionUpdate", "current_mode_update" } } }, {} },
        { "a plan is a task-list call, an odd entry left out",
            { { { "sessionUpdate", "plan" }, { "entries", J::array({ { { "content", "a" }, { "status", "pending" } }, 3 }) } } },
            { "turn_started", "model_request_started", "tool_call_started", "tool_call_completed" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Mapped m;
        for (auto const& u : c.updates)
            m.feed(u);
        EXPECT_EQ(m.brief(), c.events);
    }
}

// 2026-12: a "[context]" chunk without a message id suppressed the shared
// id "message", and with it every later chunk that named no id, for the
// rest of the process: fx's answers vanished after its first context note.
TEST(AcpMapper, AContextNoteWithoutIdSilencesOnlyItsOwnBlock)
{
    // The updates are records here and not JSON, because the end of a turn is a PromptResponse,
    // which has no update form.
    struct Case {
        char const* name;
        std::vector<acp::AgentUpdate> updates;
        std::string shown;
    };
    // The silence ends with the block it began in: the turn's end, a tool call or a thought closes
    // that block, and the next chunk without an id is shown. The last case has nothing in between,
    // so its second chunk still belongs to the note.
    Case const cases[] = {
        { "the next turn", { upd(chunk("[context] a")), acp::PromptResponse {}, upd(chunk("answer")) }, "answer" },
        { "after a tool call", { upd(chunk("[context] a")), upd(tool_call("t", "read", nullptr)), upd(chunk("answer")) }, "answer" },
        { "after a thought", { upd(chunk("[context] a")), upd(thought("hm")), upd(chunk("answer")) }, "answer" },
        { "the same block", { upd(chunk("[context] a")), upd(chunk(" more context")) }, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Mapped m;
        for (auto const& u : c.updates)
            m.feed(u);
        // Just the text under the shared id is gathered. The thought's delta runs under thought-1
        // and would otherwise turn up in the expected answer.
        std::string shown;
        for (auto const& p : m.events)
            if (p["type"] == "delta" && p["delta"] == "text_delta" && p["block"]["messageId"] == "message")
                shown += p["text"].get<std::string>();
        EXPECT_EQ(shown, c.shown);
    }
}

TEST(AcpMapper, ToolCallsAndTheirResults)
{
    struct Case {
        char const* name;
        std::vector<J> updates;
        J started_input;
        std::string tool_type;
        std::string result; // "" when no completion
    };
    // In this raw string the \n is a backslash and a letter, as JSON text has it; the unwrapped
    // result must hold a real line break.
    std::string envelope = R"({"ok":true,"result":"line one\nline two","error_code":null})";
    // For an execute call cwd and yield_time_ms are dropped from the input; for a read they stay.
    // Input that is plain text is kept under "_unparsed" as JSON, quotes included. The name
    // glob_files outweighs the kind read and makes the call a search. When the final text is
    // merely a session handle, the result is what an earlier update brought: "so far".
    Case const cases[] = {
        { "shell keys of how it runs dropped", { tool_call("t", "execute", { { "command", "ls" }, { "cwd", "/tmp" }, { "yield_time_ms", 500 } }) },
            { { "command", "ls" } }, "shell", "" },
        { "the same keys kept on a read", { tool_call("t", "read", { { "command", "ls" }, { "cwd", "/tmp" }, { "yield_time_ms", 500 } }) },
            { { "command", "ls" }, { "cwd", "/tmp" }, { "yield_time_ms", 500 } }, "file_read", "" },
        { "text input kept as JSON text", { tool_call("t", "other", "ls -la") }, { { "_unparsed", "\"ls -la\"" } }, "other", "" },
        { "glob_files searches", { tool_call("t", "read", J::object(), "glob_files") }, J::object(), "search", "" },
        { "a subagent's envelope unwrapped", { tool_call("t", "other", J::object()), tool_done("t", "completed", envelope) },
            J::object(), "other", "line one\nline two" },
        { "an envelope without its error code", { tool_call("t", "other", J::object()), tool_done("t", "completed", R"({"ok":true,"result":"partial"})") },
            J::object(), "other", "partial" },
        { "a session handle keeps the gathered output",
            { tool_call("t", "other", J::object()), tool_done("t", "in_progress", "so far"),
                tool_done("t", "completed", R"({"session_id":"s1","backend":"x"})") },
            J::object(), "other", "so far" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Mapped m;
        for (auto const& u : c.updates)
            m.feed(u);
        // A call announced without input waits for an update or whatever comes next.
        for (auto const& e : m.mapper.flush())
            m.events.push_back(J::parse(encode_event(e))["payload"]);
        // Both start as null, so a call that never completed can be told from one that completed
        // with an empty text.
        J started, completed;
        for (auto const& p : m.events) {
            if (p["type"] == "tool_call_started")
                started = p;
            if (p["type"] == "tool_call_completed")
                completed = p;
        }
        EXPECT_EQ(started["input"], c.started_input);
        EXPECT_EQ(started["toolType"], c.tool_type);
        // An empty expected result means that no completion may appear at all, not that its text
        // is empty.
        if (c.result.empty())
            EXPECT_TRUE(completed.is_null());
        else
            EXPECT_EQ(completed["result"]["text"], c.result);
    }
}

TEST(AcpMapper, SubagentsAndTurnEnds)
{
    Mapped failed;
    // The name "subagent" together with a task in the request makes this call a subagent. The
    // task, trimmed of its spaces, becomes the description.
    failed.feed(tool_call("s", "other", { { "request", { { "task", "  look around " } } } }, "subagent"));
    failed.feed(tool_done("s", "failed", "boom"));
    // The subagent's events sit just after those of the call that started it: call started,
    // subagent started, call completed, subagent completed. A new model request follows, since the
    // model goes on from the call's result. The indexes below rely on this order.
    EXPECT_EQ(failed.brief(), (V { "turn_started", "model_request_started", "tool_call_started", "subagent_started",
                                  "tool_call_completed", "subagent_completed", "model_request_started" }));
    EXPECT_EQ(failed.events[3]["description"], "look around");
    EXPECT_EQ(failed.events[4]["result"]["isError"], true);
    EXPECT_EQ(failed.events[5]["status"], "failed");

    Mapped taskless;
    // A task of nothing but spaces describes nothing, so the call is mapped as a plain tool call
    // without subagent events.
    taskless.feed(tool_call("s", "other", { { "request", { { "task", "   " } } } }, "subagent"));
    taskless.feed(tool_done("s", "completed", "ok"));
    EXPECT_EQ(taskless.brief(), (V { "turn_started", "model_request_started", "tool_call_started", "tool_call_completed",
                                    "model_request_started" }));

    struct Case {
        char const* name;
        acp::AgentUpdate end;
        std::string status;
        J stop_reason;
        J final_text;
        bool auth;
    };
    // At this level a response without a stop reason is a success with an empty reason;
    // prompt_answer turns such a result into an error before it gets here. Request limit and
    // refusal are errors with a text of their own. An error has no stop reason, its message
    // becomes the final text, and "Log In" in it, whatever its capitals, marks the turn as one
    // that failed to authenticate.
    Case const cases[] = {
        { "end_turn", acp::PromptResponse { .stopReason = "end_turn" }, "success", "end_turn", nullptr, false },
        { "no stop reason", acp::PromptResponse {}, "success", "", nullptr, false },
        { "request limit", acp::PromptResponse { .stopReason = "max_turn_requests" }, "error", "max_turn_requests",
            "fx stopped: the turn hit its request limit.", false },
        { "refusal", acp::PromptResponse { .stopReason = "refusal" }, "error", "refusal", "fx refused this prompt.", false },
        { "asks to log in", acp::PromptError { .message = "Session expired, please Log In again" }, "error", nullptr,
            "Session expired, please Log In again", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Mapped m;
        // The thought leaves a block open, so the end of the turn has to close it and give its
        // text before turn_completed.
        m.feed(thought("hm"));
        m.feed(c.end);
        EXPECT_EQ(m.brief(), (V { "turn_started", "model_request_started", "block_start:thought-1", "text_delta:thought-1=hm",
                                 "block_stop:thought-1", "reasoning=hm", "turn_completed" }));
        auto const& done = m.events.back();
        EXPECT_EQ(done["status"], c.status);
        EXPECT_EQ(done["stopReason"], c.stop_reason);
        EXPECT_EQ(done["finalText"], c.final_text);
        EXPECT_EQ(done["authFailed"], c.auth);
    }
}

TEST(AcpPromptAnswer, OnlyTheAnswerToThePromptInFlight)
{
    // The id in flight is 7 in each case. A line that answers it empties the slot; any other must
    // leave it as it was.
    struct Case {
        char const* name;
        std::string line;
        bool answers;
        std::string error; // for an error answer
    };
    // An id sent as text matches when it is the number's plain form: "7" does, "07" does not, and
    // neither does 7.5. A line with a method is a request of the agent's own, whose ids may
    // coincide with ours. An error without a message gets the fallback text, and its data follows
    // after a colon unless the message already contains it, so "quota" is not said twice.
    Case const cases[] = {
        { "the prompt's result", R"({"id":7,"result":{"stopReason":"end_turn"}})", true, "" },
        { "another id", R"({"id":8,"result":{}})", false, "" },
        // 2026-12: the answer under its id as text left the turn running for good.
        { "the prompt's id as text", R"({"id":"7","result":{"stopReason":"end_turn"}})", true, "" },
        { "an error under it", R"({"id":"7","error":{"code":1,"message":"quota"}})", true, "quota" },
        { "a text that is not its plain form", R"({"id":"07","result":{}})", false, "" },
        { "a request with that id", R"({"id":7,"method":"x"})", false, "" },
        { "a fractional id", R"({"id":7.5,"result":{}})", false, "" },
        { "not JSON", "{oops", false, "" },
        { "an error with a message", R"({"id":7,"error":{"code":1,"message":"quota"}})", true, "quota" },
        { "an error without one", R"({"id":7,"error":{"code":1}})", true, "fx could not run this prompt" },
        // 2026-12: the detail of an agent's error was dropped.
        { "an error whose data says more", R"({"id":7,"error":{"code":-32603,"message":"Internal error","data":{"details":"quota"}}})",
            true, "Internal error: quota" },
        { "data the message repeats", R"({"id":7,"error":{"code":1,"message":"Internal error: quota","data":"quota"}})", true,
            "Internal error: quota" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::int64_t> slot = 7;
        auto answer = acp::prompt_answer(c.line, slot, "fx could not run this prompt", acp::ErrorData::Appended);
        EXPECT_EQ(answer.has_value(), c.answers);
        // The slot is emptied exactly when the line was the answer. Were it left full, a second
        // line with that id could end the turn again; were it emptied by another line, the real
        // answer would be missed.
        EXPECT_EQ(slot.has_value(), !c.answers);
        if (answer && !c.error.empty()) {
            EXPECT_EQ(std::get<acp::PromptError>(*answer).message, c.error);
        }
    }
    std::optional<std::int64_t> slot = 3;
    // Fallback and data combine: with no message, the detail is put after the fallback text.
    auto grok = acp::prompt_answer(R"({"id":3,"error":{"code":1,"data":"rate limited"}})", slot, "Grok could not run this prompt",
        acp::ErrorData::Appended);
    EXPECT_EQ(std::get<acp::PromptError>(*grok).message, "Grok could not run this prompt: rate limited");
}

// 2026-12: a result that did not read whole ended the turn as a plain
// success: a usage of another type hid a cut-off answer or a refusal, and an
// answer with no stop reason at all passed as a finished turn, unrecorded.
TEST(AcpPromptAnswer, AResultThatDoesNotReadKeepsItsStopReasonOrEndsTheTurnAsAnError)
{
    // The unread flag says whether the record must carry a note of what could not be read, apart
    // from how the turn ends.
    struct Case {
        char const* name;
        std::string line;
        std::string stop_reason; // empty: the turn ends as an error
        bool unread;
    };
    // The stop reason decides. If it reads as text, it is kept even when the usage beside it does
    // not, so max_tokens or a refusal still shows. If it is missing or of another type, or the
    // result is no object, the turn ends as an error. A line with just the id counts as an answer
    // too and ends the same way, rather than leaving the turn running.
    Case const cases[] = {
        { "a readable one", R"({"id":7,"result":{"stopReason":"max_tokens","usage":{"inputTokens":3}}})", "max_tokens", false },
        { "a usage of text counts", R"({"id":7,"result":{"stopReason":"max_tokens","usage":{"inputTokens":"many"}}})", "max_tokens", true },
        { "a refusal's usage of text counts", R"({"id":7,"result":{"stopReason":"refusal","usage":{"outputTokens":"x"}}})", "refusal", true },
        { "a stop reason of another type", R"({"id":7,"result":{"stopReason":7}})", "", true },
        { "no stop reason", R"({"id":7,"result":{}})", "", true },
        { "a null result", R"({"id":7,"result":null})", "", true },
        { "a list result", R"({"id":7,"result":[]})", "", true },
        { "a text result", R"({"id":7,"result":"x"})", "", true },
        { "no result nor error", R"({"id":7})", "", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::int64_t> slot = 7;
        auto answer = acp::prompt_answer(c.line, slot, "fx could not run this prompt", acp::ErrorData::Appended);
        ASSERT_TRUE(answer);
        if (c.stop_reason.empty()) {
            ASSERT_TRUE(std::holds_alternative<acp::PromptError>(*answer));
            EXPECT_EQ(std::get<acp::PromptError>(*answer).message, rpc::UNREADABLE_TURN_END);
            // The message is one fixed text for each of these cases, so what was wrong with the
            // answer has to be found in unread.
            EXPECT_FALSE(std::get<acp::PromptError>(*answer).unread.empty());
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<acp::PromptResponse>(*answer));
        EXPECT_EQ(std::get<acp::PromptResponse>(*answer).stopReason, c.stop_reason);
        // A stop reason saved from a partly unreadable result leaves unread filled; a result that
        // read whole leaves it empty.
        EXPECT_EQ(std::get<acp::PromptResponse>(*answer).unread.empty(), !c.unread);
    }
}

TEST(AcpMapper, UnwrapReportTriesThirteenCutPoints)
{
    // The input holds a backslash and an n, and comes back with a real line break. It has no
    // closing quote, so a report cut off in the middle unwraps as well.
    EXPECT_EQ(acp::unwrap_report(R"(two\nlines)"), "two\nlines");
    EXPECT_EQ(acp::unwrap_report(R"(partial"})"), "partial");
    // Twelve bytes of tail past the quote still unwrap; thirteen do not.
    EXPECT_EQ(acp::unwrap_report("ok\"" + std::string(11, '}')), "ok");
    // Counted with its quote, the tail above is 1 + 11 = 12 bytes and this one 1 + 12 = 13.
    // Cutting from 0 to 12 bytes off the end makes thirteen tries, and the last of them falls one
    // byte short here.
    EXPECT_EQ(acp::unwrap_report("ok\"" + std::string(12, '}')), std::nullopt);
}

// 2026-12: members of an unexpected type in the two updates that read
// nothing fx relies on spoiled the whole update; the protocol's own names of
// the usage counts were not read.
TEST(AcpRecords, OddMembersOfInfoAndCommandsAndTheSchemasUsageNames)
{
    auto info = acp::read_update(json::Json(J { { "update", { { "sessionUpdate", "session_info_update" }, { "title", 7 } } } }));
    ASSERT_TRUE(info) << info.error().text();
    // The odd title does not spoil the update; it simply reads as no title.
    EXPECT_EQ(std::get<acp::update::SessionInfoUpdate>(info->update).text_title(), std::nullopt);

    auto listed = acp::read_update(json::Json(J { { "update", { { "sessionUpdate", "available_commands_update" },
                                                          { "availableCommands", J::array({ { { "name", 5 } }, { { "name", "review" }, { "description", "d" } } }) } } } }));
    ASSERT_TRUE(listed) << listed.error().text();
    auto commands = std::get<acp::update::AvailableCommandsUpdate>(listed->update).commands();
    ASSERT_TRUE(commands);
    // The entry whose name is a number is left out and the good one after it is kept.
    ASSERT_EQ(commands->size(), 1u);
    EXPECT_EQ((*commands)[0].name, "review");
    auto not_a_list = acp::read_update(json::Json(J { { "update", { { "sessionUpdate", "available_commands_update" }, { "availableCommands", "x" } } } }));
    ASSERT_TRUE(not_a_list);
    // A value that is no list gives no commands at all, which is not the same as an empty list of
    // them.
    EXPECT_EQ(std::get<acp::update::AvailableCommandsUpdate>(not_a_list->update).commands(), std::nullopt);

    Mapped m;
    // The chunk opens a turn, so the response that follows has one to complete and its usage
    // arrives on the last event.
    m.feed(chunk("hi"));
    // The protocol's names differ from those in the event: cachedReadTokens becomes
    // cachedInputTokens, cachedWriteTokens becomes cacheWriteTokens and thoughtTokens becomes
    // reasoningTokens.
    m.feed(acp::AgentUpdate { acp::read_prompt_response(json::Json(J { { "stopReason", "end_turn" },
                                  { "usage", { { "inputTokens", 10 }, { "outputTokens", 3 }, { "cachedReadTokens", 4 },
                                                 { "cachedWriteTokens", 2 }, { "thoughtTokens", 1 }, { "totalTokens", 20 } } } })) });
    auto const& usage = m.events.back()["usage"];
    EXPECT_EQ(usage["cachedInputTokens"], 4);
    EXPECT_EQ(usage["cacheWriteTokens"], 2);
    EXPECT_EQ(usage["reasoningTokens"], 1);
    EXPECT_EQ(usage["totalTokens"], 20);
}

// 2026-12: an agent that streams its calls announces each with an empty
// input and sends the input, the title and the diff in updates; the log kept
// "{}" and no diff, and the permission card no title.
TEST(AcpMapper, ACallAnnouncedWithoutInputStartsWithTheInputItsUpdateBrings)
{
    J input = { { "file_path", "/r/a.txt" }, { "old_string", "one" }, { "new_string", "two" } };
    // The first diff has an old text and is an update. The second has null for it, which marks a
    // file that was not there before.
    J diff = J::array({ { { "type", "diff" }, { "path", "/r/a.txt" }, { "oldText", "x\none\ny" }, { "newText", "x\ntwo\ny" } },
        { { "type", "diff" }, { "path", "/r/new.txt" }, { "oldText", nullptr }, { "newText", "fresh" } } });
    Mapped m;
    m.feed(tool_call("t1", "edit", J::object()));
    // Nothing may be announced yet: a start event cannot be changed once it is out, and its input
    // would be the empty object.
    EXPECT_TRUE(m.events.empty() || m.events.back()["type"] != "tool_call_started");
    // This one update brings the input, the title and the diffs, so the held call can start with
    // them and its file edits follow at once.
    m.feed({ { "sessionUpdate", "tool_call_update" }, { "toolCallId", "t1" }, { "rawInput", input }, { "title", "Edit a.txt" },
        { "content", diff } });
    m.feed(tool_done("t1", "completed", "done"));
    V types;
    J started, edits;
    for (auto const& e : m.events) {
        types.push_back(e["type"]);
        if (e["type"] == "tool_call_started")
            started = e;
        if (e["type"] == "file_edits")
            edits = e;
    }
    // The edits come between the start and the completion of the call, and the call starts exactly
    // once although three updates concern it.
    EXPECT_EQ(types, (V { "turn_started", "model_request_started", "tool_call_started", "file_edits", "tool_call_completed", "model_request_started" }));
    EXPECT_EQ(started["input"], input);
    EXPECT_EQ(started["title"], "Edit a.txt");
    ASSERT_EQ(edits["edits"].size(), 2u);
    EXPECT_EQ(edits["edits"][0]["change"], "update");
    EXPECT_EQ(edits["edits"][0]["unifiedDiff"], "@@ -1,3 +1,3 @@\n x\n-one\n+two\n y");
    EXPECT_EQ(edits["edits"][1]["change"], "add");
    // A new file has no old side, written as start 0 and length 0, and its single line is 1,1 on
    // the new side.
    EXPECT_EQ(edits["edits"][1]["unifiedDiff"], "@@ -0,0 +1,1 @@\n+fresh");

    // Nothing else waits for an input that never comes: the text after it,
    // a permission request (flush) or the turn's end starts the call as is.
    Mapped n;
    n.feed(tool_call("t2", "execute", nullptr));
    n.feed(chunk("after"));
    // The turn and model request events take places 0 and 1, so the held call comes at 2, ahead of
    // the text that released it.
    EXPECT_EQ(n.brief()[2], "tool_call_started");
    Mapped p;
    p.feed(tool_call("t3", "execute", J::object()));
    // One event comes out, not three: the turn was already opened when the call was fed, and just
    // the start of the call was held back.
    auto flushed = p.mapper.flush();
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_EQ(J::parse(encode_event(flushed[0]))["payload"]["input"], J::object());
    // A flushed call is no longer waiting, so a second flush must not start it again.
    EXPECT_TRUE(p.mapper.flush().empty());
}

TEST(AcpMapper, UnifiedDiffOfOneHunk)
{
    struct Case {
        char const* name;
        char const* old_text;
        char const* new_text;
        char const* diff;
    };
    Case const cases[] = {
        { "equal", "a\nb", "a\nb", "" },
        { "added line at the end", "a\nb", "a\nb\nc", "@@ -1,2 +1,3 @@\n a\n b\n+c" },
        { "all removed", "a\nb", "", "@@ -1,2 +0,0 @@\n-a\n-b" },
        { "context of three", "1\n2\n3\n4\n5\n6\n7\n8\n9", "1\n2\n3\n4\nX\n6\n7\n8\n9",
            "@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+X\n 6\n 7\n 8" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(acp::unified_diff(c.old_text, c.new_text), c.diff);
    }
}

TEST(AcpRecords, AdvertisedModesAndConfigurationIds)
{
    auto modes = acp::Modes::of(json::Json(J { { "modes", { { "availableModes", J::array({ { { "id", "plan" } }, { { "id", "default" } }, { { "id", 3 } } }) } } } }));
    // The entry whose id is a number is left out, and the others keep the order they were
    // advertised in.
    EXPECT_EQ(modes.ids, (V { "plan", "default" }));
    // The wishes are tried in the caller's order, not the agent's: "ask" is not advertised, so
    // "plan" is taken.
    EXPECT_EQ(modes.pick({ "ask", "plan", "default" }), "plan");
    // When none of the wishes is advertised, or no modes are known at all, the first wish is
    // returned, so a caller must not take the result as proof that the agent has that mode.
    EXPECT_EQ(modes.pick({ "code", "acceptEdits" }), "code");
    EXPECT_EQ(acp::Modes {}.pick({ "ask", "default" }), "ask");

    auto options = acp::ConfigOptions::of(json::Json(J { { "configOptions", J::array({ { { "id", "thought" }, { "category", "thought_level" } },
                                                                        { { "id", "model" }, { "category", "model" } } }) } }));
    // The option is looked up by its category and its own id is returned, "thought" in this case.
    // The second argument is the fallback, used below where there are no options.
    EXPECT_EQ(options.id_for("thought_level", "reasoning_effort"), "thought");
    EXPECT_EQ(options.id_for("model", "model"), "model");
    EXPECT_EQ(acp::ConfigOptions {}.id_for("thought_level", "reasoning_effort"), "reasoning_effort");
}
