// The driver ending while an agent works: at the end of its input, and on
// SIGTERM, the agent and everything it started are gone by the time the
// process has ended, also a child that ignores SIGTERM and a grandchild.
// 2026-12: they lived on with parent 1 and kept changing the repository.
#include "live_invoke.h"
#include "ops_support.h"
#include "support/proc.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

using namespace tolk;
using namespace tolk::test;
using J = nlohmann::json;

namespace {

constexpr char const* SID = "0190a5b2-7c1e-7000-8000-00000000a017";

// A child of the agent that ignores SIGTERM, with a grandchild (a plain
// sleep) whose pid it records.
J stubborn_child(fs::path const& grandchild_file)
{
    return J::array({ "python3", "-c",
        "import signal, subprocess, sys, time\n"
        "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
        "p = subprocess.Popen(['sleep', '600'])\n"
        "open(sys.argv[1] + '.tmp', 'w').write(str(p.pid))\n"
        "import os; os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n"
        "time.sleep(600)\n",
        grandchild_file.string() });
}

// A turn that starts the child and never ends.
J claude_script(fs::path const& grandchild_file)
{
    J turn = J::array({
        { { "type", "system" }, { "subtype", "init" }, { "cwd", "/w" }, { "session_id", "${SESSION_ID}" },
            { "tools", J::array() }, { "mcp_servers", J::array() }, { "model", "sonnet" }, { "permissionMode", "default" } },
        { { "$spawn", stubborn_child(grandchild_file) } },
        { { "type", "assistant" }, { "session_id", "${SESSION_ID}" }, { "parent_tool_use_id", nullptr },
            { "message", { { "id", "msg_1" }, { "type", "message" }, { "role", "assistant" }, { "model", "sonnet" },
                             { "content", J::array({ { { "type", "text" }, { "text", "Working on it" } } }) }, { "stop_reason", nullptr } } } },
        { { "$sleep", 600 } },
    });
    return { { "turns", J::array({ turn }) } };
}

std::optional<pid_t> pid_in(fs::path const& file)
{
    std::ifstream in(file);
    long pid = 0;
    if (in >> pid && pid > 0)
        return static_cast<pid_t>(pid);
    return std::nullopt;
}

// Gone: exited (a zombie waits only for its new parent to reap it) or no
// such process.
bool gone(pid_t pid)
{
    // read(2): an ifstream throws when the process is reaped mid-read
    auto text = test::read_proc("/proc/" + std::to_string(pid) + "/stat");
    auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

bool wait_for(std::function<bool()> done, std::chrono::seconds limit = EVENT_WAIT)
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace

TEST(QuitWhileWorking, TheEndOfTheInputAndSigtermStopTheAgentAndWhatItStarted)
{
    struct Case { char const* name; bool sigterm; };
    for (Case const c : { Case { "the end of the input", false }, Case { "SIGTERM", true } }) {
        SCOPED_TRACE(c.name);
        TempHome home;
        auto repo = fs::canonical(home.path()) / "repo";
        fs::create_directories(repo);
        git_out(repo, { "init", "-q", "-b", "main" });
        auto records = home.path() / "records";
        fs::create_directories(records);
        auto grandchild_file = records / "grandchild.txt";
        write_file(records / "script.json", claude_script(grandchild_file).dump());
        Live live({
            { "HOME", home.path().string() },
            { "PATH", agents_dir().string() + ":" + std::getenv("PATH") },
            { "FAKE_RECORD_DIR", records.string() },
            { "FAKE_CLAUDE_SCRIPT", (records / "script.json").string() },
        }, records / "stderr.txt");
        live.send("send_msg", { { "sessionId", SID }, { "prompt", "Refactor everything" }, { "attachmentPaths", J::array() },
                                  { "harness", "claude_code" }, { "model", "sonnet" }, { "effort", nullptr }, { "permissionMode", "manual" },
                                  { "fast", false }, { "cwd", repo.string() }, { "branch", nullptr }, { "useWorktree", false },
                                  { "worktreeName", nullptr }, { "isNewSession", true } });
        ASSERT_TRUE(live.reply(1).contains("ok")) << live.reply(1);
        live.event("assistant_text");

        auto launches = text_lines(records / "launches.jsonl");
        ASSERT_FALSE(launches.empty());
        pid_t agent = J::parse(launches[0])["pid"].get<pid_t>();
        std::optional<pid_t> child, grandchild;
        ASSERT_TRUE(wait_for([&] {
            child = pid_in(records / ("spawned-" + std::to_string(agent) + ".txt"));
            grandchild = pid_in(grandchild_file);
            return child && grandchild;
        })) << "the agent's child did not start";
        ASSERT_FALSE(gone(agent) || gone(*child) || gone(*grandchild));

        if (c.sigterm) {
            ASSERT_EQ(::kill(live.pid(), SIGTERM), 0);
        }
        live.finish();
        // Signals land at once; a process killed a moment ago may still be
        // on its way out.
        for (auto [what, pid] : { std::pair { "agent", agent }, std::pair { "child", *child }, std::pair { "grandchild", *grandchild } }) {
            EXPECT_TRUE(wait_for([pid = pid] { return gone(pid); }, std::chrono::seconds(10))) << "the " << what << " lives on";
            if (!gone(pid))
                ::kill(pid, SIGKILL);
        }
    }
}

// 2026-12: a title run waiting for a model that never answers lived on with
// parent 1 after the driver ended, holding its request open.
TEST(QuitWhileWorking, ATitleRunWaitingForItsModelEndsWithTheDriver)
{
    struct Case { char const* name; bool sigterm; };
    for (Case const c : { Case { "the end of the input", false }, Case { "SIGTERM", true } }) {
        SCOPED_TRACE(c.name);
        TempHome home;
        auto repo = fs::canonical(home.path()) / "repo";
        fs::create_directories(repo);
        git_out(repo, { "init", "-q", "-b", "main" });
        auto records = home.path() / "records";
        fs::create_directories(records);
        write_file(records / "script.json", claude_script(records / "grandchild.txt").dump());
        auto title_record = records / "title.json";
        Live live({
            { "HOME", home.path().string() },
            { "PATH", agents_dir().string() + ":" + std::getenv("PATH") },
            { "FAKE_RECORD_DIR", records.string() },
            { "FAKE_CLAUDE_SCRIPT", (records / "script.json").string() },
            { "FAKE_TITLE_RECORD", title_record.string() },
            { "FAKE_TITLE_SLEEP", "600" },
        }, records / "stderr.txt");
        live.send("send_msg", { { "sessionId", SID }, { "prompt", "Refactor everything" }, { "attachmentPaths", J::array() },
                                  { "harness", "claude_code" }, { "model", "sonnet" }, { "effort", nullptr }, { "permissionMode", "manual" },
                                  { "fast", false }, { "cwd", repo.string() }, { "branch", nullptr }, { "useWorktree", false },
                                  { "worktreeName", nullptr }, { "isNewSession", true } });
        ASSERT_TRUE(live.reply(1).contains("ok")) << live.reply(1);
        std::optional<pid_t> title;
        ASSERT_TRUE(wait_for([&] {
            std::ifstream in(title_record);
            std::string text((std::istreambuf_iterator<char>(in)), {});
            auto j = J::parse(text, nullptr, false);
            if (j.is_object() && j.contains("pid"))
                title = j["pid"].get<pid_t>();
            return title.has_value();
        })) << "the title run did not start";
        ASSERT_FALSE(gone(*title));

        if (c.sigterm) {
            ASSERT_EQ(::kill(live.pid(), SIGTERM), 0);
        }
        live.finish();
        EXPECT_TRUE(wait_for([&] { return gone(*title); }, std::chrono::seconds(10))) << "the title run lives on";
        if (!gone(*title))
            ::kill(*title, SIGKILL);
    }
}
