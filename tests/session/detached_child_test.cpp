// An agent that starts a daemon (a child left behind in a group of its
// own, or setsid and a fork) which keeps its stdout open, then exits in the
// middle of a turn. The session once stayed "in_progress" for as long as
// the daemon lived: its reader waited for an end of file that the daemon
// held back, interrupts did nothing and later prompts queued for good. And
// the daemon outlived deleting, archiving and quitting (6 of 6). Now the
// turn ends at the agent's exit, and the daemon goes with the session.
#include "live_invoke.h"
#include "ops_support.h"

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <functional>
#include <thread>
#include <unistd.h>

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;

namespace {

constexpr char const* SID = "0190a5b2-7c1e-7000-8000-0000000de7a1";

// The daemon's unusual duration names it among the machine's processes,
// this test program's pid in it: another run of these tests beside this one
// has daemons of its own, never to be counted or killed here.
std::string const DAEMON_SECONDS = "307." + std::to_string(::getpid());

// The live processes whose command line is exactly `argv`.
std::vector<pid_t> processes_running(std::vector<std::string> const& argv)
{
    std::string wanted;
    for (auto const& a : argv)
        wanted += a + '\0';
    std::vector<pid_t> found;
    DIR* dir = ::opendir("/proc");
    while (auto* entry = dir ? ::readdir(dir) : nullptr) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        auto path = std::string("/proc/") + entry->d_name;
        std::string stat;
        try {
            stat = read_file(path + "/stat");
            if (read_file(path + "/cmdline") != wanted)
                continue;
        } catch (...) {
            continue;
        }
        auto state = stat.substr(stat.rfind(')') + 2, 1);
        if (state != "Z" && state != "X")
            found.push_back(std::stoi(entry->d_name));
    }
    if (dir)
        ::closedir(dir);
    return found;
}

std::vector<std::string> daemon_argv() { return { "sleep", DAEMON_SECONDS }; }

// The tool command's own duration, apart from the daemon's: the two tests
// may run at once.
std::string const TOOL_SECONDS = "311." + std::to_string(::getpid());

std::vector<std::string> tool_argv() { return { "sleep", TOOL_SECONDS }; }

J script(J spawn)
{
    J turn = J::array({
        { { "type", "system" }, { "subtype", "init" }, { "cwd", "/w" }, { "session_id", "${SESSION_ID}" },
            { "tools", J::array() }, { "mcp_servers", J::array() }, { "model", "sonnet" }, { "permissionMode", "default" } },
        { { "$spawn", std::move(spawn) } },
        { { "type", "stream_event" }, { "session_id", "${SESSION_ID}" },
            { "event", { { "type", "content_block_delta" }, { "index", 0 }, { "delta", { { "type", "text_delta" }, { "text", "Hal" } } } } } },
        { { "$exit", 3 } },
    });
    return { { "default", turn } };
}

// A turn whose agent starts a tool command (as Claude Code's Bash tool
// does), then streams and never reads again: a Stop reaches it only
// through the bound.
J deaf_script(J spawn)
{
    J turn = J::array({
        { { "type", "system" }, { "subtype", "init" }, { "cwd", "/w" }, { "session_id", "${SESSION_ID}" },
            { "tools", J::array() }, { "mcp_servers", J::array() }, { "model", "sonnet" }, { "permissionMode", "default" } },
        { { "$spawn", std::move(spawn) } },
        { { "type", "stream_event" }, { "session_id", "${SESSION_ID}" },
            { "event", { { "type", "message_start" }, { "message", { { "id", "msg_1" } } } } } },
        { { "type", "stream_event" }, { "session_id", "${SESSION_ID}" },
            { "event", { { "type", "content_block_start" }, { "index", 0 }, { "content_block", { { "type", "text" }, { "text", "" } } } } } },
        { { "type", "stream_event" }, { "session_id", "${SESSION_ID}" },
            { "event", { { "type", "content_block_delta" }, { "index", 0 }, { "delta", { { "type", "text_delta" }, { "text", "Hal" } } } } } },
        { { "$sleep", 300 } },
    });
    return { { "default", turn } };
}

struct DetachedChild : OpsFixture {
    std::unique_ptr<Live> live;
    fs::path records;

    void start(J const& spawn, J agent_script = nullptr, std::vector<std::pair<std::string, std::string>> extra = {})
    {
        records = home->path() / "records";
        fs::create_directories(records);
        write_file(records / "script.json", (agent_script.is_null() ? script(spawn) : agent_script).dump());
        std::vector<std::pair<std::string, std::string>> env {
            { "HOME", home->path().string() },
            { "PATH", agents_dir().string() + ":" + std::getenv("PATH") },
            { "FAKE_RECORD_DIR", records.string() },
            { "FAKE_CLAUDE_SCRIPT", (records / "script.json").string() },
        };
        env.insert(env.end(), extra.begin(), extra.end());
        live = std::make_unique<Live>(std::move(env), records / "stderr.txt");
    }

    void send_prompt(char const* text, bool is_new)
    {
        live->send("send_msg", { { "sessionId", SID }, { "prompt", text }, { "attachmentPaths", J::array() },
                                   { "harness", "claude_code" }, { "model", "sonnet" }, { "effort", nullptr },
                                   { "permissionMode", "manual" }, { "fast", false }, { "cwd", repo.string() },
                                   { "branch", nullptr }, { "useWorktree", false }, { "worktreeName", nullptr },
                                   { "isNewSession", is_new } });
    }

    std::size_t prompts_delivered() const
    {
        std::size_t n = 0;
        for (auto const& entry : fs::directory_iterator(records))
            if (entry.path().filename().string().starts_with("stdin-"))
                for (auto const& line : text_lines(entry.path()))
                    n += J::parse(line)["type"] == "user";
        return n;
    }

    void TearDown() override
    {
        live.reset();
        for (auto const& argv : { daemon_argv(), tool_argv() })
            for (auto pid : processes_running(argv))
                ::kill(pid, SIGKILL);
        OpsFixture::TearDown();
    }
};

} // namespace

TEST_F(DetachedChild, TheTurnEndsAtTheAgentsExitAndTheDaemonGoesWithTheSession)
{
    struct Shape {
        char const* name;
        J spawn;
    };
    Shape const shapes[] = {
        { "left in its own group", J(daemon_argv()) },
        { "setsid and a fork", J::array({ "setsid", "-f", "sleep", DAEMON_SECONDS }) },
    };
    enum class End { Delete, Archive, Quit };
    struct Ending {
        char const* name;
        End how;
    };
    Ending const endings[] = { { "deleted", End::Delete }, { "archived", End::Archive }, { "quit", End::Quit } };
    for (auto const& shape : shapes)
        for (auto const& ending : endings) {
            SCOPED_TRACE(std::string(shape.name) + ", then " + ending.name);
            SetUp();
            start(shape.spawn);
            send_prompt("Start the server", true);
            ASSERT_TRUE(live->reply(1).contains("ok")) << live->reply(1);
            wait_for([&] { return processes_running(daemon_argv()).size() == 1; }, "the daemon");
            // The agent is gone, the daemon holds its stdout: the turn ends anyway.
            wait_for([&] { return index().at(0).status != store::SessionStatus::InProgress; }, "the turn's end");
            auto error = live->event("error");
            EXPECT_NE(error["message"].get<std::string>().find("the agent exited before the turn ended"), std::string::npos);
            // The next prompt reaches a new agent.
            send_prompt("Again", false);
            ASSERT_TRUE(live->reply(2).contains("ok")) << live->reply(2);
            wait_for([&] { return prompts_delivered() == 2; }, "the second prompt at a new agent");
            wait_for([&] { return index().at(0).status != store::SessionStatus::InProgress; }, "the second turn's end");

            if (ending.how == End::Delete) {
                live->send("delete_session", { { "sessionId", SID } });
                ASSERT_TRUE(live->reply(3).contains("ok")) << live->reply(3);
            } else if (ending.how == End::Archive) {
                live->send("set_session_flags", { { "sessionId", SID }, { "archived", true } });
                ASSERT_TRUE(live->reply(3).contains("ok")) << live->reply(3);
            } else {
                live->finish();
            }
            wait_for([&] { return processes_running(daemon_argv()).empty(); }, "the daemon's end");
            TearDown();
        }
}

// 2026-12: past the Stop's bound the agent was ended, "so it was ended",
// but the tool command it had started ran on with parent 1 (2 of 2), and
// removing the worktree left it running in the deleted folder. Now the
// agent goes with all it started, in either shape.
TEST_F(DetachedChild, WhatTheAgentStartedEndsWithItPastTheStopsBound)
{
    struct Shape {
        char const* name;
        J spawn;
    };
    Shape const shapes[] = {
        { "a command in a session of its own", J(tool_argv()) },
        { "setsid and a fork", J::array({ "setsid", "-f", "sleep", TOOL_SECONDS }) },
    };
    for (auto const& shape : shapes) {
        SCOPED_TRACE(shape.name);
        SetUp();
        start(shape.spawn, deaf_script(shape.spawn), { { "TOLK_STOP_LIMIT_SECONDS", "1" } });
        send_prompt("Run the tests", true);
        ASSERT_TRUE(live->reply(1).contains("ok")) << live->reply(1);
        wait_for([&] { return processes_running(tool_argv()).size() == 1; }, "the tool command");
        live->events("delta");
        live->send("interrupt_session", { { "sessionId", SID } });
        EXPECT_EQ(live->reply(2), J({ { "id", 2 }, { "ok", nullptr } }));
        auto notices = live->all("error");
        wait_for([&] {
            notices = live->all("error");
            return !notices.empty();
        }, "the bound's notice");
        EXPECT_EQ(notices.back()["message"],
            "the agent did not stop within 1s, so it was ended \u2014 send a message to start it again");
        wait_for([&] { return processes_running(tool_argv()).empty(); }, "the tool command's end");
        TearDown();
    }
}
