// The real application under Xvfb, quit while an agent's turn runs: by a
// second Ctrl+Q, and by SIGTERM. When the process has ended, the agent, a
// child of it that ignores SIGTERM and that child's own child are gone too.
// 2026-12: a busy agent and its children lived on with parent 1 and kept
// changing the repository (one was still there 16 minutes later).
// gtest before Xlib: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include "support/proc.h"
#include "support/window_x.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tolk;
using tolk::test::tolk_cli;
using tolk::test::wait_until;
namespace fs = std::filesystem;

namespace {

constexpr auto SOCKET_WAIT = std::chrono::seconds(120);
constexpr auto STARTED_WAIT = std::chrono::seconds(60);
constexpr auto EXIT_WAIT = std::chrono::seconds(60);

// The fake claude's turn: it starts a child that ignores SIGTERM (which
// starts a sleep and records its pid), answers, and never ends the turn.
std::string script(fs::path const& grandchild_file)
{
    std::string child = R"(["python3","-c","import os, signal, subprocess, sys, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\np = subprocess.Popen(['sleep', '600'])\nopen(sys.argv[1] + '.tmp', 'w').write(str(p.pid))\nos.rename(sys.argv[1] + '.tmp', sys.argv[1])\ntime.sleep(600)\n",")"
        + grandchild_file.string() + R"("])";
    return R"({"turns":[[
        {"type":"system","subtype":"init","cwd":"/w","session_id":"${SESSION_ID}","tools":[],"mcp_servers":[],"model":"opus","permissionMode":"default"},
        {"$spawn":)" + child + R"(},
        {"type":"assistant","session_id":"${SESSION_ID}","message":{"id":"m1","model":"opus","role":"assistant","content":[{"type":"text","text":"Working on it"}]}},
        {"$sleep":600}
    ]]})";
}

std::optional<pid_t> pid_in(fs::path const& file)
{
    std::ifstream in(file);
    long pid = 0;
    if (in >> pid && pid > 0)
        return static_cast<pid_t>(pid);
    return std::nullopt;
}

std::optional<pid_t> agent_pid(fs::path const& records)
{
    std::ifstream in(records / "launches.jsonl");
    std::string line;
    if (!std::getline(in, line))
        return std::nullopt;
    auto at = line.find("\"pid\": ");
    if (at == std::string::npos)
        return std::nullopt;
    return static_cast<pid_t>(std::stol(line.substr(at + 7)));
}

// Exited (a zombie only waits for its new parent) or no such process.
bool gone(pid_t pid)
{
    // read(2): an ifstream throws when the process is reaped mid-read
    auto text = test::read_proc("/proc/" + std::to_string(pid) + "/stat");
    auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

enum class Quit { SecondCtrlQ, Sigterm };

void quit_with_a_turn_running(Quit how)
{
    test::TempHome home;
    fs::path repo = test::add_project(home, "repo");
    fs::path records = home.path() / "records";
    fs::create_directories(records);
    fs::path grandchild_file = records / "grandchild.txt";
    test::write_file(records / "script.json", script(grandchild_file));

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "needs a display (run under xvfb-run)";
    pid_t app = test::start_app(home.path(), { .records = records, .env = { { "FAKE_CLAUDE_SCRIPT", (records / "script.json").string() } } });
    test::Reap reap { app };
    Window window = test::wait_for_window(display, "Tolk", app, SOCKET_WAIT);
    ASSERT_NE(window, 0u) << "no window";
    std::string listed;
    ASSERT_TRUE(wait_until([&] { return (listed = tolk_cli(home.path(), "ls")).find("tolk:") == std::string::npos; }, SOCKET_WAIT))
        << listed;
    auto made = tolk_cli(home.path(), "new --project " + repo.string() + " --harness claude_code Refactor everything");
    ASSERT_EQ(made.find("tolk:"), std::string::npos) << made;

    std::optional<pid_t> agent, child, grandchild;
    ASSERT_TRUE(wait_until([&] {
        agent = agent_pid(records);
        if (agent)
            child = pid_in(records / ("spawned-" + std::to_string(*agent) + ".txt"));
        grandchild = pid_in(grandchild_file);
        return agent && child && grandchild;
    }, STARTED_WAIT)) << "the agent's turn did not start its child";
    ASSERT_FALSE(gone(*agent) || gone(*child) || gone(*grandchild));

    if (how == Quit::Sigterm) {
        ASSERT_EQ(::kill(app, SIGTERM), 0);
    } else {
        // No window manager: the focus is given, not left to the pointer.
        XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
        XSync(display, False);
        test::chord(display, { XK_Control_L }, XK_q); // asks the front end
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        test::chord(display, { XK_Control_L }, XK_q); // while pending: quits
    }
    int status = 0;
    pid_t done = 0;
    ASSERT_TRUE(wait_until([&] { return (done = waitpid(app, &status, WNOHANG)) == app; }, EXIT_WAIT)) << "the application did not end";
    reap.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    // Signals land at once; a process killed a moment ago may still be on
    // its way out.
    for (auto [what, pid] : { std::pair { "agent", *agent }, std::pair { "child", *child }, std::pair { "grandchild", *grandchild } }) {
        EXPECT_TRUE(wait_until([pid = pid] { return gone(pid); }, std::chrono::seconds(10))) << "the " << what << " lives on";
        if (!gone(pid))
            ::kill(pid, SIGKILL);
    }
    XCloseDisplay(display);
}

} // namespace

TEST(QuitAgents, ASecondCtrlQWithATurnRunningLeavesNoAgentProcess)
{
    quit_with_a_turn_running(Quit::SecondCtrlQ);
}

TEST(QuitAgents, SigtermWithATurnRunningLeavesNoAgentProcess)
{
    quit_with_a_turn_running(Quit::Sigterm);
}
