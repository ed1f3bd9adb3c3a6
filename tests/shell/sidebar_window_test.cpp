// The real application under Xvfb on a home holding one project and three of
// its sessions: the sidebar shows the project with the three sessions under
// it, and Ctrl+Q once shows the quit prompt. The window is read with
// tesseract; the sidebar alone, as one block of lines, because tesseract's
// page layout skipped the whole column when reading the window at once.
// gtest before Xlib: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include "support/window_x.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <vector>

using namespace tolk;
using namespace tolk::test;
namespace fs = std::filesystem;

namespace {

// Names OCR reads as plain words.
constexpr char const* PROJECT = "marigold";
constexpr std::array<char const*, 3> TITLES = { "pelican", "walrus", "octopus" };
// The sidebar is the window's left column; its default width is 240 px.
constexpr int SIDEBAR_PX = 240;

std::string item(std::string const& id, std::string const& title, std::string const& cwd, std::string const& modified)
{
    return R"({"sessionId":")" + id + R"(","harness":"claude_code","cwd":")" + cwd + R"(","projectPath":")" + cwd
        + R"(","branch":"main","worktreeName":null,"worktreeRemoved":false,"title":")" + title
        + R"(","model":"opus","effort":null,"permissionMode":"auto","fast":false,"status":"idle","forkFrom":null,)"
          R"("threadId":null,"issues":[],"parentSessionId":null,"created":")"
        + modified + R"(","modified":")" + modified + R"(","archived":false,"pinned":false,"hidden":false})";
}

// A tesseract run is seconds on a loaded machine: the waits are deadlines, not counts.
constexpr auto LIST_WAIT = std::chrono::seconds(100);
constexpr auto PROMPT_WAIT = std::chrono::seconds(50);
// Three times the size and grey: the sidebar's small text read reliably so.
constexpr int SIDEBAR_SCALE = 300;

// The sidebar's text lines, top to bottom, lower case.
std::vector<std::string> sidebar_lines(std::string const& png)
{
    if (std::system(("import -window root " + png).c_str()) != 0)
        return {};
    int width = 0, height = 0, left = 0, top = 0;
    auto box = test::run_text("convert " + png + " -format %@ info:");
    if (std::sscanf(box.c_str(), "%dx%d+%d+%d", &width, &height, &left, &top) != 4)
        return {};
    std::string crop = std::to_string(SIDEBAR_PX + 20) + "x" + std::to_string(height) + "+" + std::to_string(left) + "+" + std::to_string(top);
    auto text = test::run_text("convert " + png + " -crop " + crop + " +repage -resize " + std::to_string(SIDEBAR_SCALE)
        + "% -colorspace gray png:- | OMP_THREAD_LIMIT=1 tesseract stdin - --psm 6 2>/dev/null");
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = std::min(text.find('\n', at), text.size());
        std::string line = test::lower(text.substr(at, end - at));
        if (line.find_first_not_of(" \t") != std::string::npos)
            lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// The index of the first line holding `word`, or -1.
int line_of(std::vector<std::string> const& lines, std::string_view word)
{
    for (std::size_t k = 0; k < lines.size(); ++k)
        if (lines[k].find(word) != std::string::npos)
            return static_cast<int>(k);
    return -1;
}

bool all_listed(std::vector<std::string> const& lines)
{
    if (line_of(lines, PROJECT) < 0)
        return false;
    for (auto const* title : TITLES)
        if (line_of(lines, title) < 0)
            return false;
    return true;
}

std::string joined(std::vector<std::string> const& lines)
{
    std::string out;
    for (auto const& l : lines)
        out += l + "\n";
    return out;
}

} // namespace

TEST(SidebarWindow, AHomeWithAProjectAndThreeSessionsShowsThemUnderTheProjectAndCtrlQAsks)
{
    test::TempHome home;
    fs::path repo = test::add_project(home, PROJECT);
    // newest first in the list: pelican, walrus, octopus
    test::write_file(home.path() / ".tolk" / "sessions" / "index.json",
        "[" + item("0190a0b0-0000-7000-8000-000000000001", "octopus", repo.string(), "2026-12-01T10:00:00.000Z") + ","
            + item("0190a0b0-0000-7000-8000-000000000002", "walrus", repo.string(), "2026-12-02T10:00:00.000Z") + ","
            + item("0190a0b0-0000-7000-8000-000000000003", "pelican", repo.string(), "2026-12-03T10:00:00.000Z") + "]");
    fs::path records = home.path() / "records";
    fs::create_directories(records);

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "needs a display (run under xvfb-run)";
    pid_t child = test::start_app(home.path(), { .records = records });
    test::Reap reap { child };
    Window window = wait_for_window(display, "Tolk", child);
    ASSERT_NE(window, 0u) << "no window titled Tolk";
    std::string shot = test::shot_file("sidebar-window");

    // Software rendering under a busy Xvfb takes seconds: poll.
    std::vector<std::string> lines;
    for (auto until = std::chrono::steady_clock::now() + LIST_WAIT; !all_listed(lines) && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        lines = sidebar_lines(shot);
    }
    ASSERT_TRUE(all_listed(lines)) << "OCR read:\n" << joined(lines);
    // the project's heading, then its sessions newest first, each on its own line
    int above = line_of(lines, PROJECT);
    for (auto const* title : TITLES) {
        SCOPED_TRACE(title);
        int at = line_of(lines, title);
        EXPECT_GT(at, above) << "OCR read:\n" << joined(lines);
        above = at;
    }

    test::chord(display, { XK_Control_L }, XK_q);
    ScreenText screen = read_screen_until(shot, shows("quit tolk?"), PROMPT_WAIT);
    bool asked = screen.text.find("quit tolk?") != std::string::npos;
    ASSERT_TRUE(asked) << "no quit prompt; OCR read:\n" << screen.text;
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the application quit without asking";
    key(display, XK_Escape);
    XCloseDisplay(display);
}
