// The real application under Xvfb, walked as a user walks it: a worktree
// session of every agent (the fakes on PATH, made through the companion
// socket), a Codex session that finishes its turn while its title fails, a
// switch to another session and Ctrl+3 at once, then every session through
// Ctrl+1 to Ctrl+4 and the right panel's tabs, and the Diff and Files views
// of a session whose worktree was removed under it. The window must stay up
// and answer throughout; in a sanitized tree (scripts/sanitize) a sanitizer
// report ends the walk.
// gtest before Xlib: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include "support/window_x.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace tolk;
using tolk::test::read_screen;
using tolk::test::run_text;
using tolk::test::serve_pages;
using tolk::test::sh;
using tolk::test::tolk_cli;
using tolk::test::wait_for_window;
namespace fs = std::filesystem;

namespace {

// The window's first start under software rendering, sanitized, on a
// loaded machine.
constexpr auto SOCKET_WAIT = std::chrono::seconds(120);
constexpr auto TURN_WAIT = std::chrono::seconds(90);
constexpr auto PROMPT_WAIT = std::chrono::seconds(60);
// Between keys: the page acts on a key in its own time; a user's pace.
constexpr auto KEY_GAP = std::chrono::milliseconds(250);

// Every agent, Codex last: its turn is the one the walk races.
constexpr char const* AGENTS[] = { "claude_code", "pi", "grok", "fx" };

std::string read_all(fs::path const& file)
{
    std::error_code ec;
    return fs::exists(file, ec) ? test::read_file(file) : std::string();
}

// What a sanitizer prints when it finds a fault.
bool sanitizer_report(std::string const& err)
{
    return err.find("ERROR: AddressSanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos
        || err.find("ERROR: LeakSanitizer") != std::string::npos;
}

// The status column of `tolk ls` for each session ("id  status  [branch]  title").
std::vector<std::string> statuses(std::string const& listing)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < listing.size()) {
        std::size_t end = std::min(listing.find('\n', at), listing.size());
        std::string line = listing.substr(at, end - at);
        at = end + 1;
        auto first = line.find("  ");
        if (first == std::string::npos)
            continue;
        auto rest = line.substr(first + 2);
        out.push_back(rest.substr(0, rest.find("  ")));
    }
    return out;
}

// A user's chord, then a user's pace.
void chord(Display* display, std::vector<KeySym> const& held, KeySym sym)
{
    test::chord(display, held, sym);
    std::this_thread::sleep_for(KEY_GAP);
}

void ctrl(Display* display, KeySym sym) { chord(display, { XK_Control_L }, sym); }
void next_session(Display* display) { chord(display, { XK_Control_L, XK_Shift_L }, XK_Down); }
void previous_session(Display* display) { chord(display, { XK_Control_L, XK_Shift_L }, XK_Up); }

// Chat, Browser, Diff, Files, then the panel opened, its tabs stepped
// through and closed again, back on Chat.
void every_view_and_panel(Display* display)
{
    for (KeySym digit : { XK_1, XK_2, XK_3, XK_4 })
        ctrl(display, digit);
    ctrl(display, XK_e);
    for (int k = 0; k < 4; ++k)
        chord(display, { XK_Control_L, XK_Shift_L }, XK_bracketright);
    chord(display, { XK_Control_L, XK_Shift_L }, XK_bracketleft);
    ctrl(display, XK_e);
    ctrl(display, XK_1);
}

} // namespace

TEST(WindowWalk, WorktreeSessionsOfEveryAgentThroughEveryViewAndPanelKeepTheWindowUp)
{
    test::TempHome home;
    fs::path repo = test::add_project(home, "marigold", { { "README", "hello\n" }, { "src/pelican.txt", "one\ntwo\n" } });
    std::string git = "git -C " + repo.string() + " -c user.name=t -c user.email=t@t ";
    fs::path records = home.path() / "records";
    fs::create_directories(records);
    fs::path err_log = home.path() / "app-stderr.log";

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "needs a display (run under xvfb-run)";
    pid_t child = test::start_app(home.path(), { .records = records,
        .env = { { "FAKE_PI_MODE", "turns" }, { "FAKE_PI_DIALECT", "0.73" } }, .stderr_file = err_log });
    test::Reap reap { child };
    auto alive = [&] { return test::alive(child); };
    // A sanitizer's report from its first line (its frames name our code),
    // else the last of what the application printed.
    auto tail = [&] {
        std::string err = read_all(err_log);
        if (auto report = err.find("ERROR: AddressSanitizer"); report != std::string::npos)
            return err.substr(report, 30000);
        if (auto report = err.find("runtime error:"); report != std::string::npos)
            return err.substr(err.rfind('\n', report) == std::string::npos ? 0 : err.rfind('\n', report), 30000);
        return err.size() > 12000 ? err.substr(err.size() - 12000) : err;
    };

    Window window = wait_for_window(display, "Tolk", child, SOCKET_WAIT);
    ASSERT_NE(window, 0u) << "no window titled Tolk; stderr:\n" << tail();
    std::string listed;
    for (auto until = std::chrono::steady_clock::now() + SOCKET_WAIT;
         std::chrono::steady_clock::now() < until && alive(); std::this_thread::sleep_for(std::chrono::milliseconds(300))) {
        listed = tolk_cli(home.path(), "ls");
        if (listed.find("tolk:") == std::string::npos)
            break;
    }
    ASSERT_EQ(listed.find("tolk:"), std::string::npos) << listed << "\nstderr:\n" << tail();

    // The pointer over the page: without a window manager keys go to the
    // window under it.
    std::string shot = test::shot_file("window-walk");
    auto screen = read_screen(shot);
    test::move_pointer(display, screen.left + screen.width / 2, screen.top + screen.height / 2);

    // The first two sessions hold a browser tab each, as an agent opens one.
    fs::path www = home.path() / "www";
    test::write_file(www / "index.html", "<!doctype html><title>Shop</title><h1>Welcome</h1>");
    pid_t server_pid = -1;
    std::string origin = serve_pages(www, server_pid);
    test::Reap server { server_pid };
    ASSERT_FALSE(origin.empty()) << "the page server did not start";
    int opened = 0;
    for (auto const* agent : AGENTS) {
        auto made = tolk_cli(home.path(), "new --project " + repo.string() + " --harness " + agent + " Tidy the parser");
        ASSERT_EQ(made.find("tolk:"), std::string::npos) << agent << ": " << made << "\nstderr:\n" << tail();
        if (opened++ < 2) {
            std::string id = made.substr(0, made.find('\n'));
            auto page = tolk_cli(home.path(), "browser open " + origin, "TOLK_SESSION_ID=" + id);
            EXPECT_NE(page.find(origin), std::string::npos) << page;
        }
    }
    // Their first turns out of the way, so the Codex turn below ends alone.
    auto settled = [&](std::size_t count) {
        auto listing = tolk_cli(home.path(), "ls");
        auto rows = statuses(listing);
        if (rows.size() != count)
            return false;
        for (auto const& s : rows)
            if (s == "working")
                return false;
        return true;
    };
    for (auto until = std::chrono::steady_clock::now() + TURN_WAIT; !settled(std::size(AGENTS)) && alive()
         && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(settled(std::size(AGENTS))) << tolk_cli(home.path(), "ls") << "\nstderr:\n" << tail();
    next_session(display);
    ctrl(display, XK_3);

    // Codex in a worktree: its turn ends and its title fails (the fake codex
    // prints nothing for `codex exec`); the user moves to another session
    // and asks for its Diff meanwhile.
    auto made = tolk_cli(home.path(), "new --project " + repo.string() + " --harness codex Tidy the lexer");
    ASSERT_EQ(made.find("tolk:"), std::string::npos) << made << "\nstderr:\n" << tail();
    auto title_failed = [&] { return read_all(err_log).find("[title err]") != std::string::npos; };
    for (auto until = std::chrono::steady_clock::now() + TURN_WAIT; alive() && std::chrono::steady_clock::now() < until
         && !(settled(std::size(AGENTS) + 1) && title_failed());) {
        previous_session(display);
        ctrl(display, XK_3);
        next_session(display);
        ctrl(display, XK_3);
    }
    ASSERT_TRUE(alive()) << "the window died; stderr:\n" << tail();
    EXPECT_TRUE(title_failed()) << tail();

    // Every session, every view, the panel.
    for (std::size_t k = 0; k <= std::size(AGENTS); ++k) {
        next_session(display);
        every_view_and_panel(display);
        ASSERT_TRUE(alive()) << "the window died at session " << k << "; stderr:\n" << tail();
    }

    // The keys reach the page: Ctrl+4 shows the Files view, whose tree lists
    // the worktree's README (the chat shows no file names).
    ctrl(display, XK_4);
    bool files_shown = false;
    for (auto until = std::chrono::steady_clock::now() + PROMPT_WAIT; !files_shown && std::chrono::steady_clock::now() < until;) {
        screen = read_screen(shot);
        files_shown = screen.text.find("readme") != std::string::npos;
    }
    EXPECT_TRUE(files_shown) << "no Files view; OCR read:\n" << screen.text;
    ctrl(display, XK_1);

    // The newest session's worktree removed under it, then its Diff and Files.
    auto worktrees = run_text(git + "worktree list --porcelain");
    std::vector<std::string> paths;
    for (std::size_t at = worktrees.find("worktree "); at != std::string::npos; at = worktrees.find("worktree ", at + 1))
        paths.push_back(worktrees.substr(at + 9, worktrees.find('\n', at) - at - 9));
    ASSERT_GT(paths.size(), 1u) << worktrees; // the checkout and the sessions' worktrees
    // Twice: Claude Code locks the worktree it makes while it runs there.
    sh(git + "worktree remove --force --force " + paths.back());
    for (std::size_t k = 0; k <= std::size(AGENTS); ++k) {
        previous_session(display);
        ctrl(display, XK_3);
        ctrl(display, XK_4);
        ctrl(display, XK_3);
    }
    ASSERT_TRUE(alive()) << "the window died; stderr:\n" << tail();

    // Still answering: the socket lists the sessions, and Ctrl+Q asks.
    EXPECT_EQ(statuses(tolk_cli(home.path(), "ls")).size(), std::size(AGENTS) + 1) << tail();
    ctrl(display, XK_q);
    bool asked = false;
    for (auto until = std::chrono::steady_clock::now() + PROMPT_WAIT; !asked && std::chrono::steady_clock::now() < until;) {
        screen = read_screen(shot);
        asked = screen.text.find("quit tolk?") != std::string::npos;
    }
    EXPECT_TRUE(asked) << "no quit prompt; OCR read:\n" << screen.text;
    EXPECT_TRUE(alive());
    EXPECT_FALSE(sanitizer_report(read_all(err_log))) << tail();
    XCloseDisplay(display);
}
