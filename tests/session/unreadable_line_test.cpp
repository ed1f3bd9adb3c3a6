// A line of bytes that are not UTF-8 in the middle of a turn, for every
// agent: the turn still ends, the line is recorded, and the next prompt is
// delivered and answered. Codex's reader once ended at such a line while
// codex ran on: the session stayed in progress and later prompts queued
// for good.
#include "live_invoke.h"
#include "ops_support.h"

#include <chrono>
#include <functional>
#include <thread>

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;

namespace {

// One fixed id serves every agent in turn, because each case runs between its own SetUp and
// TearDown.
constexpr char const* SID = "0190a5b2-7c1e-7000-8000-0000000bad01";
// 0xFF 0xFE: each character goes out as one byte.
constexpr char const* NOT_UTF8 = "\u00ff\u00fe";
// What the readers make of it.
constexpr char const* REPLACED = "\ufffd\ufffd";

// The bad line comes after init and before the assistant message, so both "Hello" and the result
// that ends the turn lie beyond it. A reader that stopped there would log neither. The one turn
// stands under "default", and the test expects it to answer both prompts.
J claude_script()
{
    J turn = J::array({
        { { "type", "system" }, { "subtype", "init" }, { "cwd", "/w" }, { "session_id", "${SESSION_ID}" },
            { "tools", J::array() }, { "mcp_servers", J::array() }, { "model", "sonnet" }, { "permissionMode", "default" } },
        { { "$bytes", NOT_UTF8 } },
        { { "type", "assistant" }, { "session_id", "${SESSION_ID}" },
            { "message", { { "id", "m1" }, { "model", "sonnet" }, { "role", "assistant" },
                             { "content", J::array({ { { "type", "text" }, { "text", "Hello" } } }) } } } },
        { { "type", "result" }, { "subtype", "success" }, { "is_error", false }, { "duration_ms", 1 }, { "result", "Hello" },
            { "session_id", "${SESSION_ID}" }, { "total_cost_usd", 0 },
            { "usage", { { "input_tokens", 1 }, { "output_tokens", 1 }, { "cache_read_input_tokens", 0 }, { "cache_creation_input_tokens", 0 } } },
            { "modelUsage", J::object() } },
    });
    return { { "default", turn } };
}

// As for claude, the text and the turn's end both follow the bad line, here as a completed item
// and "turn/completed".
J codex_script()
{
    J turn = J::array({
        { { "method", "turn/started" }, { "params", { { "threadId", "${THREAD_ID}" }, { "turn", { { "id", "${TURN_ID}" } } } } } },
        { { "$bytes", NOT_UTF8 } },
        { { "method", "item/completed" },
            { "params", { { "threadId", "${THREAD_ID}" }, { "item", { { "type", "agentMessage" }, { "id", "msg-1" }, { "text", "Hello" } } } } } },
        { { "method", "turn/completed" },
            { "params", { { "threadId", "${THREAD_ID}" }, { "turn", { { "id", "${TURN_ID}" }, { "status", "completed" } } } } } },
    });
    return { { "default", turn } };
}

// The bad line falls between two chunks of one message, "Hel" and "lo". The test expects a single
// "Hello", so the line must neither drop a chunk nor split the text in two.
J acp_script()
{
    J turn = J::array({
        { { "update", { { "sessionUpdate", "agent_message_chunk" }, { "content", { { "type", "text" }, { "text", "Hel" } } } } } },
        { { "bytes", NOT_UTF8 } },
        { { "update", { { "sessionUpdate", "agent_message_chunk" }, { "content", { { "type", "text" }, { "text", "lo" } } } } } },
        { { "end", { { "stopReason", "end_turn" } } } },
    });
    // The turn is listed twice, once for each prompt the test sends.
    return { { "turns", J::array({ turn, turn }) } };
}

struct UnreadableLines : OpsFixture {
    std::unique_ptr<Live> live;

    struct Case {
        char const* harness;
        char const* model;
        J script;
        std::vector<std::pair<std::string, std::string>> env;
    };

    // Needs the home that SetUp makes. One script file is named in all three script variables, so
    // a case needs no variable of its own to have its script found; what c.env holds is added at
    // the end.
    void start(Case const& c)
    {
        auto records = home->path() / "records";
        fs::create_directories(records);
        write_file(records / "script.json", c.script.dump());
        std::vector<std::pair<std::string, std::string>> env = {
            { "HOME", home->path().string() },
            { "PATH", agents_dir().string() + ":" + std::getenv("PATH") },
            { "FAKE_RECORD_DIR", records.string() },
            { "FAKE_CLAUDE_SCRIPT", (records / "script.json").string() },
            { "FAKE_CODEX_SCRIPT", (records / "script.json").string() },
            { "FAKE_ACP_SCRIPT", (records / "script.json").string() },
        };
        env.insert(env.end(), c.env.begin(), c.env.end());
        live = std::make_unique<Live>(std::move(env), records / "stderr.txt");
    }

    // Both prompts go to the same SID; only is_new tells the one that creates the session from the
    // one that continues it.
    void send_prompt(Case const& c, char const* text, bool is_new)
    {
        live->send("send_msg", { { "sessionId", SID }, { "prompt", text }, { "attachmentPaths", J::array() },
                                   { "harness", c.harness }, { "model", c.model }, { "effort", nullptr }, { "permissionMode", "manual" },
                                   { "fast", false }, { "cwd", repo.string() }, { "branch", nullptr }, { "useWorktree", false },
                                   { "worktreeName", nullptr }, { "isNewSession", is_new } });
    }

    std::size_t logged_turn_ends() const
    {
        std::size_t n = 0;
        // The comparison is added as 0 or 1, so this counts the turn_completed events in the log.
        for (auto const& line : text_lines(log_of(SID)))
            n += J::parse(line)["payload"]["type"] == "turn_completed";
        return n;
    }

    // Runs at the end of each case and once more from the test framework, when live is already
    // empty and the reset does nothing. After a failed ASSERT it is the framework's call that
    // drops the running process, before the base fixture is torn down.
    void TearDown() override
    {
        live.reset();
        OpsFixture::TearDown();
    }
};

} // namespace

TEST_F(UnreadableLines, ALineThatIsNotUtf8EndsNeitherTheTurnNorTheSessionForEveryAgent)
{
    Case const cases[] = {
        { "claude_code", "sonnet", claude_script(), {} },
        { "codex", "gpt-6-sol", codex_script(), {} },
        { "pi", "", J::object(), { { "FAKE_PI_MODE", "turns" }, { "FAKE_PI_RUN", "bytes" } } },
        { "fx", "", acp_script(), {} },
        { "grok", "", acp_script(), {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.harness);
        SetUp();
        start(c);
        send_prompt(c, "Say hello", true);
        // Replies are numbered by request within one process, so this prompt is 1 and the next is
        // 2. A failed ASSERT leaves the whole test, and the agents after this one are not tried.
        ASSERT_TRUE(live->reply(1).contains("ok")) << live->reply(1);
        // A reader stuck at the bad line shows here: no turn end is logged and the wait runs out.
        wait_for([&] { return logged_turn_ends() == 1; }, "the first turn's end");

        // The next prompt reaches the agent, which answers it.
        send_prompt(c, "Again", false);
        ASSERT_TRUE(live->reply(2).contains("ok")) << live->reply(2);
        wait_for([&] { return logged_turn_ends() == 2; }, "the second turn's end");
        live->finish();

        std::vector<std::string> answers;
        for (auto const& line : text_lines(log_of(SID)))
            if (auto e = J::parse(line); e["payload"]["type"] == "assistant_text")
                answers.push_back(e["payload"]["text"]);
        EXPECT_EQ(answers, (std::vector<std::string> { "Hello", "Hello" }));
        std::size_t recorded = 0;
        for (auto const& line : text_lines(tolk() / "parse_failures.jsonl")) {
            auto failure = J::parse(line);
            // Other failures are passed over. Each of the two bytes is invalid by itself and
            // becomes one U+FFFD, hence two in REPLACED.
            if (failure["raw"] == REPLACED) {
                EXPECT_EQ(failure["sessionId"], SID);
                ++recorded;
            }
        }
        // One bad line in each of two turns makes two records; fewer means one was dropped, more
        // that one was recorded twice.
        EXPECT_EQ(recorded, 2u);
        EXPECT_NE(index().at(0).status, store::SessionStatus::InProgress);
        TearDown();
    }
}
