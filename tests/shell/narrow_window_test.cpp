// The real application under Xvfb in a window of 900 x 650 with the sidebar
// and the right panel open: the conversation keeps a readable column (the
// panel gives way to the conversation's reserve), so a line of the agent's
// answer stays on one line beside the open panel. Read with tesseract.
// gtest before Xlib: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include "support/window_x.h"

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace tolk;
using namespace tolk::test;
namespace fs = std::filesystem;

namespace {

// Plain words OCR reads reliably; one short line of a readable column.
constexpr char const* ANSWER = "Purple elephants dance tonight";
constexpr auto PAGE_WAIT = std::chrono::seconds(60);
constexpr auto ANSWER_WAIT = std::chrono::seconds(60);

} // namespace

TEST(NarrowWindow, At900By650WithSidebarAndPanelOpenTheConversationStaysReadable)
{
    test::TempHome home;
    fs::path repo = test::add_project(home, "repo");
    // the window opens at the size it was left at
    test::write_file(home.path() / ".config" / "com.halvek.tolk" / ".window-state.json", R"({"main":{"width":900,"height":650,"x":0,"y":0}})");

    fs::path records = home.path() / "records";
    test::write_file(records / "script.json", test::claude_turn_script(repo, ANSWER));

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "needs a display (run under xvfb-run)";
    pid_t child = test::start_app(home.path(), { .records = records, .env = { { "FAKE_CLAUDE_SCRIPT", (records / "script.json").string() } } });
    test::Reap reap { child };
    Window window = wait_for_window(display, "Tolk", child);
    ASSERT_NE(window, 0u) << "no window titled Tolk";
    std::string shot = test::shot_file("narrow-window");

    // the composer's toolbar says the page is up
    test::ScreenText screen = read_screen_until(shot, shows("worktree"), PAGE_WAIT);
    ASSERT_NE(screen.text.find("worktree"), std::string::npos) << "no composer on screen; OCR read:\n" << screen.text;
    // the painted box holds the window's few pixels of frame besides its 900
    EXPECT_LE(screen.width, 900 + 12) << "the window did not open at its saved size";

    auto [field_x, field_y] = test::new_task_field(screen);
    ASSERT_NE(field_y, 0) << "no composer toolbar among the words read:\n" << screen.text;
    click(display, field_x, field_y);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    type_text(display, "Say something memorable");
    key(display, XK_Return);
    screen = read_screen_until(shot, shows("elephants"), ANSWER_WAIT);
    ASSERT_NE(screen.text.find("elephants"), std::string::npos) << "no answer; OCR read:\n" << screen.text;

    // The right panel opens on its Changes tab beside the conversation; its
    // note is read more surely than the small tab names.
    test::chord(display, { XK_Control_L }, XK_e);
    auto panel_open = [](test::ScreenText const& screen) {
        auto note = test::find_word(screen, "changed");
        return note && note->x > screen.left + screen.width / 2;
    };
    screen = read_screen_until(shot, panel_open, PAGE_WAIT);
    bool panel = panel_open(screen);
    ASSERT_TRUE(panel) << "no panel; OCR read:\n" << screen.text;
    // The answer's line stays whole: its first and last words side by side,
    // in the column between the sidebar and the panel.
    auto first = test::find_word(screen, "purple");
    auto last = test::find_word(screen, "tonight");
    ASSERT_TRUE(first && last) << "the answer went from the screen; OCR read:\n" << screen.text;
    EXPECT_LT(std::abs(first->y - last->y), 8) << "the answer broke over lines; OCR read:\n" << screen.text;
    EXPECT_GT(last->x, first->x);
    auto note = test::find_word(screen, "changed");
    EXPECT_LT(last->x, note->x) << "the conversation ran under the panel";
    XCloseDisplay(display);
}
