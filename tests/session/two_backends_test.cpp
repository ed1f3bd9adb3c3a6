// Two drivers on one home and one session: the session's agent runs in one
// process only. 2026-12: both answered ok to a prompt for the same session,
// and two agents ran one conversation, writing one log.
#include "live_invoke.h"
#include "ops_support.h"

#include <csignal>

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;

namespace {

constexpr char const* SID = "0190a5b2-7c1e-7000-8000-00000000b0b0";

// A turn that answers and then keeps working.
J long_turn()
{
    J turn = J::array({
        { { "type", "system" }, { "subtype", "init" }, { "cwd", "/w" }, { "session_id", "${SESSION_ID}" },
            { "tools", J::array() }, { "mcp_servers", J::array() }, { "model", "sonnet" }, { "permissionMode", "default" } },
        { { "type", "assistant" }, { "session_id", "${SESSION_ID}" }, { "parent_tool_use_id", nullptr },
            { "message", { { "id", "msg_1" }, { "type", "message" }, { "role", "assistant" }, { "model", "sonnet" },
                             { "content", J::array({ { { "type", "text" }, { "text", "Working on it" } } }) }, { "stop_reason", nullptr } } } },
        { { "$sleep", 600 } },
    });
    return { { "turns", J::array({ turn, turn, turn }) } };
}

J prompt(std::string const& cwd, bool is_new)
{
    return { { "sessionId", SID }, { "prompt", "Refactor everything" }, { "attachmentPaths", J::array() },
        { "harness", "claude_code" }, { "model", "sonnet" }, { "effort", nullptr }, { "permissionMode", "manual" },
        { "fast", false }, { "cwd", cwd }, { "branch", nullptr }, { "useWorktree", false }, { "worktreeName", nullptr },
        { "isNewSession", is_new } };
}

} // namespace

TEST(TwoBackEnds, ASessionRunsItsAgentInOneProcessOnly)
{
    TempHome home;
    auto repo = fs::canonical(home.path()) / "repo";
    fs::create_directories(repo);
    git_out(repo, { "init", "-q", "-b", "main" });
    auto records = home.path() / "records";
    fs::create_directories(records);
    write_file(records / "script.json", long_turn().dump());
    std::vector<std::pair<std::string, std::string>> env {
        { "HOME", home.path().string() },
        { "PATH", agents_dir().string() + ":" + std::getenv("PATH") },
        { "FAKE_RECORD_DIR", records.string() },
        { "FAKE_CLAUDE_SCRIPT", (records / "script.json").string() },
    };
    auto launches = [&] { return fs::exists(records / "launches.jsonl") ? text_lines(records / "launches.jsonl").size() : 0u; };

    Live first(env, records / "first.err");
    first.send("send_msg", prompt(repo.string(), true));
    ASSERT_TRUE(first.reply(1).contains("ok")) << first.reply(1);
    first.event("assistant_text");
    ASSERT_EQ(launches(), 1u);
    pid_t first_agent = J::parse(text_lines(records / "launches.jsonl")[0])["pid"].get<pid_t>();

    {
        // A second driver, and a second prompt to it: refused, naming the
        // process that runs the session; no second agent starts.
        Live second(env, records / "second.err");
        second.send("send_msg", prompt(repo.string(), false));
        auto refused = second.reply(1);
        ASSERT_TRUE(refused.contains("err")) << refused;
        EXPECT_NE(refused["err"].dump().find("this session is running in another Tolk process (pid "
                      + std::to_string(first.pid()) + ")"),
            std::string::npos)
            << refused;
        second.finish();
    }
    EXPECT_EQ(launches(), 1u);

    // The owner is killed: the kernel lets its claim go, so a crash leaves
    // no session locked, and the next driver runs it.
    ::kill(first.pid(), SIGKILL);
    first.finish();
    ::kill(-first_agent, SIGKILL);
    ::kill(first_agent, SIGKILL);
    Live third(env, records / "third.err");
    third.send("send_msg", prompt(repo.string(), false));
    auto taken = third.reply(1);
    EXPECT_TRUE(taken.contains("ok")) << taken << "\n" << read_file(records / "third.err");
    wait_for([&] { return launches() == 2u; }, "the third driver's agent");
    third.finish();
}
