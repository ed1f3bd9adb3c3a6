// A line of a turn-ending kind ends the turn whatever its shape: Claude
// Code's result and Codex's turn/completed, each in shapes the readers
// cannot take (a string or null number, a missing key, a null list). The
// turn ends with the error the line carries, or with a plain word that the
// line could not be read; the line is recorded; the next prompt runs. Such a
// line once left the session in progress for good: every later prompt
// queued, and Stop answered ok and did nothing.
#include "live_invoke.h"
#include "ops_support.h"

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;

namespace {

constexpr char const* SID = "0190a5b2-7c1e-7000-8000-0000000e0d01";
constexpr char const* UNREAD = "the agent's turn ended with a line Tolk could not read";

J claude_usage() { return { { "input_tokens", 1 }, { "output_tokens", 1 }, { "cache_read_input_tokens", 0 }, { "cache_creation_input_tokens", 0 } }; }

J claude_success()
{
    return { { "type", "result" }, { "subtype", "success" }, { "is_error", false }, { "duration_ms", 1 }, { "result", "Hello" },
        { "session_id", "${SESSION_ID}" }, { "total_cost_usd", 0 }, { "usage", claude_usage() }, { "modelUsage", J::object() },
        { "num_turns", 1 } };
}

J claude_error()
{
    return { { "type", "result" }, { "subtype", "error_during_execution" }, { "is_error", true }, { "duration_ms", 1 },
        { "session_id", "${SESSION_ID}" }, { "total_cost_usd", 0 }, { "usage", claude_usage() }, { "modelUsage", J::object() },
        { "errors", J::array({ "the model went away" }) } };
}

// `edit` applied to `line`; a null value removes the key.
J with(J line, J const& edit)
{
    line.merge_patch(edit);
    return line;
}

J with_null(J line, char const* key)
{
    line[key] = nullptr;
    return line;
}

J codex_turn_end(J turn) { return { { "method", "turn/completed" }, { "params", { { "threadId", "${THREAD_ID}" }, { "turn", std::move(turn) } } } }; }

struct Shape {
    char const* name;
    J line;
    // The turn's end as logged: its status and final text (null: none).
    char const* status;
    J final_text;
};

std::vector<Shape> claude_shapes()
{
    auto success = claude_success();
    auto error = claude_error();
    auto no_cache = claude_usage();
    no_cache.erase("cache_read_input_tokens");
    no_cache.erase("cache_creation_input_tokens");
    return {
        { "a cost as a string", with(success, { { "total_cost_usd", "0.01" } }), "error", UNREAD },
        { "a null duration", with_null(success, "duration_ms"), "error", UNREAD },
        { "a null count of turns", with_null(success, "num_turns"), "error", UNREAD },
        { "no subtype", with(success, { { "subtype", nullptr } }), "error", UNREAD },
        { "no modelUsage", with(success, { { "modelUsage", nullptr } }), "error", UNREAD },
        { "a null is_error", with_null(success, "is_error"), "error", UNREAD },
        { "an error result with null errors", with_null(error, "errors"), "error", UNREAD },
        { "an error result with a string duration", with(error, { { "duration_ms", "1" } }), "error", "the model went away" },
        { "a failed sign-in with a null cost", with(with_null(success, "total_cost_usd"), { { "is_error", true }, { "result", "Not logged in · Please run /login" } }),
            "error", "Not logged in · Please run /login" },
        // The usage counts are the model API's: one left out reads as none.
        { "a usage without its cache counts", with(success, { { "usage", no_cache } }), "success", "Hello" },
    };
}

std::vector<Shape> codex_shapes()
{
    J failed = { { "id", "${TURN_ID}" }, { "status", "failed" }, { "error", { { "message", "stream disconnected" } } } };
    return {
        { "a null status", codex_turn_end({ { "id", "${TURN_ID}" }, { "status", nullptr } }), "error", UNREAD },
        { "a status that is a number", codex_turn_end({ { "id", "${TURN_ID}" }, { "status", 3 } }), "error", UNREAD },
        { "a turn without id", codex_turn_end({ { "status", "completed" } }), "error", UNREAD },
        { "a null turn", codex_turn_end(nullptr), "error", UNREAD },
        { "an error without message", codex_turn_end(with(failed, { { "error", { { "message", nullptr }, { "codexErrorInfo", "other" } } } })), "error", UNREAD },
        { "an error whose turn has no id", codex_turn_end(with(failed, { { "id", nullptr } })), "error", "stream disconnected" },
    };
}

struct TurnEndingLines : OpsFixture {
    std::unique_ptr<Live> live;
    int sent = 0;

    void start(J const& script)
    {
        auto records = home->path() / "records";
        fs::create_directories(records);
        write_file(records / "script.json", script.dump());
        live = std::make_unique<Live>(std::vector<std::pair<std::string, std::string>> {
                                          { "HOME", home->path().string() },
                                          { "PATH", agents_dir().string() + ":" + std::getenv("PATH") },
                                          { "FAKE_RECORD_DIR", records.string() },
                                          { "FAKE_CLAUDE_SCRIPT", (records / "script.json").string() },
                                          { "FAKE_CODEX_SCRIPT", (records / "script.json").string() },
                                      },
            records / "stderr.txt");
        sent = 0;
    }

    void send_prompt(char const* harness, char const* model, char const* text)
    {
        ++sent;
        live->send("send_msg", { { "sessionId", SID }, { "prompt", text }, { "attachmentPaths", J::array() },
                                   { "harness", harness }, { "model", model }, { "effort", nullptr }, { "permissionMode", "manual" },
                                   { "fast", false }, { "cwd", repo.string() }, { "branch", nullptr }, { "useWorktree", false },
                                   { "worktreeName", nullptr }, { "isNewSession", sent == 1 } });
        ASSERT_TRUE(live->reply(sent).contains("ok")) << live->reply(sent);
    }

    std::vector<J> turn_ends() const
    {
        std::vector<J> out;
        for (auto const& line : text_lines(log_of(SID)))
            if (auto e = J::parse(line); e["payload"]["type"] == "turn_completed")
                out.push_back(e["payload"]);
        return out;
    }

    void run(char const* harness, char const* model, J script, Shape const& shape, char const* kind_key, char const* kind)
    {
        SetUp();
        start(script);
        send_prompt(harness, model, "Say hello");
        wait_for([&] { return turn_ends().size() == 1; }, "the first turn's end");
        auto first = turn_ends().at(0);
        EXPECT_EQ(first["status"], shape.status);
        EXPECT_EQ(first.value("finalText", J()), shape.final_text) << first;

        // The session is free again: the next prompt reaches the agent and its turn ends.
        send_prompt(harness, model, "Again");
        wait_for([&] { return turn_ends().size() == 2; }, "the second turn's end");
        EXPECT_EQ(turn_ends().at(1)["status"], "success");
        live->finish();

        // A line the reader refused is kept in the failure log, as sent.
        std::size_t recorded = 0;
        for (auto const& line : text_lines(tolk() / "parse_failures.jsonl")) {
            auto failure = J::parse(line);
            auto raw = J::parse(failure["raw"].get<std::string>(), nullptr, false);
            if (raw.is_object() && raw.value(kind_key, "") == kind)
                ++recorded;
        }
        EXPECT_EQ(recorded, std::string(shape.status) == "success" ? 0u : 1u);
        EXPECT_NE(index().at(0).status, store::SessionStatus::InProgress);
        TearDown();
    }

    void TearDown() override
    {
        live.reset();
        OpsFixture::TearDown();
    }
};

} // namespace

TEST_F(TurnEndingLines, ClaudeCodesResultEndsTheTurnWhateverItsShape)
{
    for (auto const& shape : claude_shapes()) {
        SCOPED_TRACE(shape.name);
        J init = { { "type", "system" }, { "subtype", "init" }, { "cwd", "/w" }, { "session_id", "${SESSION_ID}" },
            { "tools", J::array() }, { "mcp_servers", J::array() }, { "model", "sonnet" }, { "permissionMode", "default" } };
        J answer = { { "type", "assistant" }, { "session_id", "${SESSION_ID}" },
            { "message", { { "id", "m1" }, { "model", "sonnet" }, { "role", "assistant" },
                             { "content", J::array({ { { "type", "text" }, { "text", "Hello" } } }) } } } };
        run("claude_code", "sonnet", { { "turns", J::array({ J::array({ init, answer, shape.line }) }) } }, shape, "type", "result");
    }
}

TEST_F(TurnEndingLines, CodexsTurnCompletedEndsTheTurnWhateverItsShape)
{
    for (auto const& shape : codex_shapes()) {
        SCOPED_TRACE(shape.name);
        J started = { { "method", "turn/started" }, { "params", { { "threadId", "${THREAD_ID}" }, { "turn", { { "id", "${TURN_ID}" } } } } } };
        J answer = { { "method", "item/completed" },
            { "params", { { "threadId", "${THREAD_ID}" }, { "item", { { "type", "agentMessage" }, { "id", "msg-1" }, { "text", "Hello" } } } } } };
        run("codex", "gpt-6-sol", { { "turns", J::array({ J::array({ started, answer, shape.line }) }) } }, shape, "method", "turn/completed");
    }
}

// 2026-12: a failed turn's text kept the keys its errors quoted, in the log
// and in the window, while the error events beside it were redacted. Each
// line of the table ends one turn; nothing shown or logged holds a key.
TEST_F(TurnEndingLines, AFailedTurnsTextIsRedactedAsAnErrorIs)
{
    struct Case {
        char const* name;
        J line;
        char const* secret;
        J before = nullptr; // a line of the turn before its end
    };
    auto error = claude_error();
    // Claude Code 2.1.358 gives an API error's text as an answer of its own
    // making, marked as that error, before the failed result.
    auto api_error = [](std::string text) {
        return J { { "type", "assistant" },
            { "message", { { "id", "0d1c9b7e-3f2a-4a5b-8c6d-7e8f9a0b1c2d" }, { "model", "<synthetic>" }, { "role", "assistant" },
                             { "type", "message" }, { "stop_reason", "stop_sequence" }, { "stop_sequence", "" },
                             { "usage", claude_usage() }, { "content", J::array({ { { "type", "text" }, { "text", text } } }) } } },
            { "parent_tool_use_id", nullptr }, { "session_id", "${SESSION_ID}" }, { "uuid", "26ce15d6-77d3-46ec-9c31-dab153186a08" },
            { "error", "invalid_request" }, { "is_api_error_message", true }, { "api_error_status", 400 } };
    };
    std::string const api_text = "API Error: 400 bad key sk-ant-api03-QQ_secret-99 rejected";
    Case const cases[] = {
        { "the API's error as an answer of Claude Code's making", with(claude_success(), { { "is_error", true }, { "result", api_text } }),
            "sk-ant-api03-QQ_secret-99", api_error(api_text) },
        { "an API key in errors", with(error, { { "errors", J::array({ "401: bad key sk-ant-api03-AbC_12-xyz" }) } }), "sk-ant-api03-AbC_12-xyz" },
        { "a token among errors", with(error, { { "errors", J::array({ "push failed", "remote: ghp_ABCDEFGHIJKLMNOPqrstuvwxyz0123 rejected" }) } }),
            "ghp_ABCDEFGHIJKLMNOPqrstuvwxyz0123" },
        { "a bearer header in a failed success", with(claude_success(), { { "is_error", true }, { "result", "Authorization: Bearer abc.def-ghi/+=" } }),
            "abc.def-ghi" },
        { "a URL's password in an unreadable result", with(error, { { "duration_ms", "1" }, { "errors", J::array({ "fetch https://me:hunter2pass@example.com/r" }) } }),
            "hunter2pass" },
        { "a web token beside a limit", with(error, { { "subtype", "error_max_turns" }, { "errors", J::array({ "tok eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0" }) } }),
            "dozjgNryP4J3jVmNHl0w5N_XgL0" },
        // Last: the agent that refused is started again for the next prompt.
        { "a password in a refused start", with(error, { { "errors", J::array({ "proxy password=zzz9secret" }) }, { "startup_failure_reason", "org_config_required_unavailable" } }),
            "zzz9secret" },
    };
    J init = { { "type", "system" }, { "subtype", "init" }, { "cwd", "/w" }, { "session_id", "${SESSION_ID}" },
        { "tools", J::array() }, { "mcp_servers", J::array() }, { "model", "sonnet" }, { "permissionMode", "default" } };
    J turns = J::array();
    for (auto const& c : cases)
        turns.push_back(c.before.is_null() ? J::array({ init, c.line }) : J::array({ init, c.before, c.line }));
    start({ { "turns", turns } });
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        send_prompt("claude_code", "sonnet", "Say hello");
        wait_for([&] { return turn_ends().size() == i + 1; }, "the turn's end");
        auto done = turn_ends().at(i);
        EXPECT_EQ(done["status"], "error");
        EXPECT_NE(done["finalText"].get<std::string>().find("[redacted]"), std::string::npos) << done;
    }
    auto shown = live->finish();
    auto logged = read_file(log_of(SID));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(logged.find(c.secret), std::string::npos);
        for (auto const& line : shown)
            EXPECT_EQ(line.find(c.secret), std::string::npos) << line;
    }
}
