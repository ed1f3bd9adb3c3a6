// The real application under Xvfb: a session's browser view fills the
// centre with a red page, and the "Sidebar hidden" notice that the first
// browser view raises floats over the top left of the page's frame, under
// the address bar. The page's native view lies above the whole
// front end, so while the notice is up the view starts below the card: the
// card is seen whole, and the page is live at once (a colour the page
// changes to shows while the card is still there). Back in Chat, the
// notice has gone with the view it spoke of.
// gtest before Xlib: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include "support/window_x.h"

#include <chrono>
#include <cmath>
#include <cstdio>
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
constexpr auto KEY_GAP = std::chrono::milliseconds(250);

void chord(Display* display, std::vector<KeySym> const& held, KeySym sym)
{
    test::chord(display, held, sym);
    std::this_thread::sleep_for(KEY_GAP);
}

struct Box {
    long x = 0, y = 0, w = 0, h = 0;
    std::string crop() const
    {
        return std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y);
    }
};

// The still picture is a JPEG: its colours are near the page's, not equal.
std::string near(std::string const& colour)
{
    return "-fuzz 12% -fill black +opaque '" + colour + "' -fill white -opaque '" + colour + "'";
}

// Of the last screenshot `png`: the share of `box` that is `colour`.
double share_of(std::string const& png, Box const& box, std::string const& colour)
{
    return std::atof(test::run_text("convert " + png + " -crop " + box.crop() + " +repage " + near(colour)
        + " -format '%[fx:mean]' info:").c_str());
}

// Where `colour` is on a fresh screenshot: its bounding box.
Box box_of(std::string const& png, std::string const& colour)
{
    Box box;
    if (std::system(("import -window root " + png).c_str()) != 0)
        return box;
    auto text = test::run_text("convert " + png + " " + near(colour) + " -trim -format '%w %h %X %Y' info:");
    std::sscanf(text.c_str(), "%ld %ld %ld %ld", &box.w, &box.h, &box.x, &box.y);
    return box;
}

// The text of the window's top left on the screenshot `png`, where notices
// come: the page's red painted white first (a block of one colour throws
// tesseract off), lower case.
std::string top_left_text(std::string const& png, Box const& page)
{
    Box region { 0, 0, page.x + page.w / 2, page.y + page.h / 4 };
    return test::lower(test::run_text("convert " + png + " -crop " + region.crop() + " +repage -fuzz 12% -fill white -opaque '#ff0000' -resize "
        + std::to_string(test::OCR_SCALE * 100) + "% -colorspace gray png:- | OMP_THREAD_LIMIT=1 tesseract stdin - --psm 6 2>/dev/null"));
}

} // namespace

namespace {

// The window opens at `width` x `height` (the size it was left at), on a
// screen a little larger so that all of it is seen.
void the_page_is_live_under_the_notice_and_the_notice_goes_with_the_view(int width, int height)
{
    test::TempHome home;
    fs::path repo = test::add_project(home, "marigold");
    test::write_file(home.path() / ".config" / "com.halvek.tolk" / ".window-state.json",
        R"({"main":{"width":)" + std::to_string(width) + R"(,"height":)" + std::to_string(height) + R"(,"x":0,"y":0}})");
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

    // The session, then its browser view in the centre, which hides the
    // sidebar the first time and says so in a notice over the content's top
    // left: the card's lower part lies over the page's frame.
    std::string shot = test::shot_file("notice-over-page");
    auto screen = read_screen(shot);
    // The pointer rests where the card comes, above the page's frame: a card
    // under the pointer keeps its time, so it is still up for every look.
    test::move_pointer(display, screen.left + 120, screen.top + 110);
    chord(display, { XK_Control_L, XK_Shift_L }, XK_Down);
    chord(display, { XK_Control_L }, XK_2);
    Box page_box;
    std::string text;
    ASSERT_TRUE(wait_until([&] {
        page_box = box_of(shot, "#ff0000");
        text = top_left_text(shot, page_box);
        return page_box.w * page_box.h > 100000 && text.find("sidebar hidden") != std::string::npos;
    }, SHOWN_WAIT)) << "no page with the notice; the page's box " << page_box.crop() << ", OCR of the top left:\n" << text;
    test::sh("cp " + shot + " " + test::shot_file("notice-over-page-notice"));
    // The card is drawn whole (its button readable), and no red lies above
    // or beside the live view: the view starts below the card.
    EXPECT_NE(text.find("got"), std::string::npos) << "OCR of the top left:\n" << text;
    // and lies under the address bar, whose address is read whole beside it
    // (2026-12: at 1024 x 700 the card covered the address being typed)
    EXPECT_NE(text.find(origin.substr(std::string("http://").size(), std::string("127.0.0.1").size())), std::string::npos)
        << "the address bar is covered; OCR of the top left:\n" << text;
    EXPECT_GT(share_of(shot, page_box, "#ff0000"), 0.99);

    // The page is live while the card is up: a colour it changes to shows
    // where the page is, at the page's width, and the card is still there.
    auto painted = tolk_cli(home.path(), "browser eval \"document.documentElement.style.background='#00f';document.body.style.background='#00f';1\"",
        "TOLK_SESSION_ID=" + id);
    Box blue;
    EXPECT_TRUE(wait_until([&] {
        blue = box_of(shot, "#0000ff");
        return blue.w == page_box.w && blue.h >= page_box.h && blue.x == page_box.x;
    }, SHOWN_WAIT)) << "no live page under the notice: blue at " << blue.crop() << ", the page at " << page_box.crop()
                     << "; the eval said " << painted;
    text = top_left_text(shot, blue);
    EXPECT_NE(text.find("sidebar hidden"), std::string::npos) << "the notice went before the page was seen live; OCR:\n" << text;
    // At its size: the page lays itself out in just what is seen of it,
    // neither a larger page cut off nor a picture scaled.
    auto viewport = tolk_cli(home.path(), "browser eval \"innerWidth + 'x' + innerHeight\"", "TOLK_SESSION_ID=" + id);
    EXPECT_NE(viewport.find(std::to_string(blue.w) + "x" + std::to_string(blue.h)), std::string::npos)
        << "the page's viewport " << viewport << " against the blue seen, " << blue.crop();
    test::sh("cp " + shot + " " + test::shot_file("notice-over-page-live"));

    // Back to Chat with the card still up: the notice goes with the view,
    // and the page with it (ImageMagick trims a shot without blue to 1x1).
    // (That the sidebar comes back is the front end's journey's to check.)
    chord(display, { XK_Control_L }, XK_1);
    test::ScreenText back;
    EXPECT_TRUE(wait_until([&] {
        back = read_screen(shot);
        return back.text.find("marigold") != std::string::npos && back.text.find("sidebar hidden") == std::string::npos
            && box_of(shot, "#0000ff").w <= 1;
    }, SHOWN_WAIT)) << "after going back to Chat:\n" << back.text;
    XCloseDisplay(display);
}

} // namespace

TEST(NoticeOverPage, ThePageIsLiveUnderTheNoticeAndTheNoticeGoesWithTheViewAt1024x700)
{
    the_page_is_live_under_the_notice_and_the_notice_goes_with_the_view(1024, 700);
}

TEST(NoticeOverPage, ThePageIsLiveUnderTheNoticeAndTheNoticeGoesWithTheViewAt1600x1000)
{
    the_page_is_live_under_the_notice_and_the_notice_goes_with_the_view(1600, 1000);
}
