// The real application under Xvfb: a session whose right panel shows its
// browser (a red page), then the Files view with Ctrl+4. The page's native
// view lies above the whole front end: it may stay in the panel, which is
// still on Browser, but none of it may reach the Files view, and it is
// whole again with Ctrl+1.
// gtest before Xlib: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include "support/window_x.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace tolk;
using tolk::test::read_screen;
using tolk::test::serve_pages;
using tolk::test::tolk_cli;
using tolk::test::wait_until;
namespace fs = std::filesystem;

namespace {

constexpr auto SOCKET_WAIT = std::chrono::seconds(120);
constexpr auto SHOWN_WAIT = std::chrono::seconds(60);
// Between keys: the page acts on a key in its own time; a user's pace.
constexpr auto KEY_GAP = std::chrono::milliseconds(250);

void chord(Display* display, std::vector<KeySym> const& held, KeySym sym)
{
    test::chord(display, held, sym);
    std::this_thread::sleep_for(KEY_GAP);
}

// How many pixels of the screen are the page's pure red.
long red_pixels(std::string const& png)
{
    return static_cast<long>(test::shot_figure(png, "-fill black +opaque '#ff0000' -fill white -opaque '#ff0000' "
        "-format '%[fx:int(mean*w*h+0.5)]'"));
}

// Where the page begins on screen: the left edge of its red.
long red_left_edge(std::string const& png)
{
    return static_cast<long>(test::shot_figure(png, "-fill black +opaque '#ff0000' -fill white -opaque '#ff0000' "
        "-trim -format '%X'"));
}

// The page's red left of a screen column.
long red_pixels_left_of(std::string const& png, long x)
{
    return static_cast<long>(test::shot_figure(png, "-crop " + std::to_string(x) + "x100000+0+0 +repage "
        "-fill black +opaque '#ff0000' -fill white -opaque '#ff0000' -format '%[fx:int(mean*w*h+0.5)]'"));
}

} // namespace

TEST(BrowserPlacement, NoPartOfThePanelsPageReachesTheFilesView)
{
    test::TempHome home;
    fs::path repo = test::add_project(home, "marigold", { { "README.md", "hello\n" }, { "src/pelican.txt", "one\n" } });
    fs::path www = home.path() / "www";
    test::write_file(www / "index.html",
        "<!doctype html><title>Red</title><style>html,body{background:#f00;margin:0;height:100%}</style>");
    pid_t server_pid = -1;
    std::string origin = serve_pages(www, server_pid);
    test::Reap server { server_pid };
    ASSERT_FALSE(origin.empty()) << "the page server did not start";

    fs::path records = home.path() / "records";
    fs::create_directories(records);
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "needs a display (run under xvfb-run)";
    pid_t child = test::start_app(home.path(), { .records = records });
    test::Reap reap { child };
    ASSERT_NE(test::wait_for_window(display, "Tolk", child, SOCKET_WAIT), 0u) << "no window";
    std::string listed;
    ASSERT_TRUE(wait_until([&] { return (listed = tolk_cli(home.path(), "ls")).find("tolk:") == std::string::npos; }, SOCKET_WAIT))
        << listed;

    auto made = tolk_cli(home.path(), "new --project " + repo.string() + " --harness claude_code Tidy the parser");
    ASSERT_EQ(made.find("tolk:"), std::string::npos) << made;
    std::string id = made.substr(0, made.find('\n'));
    auto page = tolk_cli(home.path(), "browser open " + origin, "TOLK_SESSION_ID=" + id);
    ASSERT_NE(page.find(origin), std::string::npos) << page;
    ASSERT_TRUE(wait_until([&] { return tolk_cli(home.path(), "ls").find("working") == std::string::npos; }, SHOWN_WAIT));

    // The pointer over the window: without a window manager keys go to the
    // window under it.
    std::string shot = test::shot_file("browser-placement");
    auto screen = read_screen(shot);
    test::move_pointer(display, screen.left + screen.width / 3, screen.top + screen.height / 2);
    // The session, its panel, the panel's next tab (Changes, then Browser).
    chord(display, { XK_Control_L, XK_Shift_L }, XK_Down);
    chord(display, { XK_Control_L }, XK_e);
    bool shown = false;
    for (int step = 0; step < 6 && !shown; ++step) {
        shown = wait_until([&] { return red_pixels(shot) > 10000; }, std::chrono::seconds(5));
        if (!shown)
            chord(display, { XK_Control_L, XK_Shift_L }, XK_bracketright);
    }
    ASSERT_TRUE(shown) << "the panel never showed the page; OCR read:\n" << read_screen(shot).text;
    long const panel_page_left = red_left_edge(shot);
    ASSERT_GT(panel_page_left, 0) << "the page fills the screen from its left edge";

    // The Files view: its list is readable whole (its names, or its note
    // while it reads the folder, which the page cut to "Reading the"), and
    // no part of the page reaches it.
    chord(display, { XK_Control_L }, XK_4);
    bool readable = wait_until([&] {
        screen = read_screen(shot, static_cast<int>(panel_page_left));
        // The view by its search field or its reader's note: OCR misses the
        // field's pale placeholder now and then.
        bool files_view = screen.text.find("search files") != std::string::npos
            || screen.text.find("pick a file to read it") != std::string::npos;
        return files_view
            && (screen.text.find("readme.md") != std::string::npos || screen.text.find("reading the directory") != std::string::npos);
    }, SHOWN_WAIT);
    EXPECT_TRUE(readable) << "OCR read:\n" << screen.text;
    EXPECT_EQ(red_pixels_left_of(shot, panel_page_left), 0);

    // Back to the chat, where the panel is whole again: the page is back.
    chord(display, { XK_Control_L }, XK_1);
    EXPECT_TRUE(wait_until([&] { return red_pixels(shot) > 10000; }, SHOWN_WAIT)) << read_screen(shot).text;
    XCloseDisplay(display);
}
