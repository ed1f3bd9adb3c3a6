// The real application under Xvfb on a home holding one project and three of
// its sessions: the sidebar shows the project with the three sessions under
// it, and Ctrl+Q once shows the quit prompt. The window is read with
// tesseract.
#include "support/invoke.h"

// gtest before Xlib: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include "x_util.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tolk;
using tolk::test::key;
using tolk::test::read_screen;
using tolk::test::ScreenText;
using tolk::test::wait_for_window;
namespace fs = std::filesystem;

namespace {

// Names OCR reads as plain words.
constexpr char const* PROJECT = "marigold";
constexpr std::array<char const*, 3> TITLES = { "pelican", "walrus", "octopus" };
// The sidebar is the window's left column; its default width is 240 px.
constexpr int SIDEBAR_PX = 240;

void sh(std::string const& command)
{
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

std::string item(std::string const& id, std::string const& title, std::string const& cwd, std::string const& modified)
{
    return R"({"sessionId":")" + id + R"(","harness":"claude_code","cwd":")" + cwd + R"(","projectPath":")" + cwd
        + R"(","branch":"main","worktreeName":null,"worktreeRemoved":false,"title":")" + title
        + R"(","model":"opus","effort":null,"permissionMode":"auto","fast":false,"status":"idle","forkFrom":null,)"
          R"("threadId":null,"issues":[],"parentSessionId":null,"created":")"
        + modified + R"(","modified":")" + modified + R"(","archived":false,"pinned":false,"hidden":false})";
}

ScreenText::Word const* find_word(ScreenText const& screen, std::string_view text)
{
    for (auto const& word : screen.words)
        if (word.text.find(text) != std::string::npos)
            return &word;
    return nullptr;
}

bool all_listed(ScreenText const& screen)
{
    if (!find_word(screen, PROJECT))
        return false;
    for (auto const* title : TITLES)
        if (!find_word(screen, title))
            return false;
    return true;
}

void ctrl_q(Display* display)
{
    KeyCode control = XKeysymToKeycode(display, XK_Control_L), q = XKeysymToKeycode(display, XK_q);
    XTestFakeKeyEvent(display, control, True, 0);
    XTestFakeKeyEvent(display, q, True, 0);
    XTestFakeKeyEvent(display, q, False, 0);
    XTestFakeKeyEvent(display, control, False, 0);
    XFlush(display);
}

} // namespace

TEST(SidebarWindow, AHomeWithAProjectAndThreeSessionsShowsThemUnderTheProjectAndCtrlQAsks)
{
    test::TempHome home;
    fs::path repo = home.path() / PROJECT;
    fs::create_directories(repo);
    std::string git = "git -C " + repo.string() + " -c user.name=t -c user.email=t@t ";
    sh(git + "init -q -b main");
    test::write_file(repo / "README", "hello\n");
    sh(git + "add README");
    sh(git + "commit -q -m first");
    test::write_file(home.path() / ".tolk" / "projects.json",
        R"([{"path":")" + repo.string() + R"(","name":")" + PROJECT + R"(","space":null,"lastSelected":"2026-01-01T00:00:00.000Z"}])");
    // newest first in the list: pelican, walrus, octopus
    test::write_file(home.path() / ".tolk" / "sessions" / "index.json",
        "[" + item("0190a0b0-0000-7000-8000-000000000001", "octopus", repo.string(), "2026-12-01T10:00:00.000Z") + ","
            + item("0190a0b0-0000-7000-8000-000000000002", "walrus", repo.string(), "2026-12-02T10:00:00.000Z") + ","
            + item("0190a0b0-0000-7000-8000-000000000003", "pelican", repo.string(), "2026-12-03T10:00:00.000Z") + "]");
    fs::path records = home.path() / "records";
    fs::create_directories(records);

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "needs a display (run under xvfb-run)";
    pid_t child = test::start_app_with_fake_agents(TOLK_APP, std::string(TOLK_SOURCE_DIR) + "/tests/fixtures/agents",
        home.path().c_str(), records.string());
    test::Reap reap { child };
    Window window = wait_for_window(display, "Tolk", child);
    ASSERT_NE(window, 0u) << "no window titled Tolk";
    std::string shot = (fs::path(TOLK_BINARY_DIR) / "tests" / "shell" / "sidebar-window.png").string();

    // Software rendering under a busy Xvfb takes seconds: poll.
    ScreenText screen;
    for (int i = 0; i < 90 && !all_listed(screen); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        screen = read_screen(shot);
    }
    ASSERT_TRUE(all_listed(screen)) << "OCR read:\n" << screen.text;
    // the project's heading, then its sessions newest first, all in the left column
    auto const* heading = find_word(screen, PROJECT);
    int above = heading->y;
    for (auto const* title : TITLES) {
        SCOPED_TRACE(title);
        auto const* word = find_word(screen, title);
        EXPECT_LT(word->x, screen.left + SIDEBAR_PX);
        EXPECT_GT(word->y, above) << "OCR read:\n" << screen.text;
        above = word->y;
    }

    ctrl_q(display);
    bool asked = false;
    for (int i = 0; i < 60 && !asked; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        screen = read_screen(shot);
        asked = screen.text.find("quit tolk?") != std::string::npos;
    }
    ASSERT_TRUE(asked) << "no quit prompt; OCR read:\n" << screen.text;
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the application quit without asking";
    key(display, XK_Escape);
    XCloseDisplay(display);
}
