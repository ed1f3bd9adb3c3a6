// The real application under Xvfb: Ctrl+Q asks to quit every time, whether
// the focus is in the composer or in the transcript. 2026-12: it reached the
// quit flow in 2 of 5 tries, because nothing in the page answered the
// request; a second press then quit without asking.
// gtest before Xlib: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include "support/window_x.h"

#include <chrono>
#include <thread>

using namespace tolk;
using namespace tolk::test;
namespace fs = std::filesystem;

namespace {

constexpr char const* ANSWER = "Purple elephants dance tonight";
constexpr int PRESSES = 5;
// The quit dialog's overlay darkens the page by 30 %; these margins keep a
// repaint in progress from reading as either state.
constexpr double OPEN_BELOW = 0.88;
constexpr double CLOSED_ABOVE = 0.96;

// The mean brightness (0..1) of the painted window.
double brightness(std::string const& shot, test::ScreenText const& screen)
{
    std::string box = std::to_string(screen.width) + "x" + std::to_string(screen.height) + "+" + std::to_string(screen.left)
        + "+" + std::to_string(screen.top);
    return test::shot_figure(shot, "-crop " + box + " -colorspace gray -format '%[fx:mean]'");
}

} // namespace

TEST(QuitKeys, CtrlQFiveTimesFromTheComposerAndFromTheTranscriptAsksEachTime)
{
    test::TempHome home;
    fs::path repo = test::add_project(home, "repo");
    fs::path records = home.path() / "records";
    test::write_file(records / "script.json", test::claude_turn_script(repo, ANSWER));

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "needs a display (run under xvfb-run)";
    pid_t child = test::start_app(home.path(), { .records = records, .env = { { "FAKE_CLAUDE_SCRIPT", (records / "script.json").string() } } });
    test::Reap reap { child };
    Window window = wait_for_window(display, "Tolk", child);
    ASSERT_NE(window, 0u) << "no window titled Tolk";

    std::string shot = test::shot_file("quit-keys");
    test::ScreenText screen = read_screen_until(shot, shows("worktree"));
    std::string seen = screen.text;
    ASSERT_NE(seen.find("worktree"), std::string::npos) << "no composer on screen; OCR read:\n" << seen;
    auto [composer_x, composer_y] = test::new_task_field(screen);
    ASSERT_NE(composer_y, 0) << "no composer toolbar among the words read:\n" << seen;
    click(display, composer_x, composer_y);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    type_text(display, "Say something memorable");
    key(display, XK_Return);

    // The answer in the transcript: where to click to put the focus there.
    screen = read_screen_until(shot, [](test::ScreenText const& screen) { return test::find_word(screen, "elephants").has_value(); });
    auto answer = test::find_word(screen, "elephants");
    ASSERT_TRUE(answer) << "no answer on screen; OCR read:\n" << screen.text;
    int answer_x = answer->x, answer_y = answer->y;
    // After the first turn the field sits above the composer's toolbar: its
    // middle is about 66 px above the window's bottom edge (1280x1024 screen).
    int follow_up_y = screen.top + screen.height - 66;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double calm = brightness(shot, screen);
    ASSERT_GT(calm, 0);

    // The first prompt is read as text, the others by the overlay's shade.
    bool read_once = false;
    struct Target {
        char const* name;
        int x, y;
    };
    for (Target const& target : { Target { "composer", composer_x, follow_up_y }, Target { "transcript", answer_x, answer_y } }) {
        SCOPED_TRACE(target.name);
        click(display, target.x, target.y);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int press = 1; press <= PRESSES; ++press) {
            SCOPED_TRACE(press);
            test::chord(display, { XK_Control_L }, XK_q);
            double shade = calm;
            for (int i = 0; i < 80 && shade >= calm * OPEN_BELOW; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                shade = brightness(shot, screen);
            }
            ASSERT_LT(shade, calm * OPEN_BELOW) << "no quit prompt";
            ASSERT_TRUE(alive(child)) << "the application quit without asking";
            if (!read_once) {
                auto text = read_screen(shot).text;
                ASSERT_NE(text.find("quit tolk?"), std::string::npos) << "OCR read:\n" << text;
                read_once = true;
            }
            key(display, XK_Escape);
            for (int i = 0; i < 80 && shade <= calm * CLOSED_ABOVE; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                shade = brightness(shot, screen);
            }
            ASSERT_GT(shade, calm * CLOSED_ABOVE) << "the quit prompt stayed open";
        }
    }
    EXPECT_TRUE(alive(child));
    XCloseDisplay(display);
}
