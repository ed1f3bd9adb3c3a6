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
#include <set>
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

namespace {

// Payload types shown and never logged.
bool shown_only(std::string const& type)
{
    static std::set<std::string> const TYPES { "delta", "usage_update", "permission_requested", "questions_asked",
        "permission_decided", "model_request_started" };
    return TYPES.contains(type);
}

struct Stopped {
    std::vector<std::string> lines; // what the driver printed
    bool fired = false;             // killed before the turn was done
};

// One new session's first turn through a driver that crash_at.so ends with
// SIGKILL at the n-th open of the session's log for writing.
Stopped run_turn_stopped_at(int n, std::vector<std::pair<std::string, std::string>> const& agent_env)
{
    TempHome home;
    ::setenv("HOME", home.path().c_str(), 1);
    store::forget_home_app_dir_for_tests();
    auto repo = fs::canonical(home.path()) / "repo";
    fs::create_directories(repo);
    git_out(repo, { "init", "-q", "-b", "main" });
    auto records = home.path() / "records";
    auto crash = home.path() / "crash";
    fs::create_directories(records);
    fs::create_directories(crash);
    auto log = home.tolk() / "sessions" / (std::string(SID) + ".jsonl");
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    std::vector<std::pair<std::string, std::string>> env {
        { "HOME", home.path().string() },
        { "PATH", agents_dir().string() + ":" + std::getenv("PATH") },
        { "FAKE_RECORD_DIR", records.string() },
        { "LD_PRELOAD", fixtures_dir() + "/crash_at.so" },
        { "CRASH_AT_N", std::to_string(n) },
        { "CRASH_AT_UNDER", log.string() },
        { "CRASH_AT_DIR", crash.string() },
        // A sanitized build would refuse a library before its runtime.
        { "ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0" },
    };
    env.insert(env.end(), agent_env.begin(), agent_env.end());
    Stopped out;
    {
        Live live(env, records / "stderr.txt");
        live.send("send_msg", { { "sessionId", SID }, { "prompt", "Say hello" }, { "attachmentPaths", J::array() },
                                  { "harness", "claude_code" }, { "model", "sonnet" }, { "effort", nullptr }, { "permissionMode", "manual" },
                                  { "fast", false }, { "cwd", repo.string() }, { "branch", nullptr }, { "useWorktree", false },
                                  { "worktreeName", nullptr }, { "isNewSession", true } });
        try {
            live.event("turn_completed");
        } catch (std::runtime_error const&) {
            // Killed before the turn ended.
        }
        out.lines = live.finish();
    }
    for (auto const& line : text_lines(records / "launches.jsonl"))
        test::kill_if_ours(J::parse(line)["pid"].get<pid_t>(), "FAKE_RECORD_DIR=" + records.string());
    std::set<std::string> logged;
    for (auto const& line : text_lines(log)) {
        if (auto event = J::parse(line, nullptr, false); event.is_object())
            logged.insert(event.value("id", ""));
    }
    for (auto const& line : out.lines) {
        auto printed = J::parse(line, nullptr, false);
        if (!printed.is_object() || printed.value("event", "") != "agent_event")
            continue;
        auto const& event = printed["payload"];
        auto type = event["payload"]["type"].get<std::string>();
        if (shown_only(type))
            continue;
        EXPECT_TRUE(logged.contains(event["id"].get<std::string>())) << "shown, not logged: " << event.dump();
    }
    out.fired = fs::exists(crash / "fired");
    return out;
}

} // namespace

// 2026-12: an event was emitted before it was appended to the log, so a
// driver whose input closed on seeing a turn's end (and a quit, or a kill,
// between the two) lost that line from the log while the page had it. The
// driver is killed at each of the log's appends in turn: whatever it had
// printed by then is in the log.
TEST(QuitWhileWorking, EveryEventShownIsInTheLogWhereverTheDriverEnds)
{
    struct Case {
        char const* name;
        std::vector<std::pair<std::string, std::string>> env;
    };
    Case const cases[] = {
        { "a turn", {} },
        { "a refused start", { { "FAKE_CLAUDE_STARTUP_FAILURE", "cli_version_too_old:Update Claude Code." } } },
    };
    // More opens than a first turn makes: a loop past it is a fault.
    constexpr int MAX_OPENS = 40;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        int n = 1;
        for (;; ++n) {
            ASSERT_LE(n, MAX_OPENS);
            SCOPED_TRACE("killed at the log's open " + std::to_string(n));
            if (!run_turn_stopped_at(n, c.env).fired)
                break;
        }
        // The prompt and the turn's end at least.
        EXPECT_GE(n - 1, 2);
    }
}
