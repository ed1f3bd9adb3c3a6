// The real application under Xvfb: Ctrl+Alt+I in a session's browser opens
// the page's tools in a toplevel window of their own (not docked under the
// page); another X client then destroys that window. The application, which
// does not own that window's lifetime, must take the X errors that follow
// and stay up: its window, its socket and its browser keep answering.
// The tools open in a window of their own from every place: the side panel
// and the full Browser view, by the chord and by the toolbar's button.
// gtest before Xlib: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include "support/window_x.h"

#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
constexpr auto KEY_GAP = std::chrono::milliseconds(250);

void chord(Display* display, std::vector<KeySym> const& held, KeySym sym)
{
    test::chord(display, held, sym);
    std::this_thread::sleep_for(KEY_GAP);
}

long red_pixels(std::string const& png)
{
    return static_cast<long>(test::shot_figure(png, "-fill black +opaque '#ff0000' -fill white -opaque '#ff0000' "
        "-format '%[fx:int(mean*w*h+0.5)]'"));
}

// Where the page's red is on screen: its bounding box's left, top, width, height.
std::vector<long> red_box(std::string const& png)
{
    auto text = test::run_text("convert " + png + " -fill black +opaque '#ff0000' -fill white -opaque '#ff0000' "
        "-trim -format '%X %Y %w %h' info:");
    std::vector<long> box;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t used = 0;
        box.push_back(std::stol(text.substr(at), &used));
        at += used;
        while (at < text.size() && (text[at] == ' ' || text[at] == '+'))
            ++at;
        if (box.size() == 4)
            break;
    }
    return box;
}

// The centre row of the toolbar icon drawn in the column `x` above the
// screen row `below` (the page's top) on the screenshot `png`: the first run
// of rows, going up, whose 17 px around `x` are not all one shade. The
// frame's background, the bar's hairline and the band a notice leaves above
// the page are even; an icon's strokes are not. -1 when none is drawn there.
// Searched up to the screen's top: two notices stacked put the page more
// than 200 px below the bar.
long icon_row_above(std::string const& png, long x, long below)
{
    long const top = 0;
    auto pixels = test::run_text("convert " + png + " -crop 17x" + std::to_string(below - top) + "+" + std::to_string(x - 8) + "+"
        + std::to_string(top) + " +repage -colorspace gray -depth 8 txt:-");
    std::vector<long> lightest(static_cast<std::size_t>(below - top), -1), darkest(lightest.size(), 256);
    for (std::size_t at = 0; at < pixels.size();) {
        std::size_t end = std::min(pixels.find('\n', at), pixels.size());
        long px = 0, py = 0, shade = 0;
        if (std::sscanf(pixels.c_str() + at, "%ld,%ld: (%ld", &px, &py, &shade) == 3 && py >= 0
            && py < static_cast<long>(lightest.size())) {
            lightest[static_cast<std::size_t>(py)] = std::max(lightest[static_cast<std::size_t>(py)], shade);
            darkest[static_cast<std::size_t>(py)] = std::min(darkest[static_cast<std::size_t>(py)], shade);
        }
        at = end + 1;
    }
    auto uneven = [&](long row) { return lightest[static_cast<std::size_t>(row)] - darkest[static_cast<std::size_t>(row)] > 64; };
    long row = static_cast<long>(lightest.size()) - 1;
    while (row >= 0 && !uneven(row))
        --row;
    if (row < 0)
        return -1;
    long const last = row;
    while (row >= 0 && uneven(row))
        --row;
    return top + (row + 1 + last) / 2;
}

// The mapped toplevels (children of the root) whose name holds `part`.
std::vector<Window> toplevels_named(Display* display, std::string const& part)
{
    std::vector<Window> out;
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return out;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        char* name = nullptr;
        if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable
            && XFetchName(display, children[i], &name) && name) {
            if (std::string(name).find(part) != std::string::npos)
                out.push_back(children[i]);
            XFree(name);
        }
    }
    if (children)
        XFree(children);
    return out;
}

std::string toplevel_names(Display* display)
{
    std::string out;
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return out;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        char* name = nullptr;
        if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable) {
            out += XFetchName(display, children[i], &name) && name ? name : "(no name)";
            out += "\n";
            if (name)
                XFree(name);
        }
    }
    if (children)
        XFree(children);
    return out;
}

// A session with the page open in its browser, the app's window found.
struct Opened {
    test::TempHome home;
    pid_t server_pid = -1;
    pid_t child = -1;
    std::string origin, id;
    Display* display = nullptr;
};

void open_session_with_page(Opened& o)
{
    fs::path repo = test::add_project(o.home, "marigold");
    fs::path www = o.home.path() / "www";
    test::write_file(www / "index.html",
        "<!doctype html><title>Red</title><style>html,body{background:#f00;margin:0;height:100%}</style>");
    o.origin = serve_pages(www, o.server_pid);
    ASSERT_FALSE(o.origin.empty()) << "the page server did not start";
    fs::path records = o.home.path() / "records";
    fs::create_directories(records);
    o.display = XOpenDisplay(nullptr);
    ASSERT_NE(o.display, nullptr) << "needs a display (run under xvfb-run)";
    o.child = test::start_app(o.home.path(), { .records = records, .stderr_file = o.home.path() / "app.err" });
    ASSERT_NE(test::wait_for_window(o.display, "Tolk", o.child, SOCKET_WAIT), 0u) << "no window";
    std::string listed;
    ASSERT_TRUE(wait_until([&] { return (listed = tolk_cli(o.home.path(), "ls")).find("tolk:") == std::string::npos; }, SOCKET_WAIT))
        << listed;
    auto made = tolk_cli(o.home.path(), "new --project " + repo.string() + " --harness claude_code Tidy the parser");
    ASSERT_EQ(made.find("tolk:"), std::string::npos) << made;
    o.id = made.substr(0, made.find('\n'));
    auto page = tolk_cli(o.home.path(), "browser open " + o.origin, "TOLK_SESSION_ID=" + o.id);
    ASSERT_NE(page.find(o.origin), std::string::npos) << page;
    ASSERT_TRUE(wait_until([&] { return tolk_cli(o.home.path(), "ls").find("working") == std::string::npos; }, SHOWN_WAIT));
}

enum class Place { Panel, Full };
enum class Trigger { Chord, Button };

// Opens the tools from `place` by `trigger`: exactly one toplevel of theirs
// appears, and stays the only one.
void tools_open_in_a_window_of_their_own(Place place, Trigger trigger)
{
    Opened o;
    ASSERT_NO_FATAL_FAILURE(open_session_with_page(o));
    test::Reap server { o.server_pid };
    test::Reap reap { o.child };
    Display* display = o.display;
    std::string shot = test::shot_file("inspector-place");
    auto screen = read_screen(shot);
    test::move_pointer(display, screen.left + screen.width / 3, screen.top + screen.height / 2);
    chord(display, { XK_Control_L, XK_Shift_L }, XK_Down);
    bool shown = false;
    if (place == Place::Full) {
        chord(display, { XK_Control_L }, XK_2);
        shown = wait_until([&] { return red_pixels(shot) > 10000; }, SHOWN_WAIT);
    } else {
        chord(display, { XK_Control_L }, XK_e);
        for (int step = 0; step < 6 && !shown; ++step) {
            shown = wait_until([&] { return red_pixels(shot) > 10000; }, std::chrono::seconds(5));
            if (!shown)
                chord(display, { XK_Control_L, XK_Shift_L }, XK_bracketright);
        }
    }
    ASSERT_TRUE(shown) << "the page never showed; OCR read:\n" << read_screen(shot).text;
    auto box = red_box(shot);
    ASSERT_EQ(box.size(), 4u);
    long page_x = box[0] + box[2] / 2, page_y = box[1] + box[3] / 2;
    if (trigger == Trigger::Chord) {
        test::click(display, static_cast<int>(page_x), static_cast<int>(page_y));
        std::this_thread::sleep_for(KEY_GAP);
        chord(display, { XK_Control_L, XK_Alt_L }, XK_i);
    } else {
        // The toolbar over the page ends with the tools' button, the system
        // browser's and the full view's (26 px each, 4 px apart, 6 px in).
        // Its row is found on screen: a notice over the frame's top puts the
        // page lower, below the card, while the bar stays where it was.
        long const button_x = box[0] + box[2] - 6 - 26 - 4 - 26 - 4 - 13;
        long const button_y = icon_row_above(shot, button_x, box[1]);
        ASSERT_GT(button_y, 0) << "no toolbar icon above the page at x " << button_x << "; the page at " << box[0] << "," << box[1];
        test::click(display, static_cast<int>(button_x), static_cast<int>(button_y));
    }
    std::vector<Window> tools;
    bool opened = wait_until([&] { return !(tools = toplevels_named(display, "Inspector")).empty(); }, SHOWN_WAIT);
    // Docked tools have no toplevel of their own.
    ASSERT_TRUE(opened) << "no tools window; the mapped toplevels:\n" << toplevel_names(display)
                        << "the application's stderr:\n" << test::run_text("tail -30 " + (o.home.path() / "app.err").string());
    // A docked copy detached late would make a second one.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(toplevels_named(display, "Inspector").size(), 1u) << toplevel_names(display);
    EXPECT_TRUE(test::alive(o.child));
    XCloseDisplay(display);
}

} // namespace

TEST(InspectorWindow, TheChordInTheSidePanelOpensOneToplevelOfTheirOwn)
{
    tools_open_in_a_window_of_their_own(Place::Panel, Trigger::Chord);
}

TEST(InspectorWindow, TheButtonInTheSidePanelOpensOneToplevelOfTheirOwn)
{
    tools_open_in_a_window_of_their_own(Place::Panel, Trigger::Button);
}

TEST(InspectorWindow, TheChordInTheFullBrowserViewOpensOneToplevelOfTheirOwn)
{
    tools_open_in_a_window_of_their_own(Place::Full, Trigger::Chord);
}

TEST(InspectorWindow, TheButtonInTheFullBrowserViewOpensOneToplevelOfTheirOwn)
{
    tools_open_in_a_window_of_their_own(Place::Full, Trigger::Button);
}

TEST(InspectorWindow, TheToolsOpenInTheirOwnWindowAndItsDestructionByAnotherClientIsNotFatal)
{
    test::TempHome home;
    fs::path repo = test::add_project(home, "marigold");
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
    pid_t child = test::start_app(home.path(), { .records = records, .stderr_file = home.path() / "app.err" });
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

    // The session, its panel, the panel's next tabs until the page shows.
    std::string shot = test::shot_file("inspector-window");
    auto screen = read_screen(shot);
    test::move_pointer(display, screen.left + screen.width / 3, screen.top + screen.height / 2);
    chord(display, { XK_Control_L, XK_Shift_L }, XK_Down);
    chord(display, { XK_Control_L }, XK_e);
    bool shown = false;
    for (int step = 0; step < 6 && !shown; ++step) {
        shown = wait_until([&] { return red_pixels(shot) > 10000; }, std::chrono::seconds(5));
        if (!shown)
            chord(display, { XK_Control_L, XK_Shift_L }, XK_bracketright);
    }
    ASSERT_TRUE(shown) << "the panel never showed the page; OCR read:\n" << read_screen(shot).text;
    auto box = red_box(shot);
    ASSERT_EQ(box.size(), 4u);
    long page_x = box[0] + box[2] / 2, page_y = box[1] + box[3] / 2;

    // Into the page, then the tools' chord: a toplevel of their own appears.
    test::click(display, static_cast<int>(page_x), static_cast<int>(page_y));
    std::this_thread::sleep_for(KEY_GAP);
    chord(display, { XK_Control_L, XK_Alt_L }, XK_i);
    std::vector<Window> tools;
    bool opened = wait_until([&] { return !(tools = toplevels_named(display, "Inspector")).empty(); }, SHOWN_WAIT);
    // Docked tools have no toplevel of their own.
    ASSERT_TRUE(opened) << "no tools window; the mapped toplevels:\n" << toplevel_names(display);

    // Another client ends it.
    XDestroyWindow(display, tools.front());
    XSync(display, False);
    // GTK draws into the window it still believes in; give it a few frames.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // The window in front again, then a few things drawn: the app answers.
    test::move_pointer(display, static_cast<int>(page_x), static_cast<int>(page_y));
    chord(display, { XK_Control_L }, XK_e);
    chord(display, { XK_Control_L }, XK_e);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(test::alive(child)) << "the application died; its stderr:\n" << test::run_text("tail -20 " + (home.path() / "app.err").string());
    EXPECT_EQ(tolk_cli(home.path(), "ls").find("tolk:"), std::string::npos);
    auto title = tolk_cli(home.path(), "browser eval document.title", "TOLK_SESSION_ID=" + id);
    EXPECT_NE(title.find("Red"), std::string::npos) << title;
    EXPECT_NE(test::find_named(display, DefaultRootWindow(display), "Tolk"), 0u);
    XCloseDisplay(display);
}

// Ctrl+Super+R (Super standing for the separate Control key) is a chord the
// window forwards, not a reload: the page, which counts its loads, keeps
// its first load while a key typed after the chord reaches it.
TEST(BrowserKeys, CtrlSuperRIsForwardedAndDoesNotReloadThePage)
{
    test::TempHome home;
    fs::path repo = test::add_project(home, "marigold");
    fs::path www = home.path() / "www";
    test::write_file(www / "index.html",
        "<!doctype html><title>Red</title><style>html,body{background:#f00;margin:0;height:100%}</style>"
        "<script>sessionStorage.loads = String(Number(sessionStorage.loads || 0) + 1);"
        "addEventListener('keydown', (e) => { if (e.key === 'x') sessionStorage.seen = sessionStorage.loads; });</script>");
    pid_t server_pid = -1;
    std::string origin = serve_pages(www, server_pid);
    test::Reap server { server_pid };
    ASSERT_FALSE(origin.empty()) << "the page server did not start";
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "needs a display (run under xvfb-run)";
    fs::path records = home.path() / "records";
    fs::create_directories(records);
    pid_t child = test::start_app(home.path(), { .records = records, .stderr_file = home.path() / "app.err" });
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
    auto read = [&](std::string const& what) {
        return tolk_cli(home.path(), "browser eval \"sessionStorage." + what + " || 'none'\"", "TOLK_SESSION_ID=" + id);
    };

    std::string shot = test::shot_file("browser-keys");
    auto screen = read_screen(shot);
    test::move_pointer(display, screen.left + screen.width / 3, screen.top + screen.height / 2);
    chord(display, { XK_Control_L, XK_Shift_L }, XK_Down);
    chord(display, { XK_Control_L }, XK_2);
    ASSERT_TRUE(wait_until([&] { return red_pixels(shot) > 10000; }, SHOWN_WAIT)) << "the page never showed; OCR read:\n"
                                                                                     << read_screen(shot).text;
    auto box = red_box(shot);
    ASSERT_EQ(box.size(), 4u);
    test::click(display, static_cast<int>(box[0] + box[2] / 2), static_cast<int>(box[1] + box[3] / 2));
    std::this_thread::sleep_for(KEY_GAP);
    ASSERT_NE(read("loads").find('1'), std::string::npos) << read("loads");

    chord(display, { XK_Control_L, XK_Super_L }, XK_r);
    test::key(display, XK_x);
    std::string seen;
    ASSERT_TRUE(wait_until([&] { return (seen = read("seen")).find("none") == std::string::npos; }, SHOWN_WAIT)) << seen;
    // A reload the chord began lands within moments of the key; none may.
    auto loads = read("loads");
    for (int look = 0; look < 6 && loads.find('1') != std::string::npos; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        loads = read("loads");
    }
    EXPECT_NE(loads.find('1'), std::string::npos) << "the page was loaded again: " << loads;
    EXPECT_TRUE(test::alive(child));
    XCloseDisplay(display);
}
