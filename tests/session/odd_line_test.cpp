// A line with a repeated key and a number beyond a double's range in the
// middle of a turn, for every agent: what can be read of it is read (the
// last of the repeated keys), the oddities are recorded, and the turn goes
// on. The strict reader once refused such a line whole: its text was
// missing from the conversation and only parse_failures.jsonl had it.
#include "live_invoke.h"
#include "ops_support.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;

namespace {

constexpr char const* SID = "0190a5b2-7c1e-7000-8000-00000000dd01";

std::string const CLAUDE_LINE = R"({"type":"assistant","session_id":"${SESSION_ID}","message":{"id":"m1","model":"sonnet",)"
                                R"("role":"assistant","content":[{"type":"text","text":"Wrong","text":"Hello"}],"weight":1e999}})";
std::string const CODEX_LINE = R"({"method":"item/completed","params":{"threadId":"${THREAD_ID}","item":{"type":"agentMessage",)"
                               R"("id":"msg-1","text":"Wrong","text":"Hello","weight":1e999}}})";
std::string const PI_LINE = R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","contentIndex":0,)"
                            R"("delta":"Wrong","delta":"Hello"},"weight":1e999})";
std::string const ACP_LINE = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"${SESSION_ID}","update":)"
                             R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Wrong","text":"Hello"}},"weight":1e999}})";

J claude_script()
{
    J turn = J::array({
        { { "type", "system" }, { "subtype", "init" }, { "cwd", "/w" }, { "session_id", "${SESSION_ID}" },
            { "tools", J::array() }, { "mcp_servers", J::array() }, { "model", "sonnet" }, { "permissionMode", "default" } },
        { { "$raw", CLAUDE_LINE } },
        { { "type", "result" }, { "subtype", "success" }, { "is_error", false }, { "duration_ms", 1 }, { "result", "Hello" },
            { "session_id", "${SESSION_ID}" }, { "total_cost_usd", 0 },
            { "usage", { { "input_tokens", 1 }, { "output_tokens", 1 }, { "cache_read_input_tokens", 0 }, { "cache_creation_input_tokens", 0 } } },
            { "modelUsage", J::object() } },
    });
    return { { "default", turn } };
}

J codex_script()
{
    J turn = J::array({
        { { "method", "turn/started" }, { "params", { { "threadId", "${THREAD_ID}" }, { "turn", { { "id", "${TURN_ID}" } } } } } },
        { { "$raw", CODEX_LINE } },
        { { "method", "turn/completed" },
            { "params", { { "threadId", "${THREAD_ID}" }, { "turn", { { "id", "${TURN_ID}" }, { "status", "completed" } } } } } },
    });
    return { { "default", turn } };
}

J acp_script()
{
    J turn = J::array({ { { "bytes", ACP_LINE } }, { { "end", { { "stopReason", "end_turn" } } } } });
    return { { "turns", J::array({ turn }) } };
}

struct OddLines : OpsFixture {
    std::unique_ptr<Live> live;

    struct Case {
        char const* harness;
        char const* model;
        J script;
        std::vector<std::pair<std::string, std::string>> env;
        std::string duplicate; // the repeated key
    };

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

    std::size_t logged_turn_ends() const
    {
        std::size_t n = 0;
        for (auto const& line : text_lines(log_of(SID)))
            n += J::parse(line)["payload"]["type"] == "turn_completed";
        return n;
    }

    void TearDown() override
    {
        live.reset();
        OpsFixture::TearDown();
    }
};

} // namespace

TEST_F(OddLines, ALineWithARepeatedKeyOrAHugeNumberIsReadAsFarAsItCanBeForEveryAgent)
{
    Case const cases[] = {
        { "claude_code", "sonnet", claude_script(), {}, "text" },
        { "codex", "gpt-6-sol", codex_script(), {}, "text" },
        { "pi", "", J::object(), { { "FAKE_PI_MODE", "turns" }, { "FAKE_PI_RUN", "odd" } }, "delta" },
        { "fx", "", acp_script(), {}, "text" },
        { "grok", "", acp_script(), {}, "text" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.harness);
        SetUp();
        start(c);
        live->send("send_msg", { { "sessionId", SID }, { "prompt", "Say hello" }, { "attachmentPaths", J::array() },
                                   { "harness", c.harness }, { "model", c.model }, { "effort", nullptr }, { "permissionMode", "manual" },
                                   { "fast", false }, { "cwd", repo.string() }, { "branch", nullptr }, { "useWorktree", false },
                                   { "worktreeName", nullptr }, { "isNewSession", true } });
        ASSERT_TRUE(live->reply(1).contains("ok")) << live->reply(1);
        wait_for([&] { return logged_turn_ends() == 1; }, "the turn's end");
        live->finish();

        std::string text;
        for (auto const& line : text_lines(log_of(SID)))
            if (auto e = J::parse(line); e["payload"]["type"] == "assistant_text")
                text += e["payload"]["text"].get<std::string>();
        EXPECT_EQ(text, "Hello");
        std::vector<std::string> recorded;
        for (auto const& line : text_lines(tolk() / "parse_failures.jsonl")) {
            auto failure = J::parse(line);
            // Only the odd line: the fakes' other lines are not this test's.
            if (failure["raw"].get<std::string>().find("\"Wrong\"") == std::string::npos)
                continue;
            EXPECT_EQ(failure["sessionId"], SID);
            recorded.push_back(failure["stage"].get<std::string>() + ": " + failure["detail"].get<std::string>());
        }
        std::sort(recorded.begin(), recorded.end());
        EXPECT_EQ(recorded, (std::vector<std::string> { "oddity: duplicate field `" + c.duplicate + "`, the last one read",
                                "oddity: number out of range, kept as its text: 1e999" }));
        TearDown();
    }
}
