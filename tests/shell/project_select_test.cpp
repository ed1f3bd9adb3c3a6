// The real application under Xvfb as a new user meets it: one project (a git
// repository) and no sessions. The page selects the project at start, and
// the user selects it again in the composer's project menu (a click on the
// menu, then the keyboard, through XTest). Neither shows an error line: the
// branch list is a command the back end does not serve yet, and its control
// hides instead. The window is read with tesseract.
// gtest before Xlib: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include "support/window_x.h"

#include <chrono>
#include <thread>

using namespace tolk;
using namespace tolk::test;
namespace fs = std::filesystem;

namespace {

// A folder name OCR reads as one plain word, shown on the project menu.
constexpr char const* PROJECT = "marigold";
constexpr char const* FIRST_SELECTED = "2026-01-01T00:00:00.000Z";
// What the composer's error line says for a refused command, in lower case.
constexpr char const* REFUSAL = "not available";

} // namespace

TEST(ProjectSelect, ANewUserSelectingTheProjectSeesNoErrorLine)
{
    test::TempHome home;
    test::add_project(home, PROJECT);
    // the selection below is seen by this date going
    fs::path projects = home.tolk() / "projects.json";
    ASSERT_NE(test::read_file(projects).find(FIRST_SELECTED), std::string::npos);
    fs::path records = home.path() / "records";
    fs::create_directories(records);

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "needs a display (run under xvfb-run)";
    pid_t child = test::start_app(home.path(), { .records = records });
    test::Reap reap { child };

    Window window = wait_for_window(display, "Tolk", child);
    ASSERT_NE(window, 0u) << "no window titled Tolk";
    std::string shot = test::shot_file("project-select");

    // The page is up once the toolbar shows the project it selected at start
    // (the worktree switch shows only with a project). Software rendering
    // under a busy Xvfb takes seconds: poll.
    ScreenText screen = read_screen_until(shot, [](ScreenText const& screen) {
        return find_word(screen, PROJECT) && screen.text.find("worktree") != std::string::npos;
    });
    auto trigger = find_word(screen, PROJECT);
    ASSERT_TRUE(trigger) << "no project in the toolbar; OCR read:\n" << screen.text;
    EXPECT_EQ(screen.text.find(REFUSAL), std::string::npos) << "after start; OCR read:\n" << screen.text;

    // Opens the project menu and takes its first item, the project.
    click(display, trigger->x, trigger->y);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    key(display, XK_Down);
    key(display, XK_Return);

    // The selection is recorded in projects.json; the branch list is asked
    // for in the same step and refused at once, before that write.
    bool recorded = false;
    for (int i = 0; i < 100 && !recorded; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        recorded = test::read_file(projects).find(FIRST_SELECTED) == std::string::npos;
    }
    ASSERT_TRUE(recorded) << "the project was not selected; projects.json:\n" << test::read_file(projects);

    // An error line stays until dismissed: a few looks find it if it came.
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        screen = read_screen(shot);
        // The toolbar is drawn while OCR reads either the project's name or the
        // switch beside it: the focus ring or a busy frame can blur one of them.
        ASSERT_TRUE(find_word(screen, "worktree") || find_word(screen, PROJECT))
            << "the toolbar is gone; OCR read:\n" << screen.text;
        EXPECT_EQ(screen.text.find(REFUSAL), std::string::npos) << "after selecting; OCR read:\n" << screen.text;
    }
    XCloseDisplay(display);
}
