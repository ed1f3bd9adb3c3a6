// The real application under Xvfb: an agent opens an address that cannot
// resolve in its session's browser. The engine shows its own error page,
// and the tab in the panel reads "Can't reach page", not the host's name.
// gtest before Xlib: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include "support/window_x.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace tolk;
using tolk::test::read_screen;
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

} // namespace

TEST(BrowserFailedLoad, ATabWhoseAddressCannotResolveReadsCantReachPage)
{
    test::TempHome home;
    fs::path repo = test::add_project(home, "marigold");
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
    ASSERT_TRUE(wait_until([&] { return tolk_cli(home.path(), "ls").find("working") == std::string::npos; }, SHOWN_WAIT));
    // .invalid never resolves (RFC 6761): no network is asked.
    auto opened = tolk_cli(home.path(), "browser open http://nonexistent.invalid/", "TOLK_SESSION_ID=" + id);
    ASSERT_NE(opened.find("nonexistent.invalid"), std::string::npos) << opened;

    // The pointer over the window: without a window manager keys go to the
    // window under it. The session, its panel, the panel's next tabs until
    // the browser's shows.
    std::string shot = test::shot_file("browser-failed-load");
    auto screen = read_screen(shot);
    test::move_pointer(display, screen.left + screen.width / 3, screen.top + screen.height / 2);
    chord(display, { XK_Control_L, XK_Shift_L }, XK_Down);
    chord(display, { XK_Control_L }, XK_e);
    bool shown = false;
    for (int step = 0; step < 6 && !shown; ++step) {
        shown = wait_until([&] {
            screen = read_screen(shot);
            // The tab's grey label on grey reads as "cantreachase" and the
            // like; the page's own error text has no "reach".
            return screen.text.find("reach") != std::string::npos;
        }, std::chrono::seconds(10));
        if (!shown)
            chord(display, { XK_Control_L, XK_Shift_L }, XK_bracketright);
    }
    EXPECT_TRUE(shown) << "OCR read:\n" << screen.text;
    XCloseDisplay(display);
}
