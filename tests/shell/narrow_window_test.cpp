// The real application under Xvfb in a window of 900 x 650 with the sidebar
// and the right panel open: the conversation keeps a readable column (the
// panel gives way to the conversation's reserve), so a line of the agent's
// answer stays on one line beside the open panel. At 1024 x 700 with the
// panel open the header keeps the task's title and the turns' rail leaves
// the answers' first words alone. Read with tesseract.
// gtest before Xlib: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include "events/event.h"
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

// A stored session of this many turns, each answered with ANSWER: enough
// marks for the rail to reach over several answers' lines.
constexpr int STORED_TURNS = 16;
// Half the distance between two answers' lines on screen (an answer and a
// prompt take 116 px): within this of the column's middle, where the rail
// is centred, there is always one answer line, and the rail of 16 marks
// reaches 68 px either side of it.
constexpr int HALF_TURN_PX = 58;
// The title OCR reads as a word.
constexpr char const* TITLE = "Walrus migration";

std::string stored_session(std::string const& id)
{
    std::string log;
    std::uint64_t seq = 0;
    for (int t = 0; t < STORED_TURNS; ++t) {
        std::string turn_id = "turn-" + std::to_string(t);
        auto add = [&](AgentEventPayload payload) {
            log += event_line(AgentEvent::mint(id, Harness(HarnessKind::ClaudeCode), ++seq, turn_id, std::nullopt, std::move(payload)));
        };
        add(UserMessage { .text = "Again" });
        add(AssistantText { .text = ANSWER });
        add(TurnCompleted { .durationMs = 100 });
    }
    return log;
}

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

TEST(NarrowWindow, At1024By700WithThePanelOpenTheHeaderKeepsTheTitleAndTheRailClearsTheAnswers)
{
    test::TempHome home;
    fs::path repo = test::add_project(home, "repo");
    test::write_file(home.path() / ".config" / "com.halvek.tolk" / ".window-state.json", R"({"main":{"width":1024,"height":700,"x":0,"y":0}})");
    std::string id = "0190a0b0-0000-7000-8000-000000000001";
    test::write_file(home.tolk() / "sessions" / (id + ".jsonl"), stored_session(id));
    test::write_file(home.tolk() / "sessions" / "index.json",
        R"([{"sessionId":")" + id + R"(","harness":"claude_code","cwd":")" + repo.string() + R"(","projectPath":")" + repo.string()
            + R"(","branch":"main","worktreeName":null,"worktreeRemoved":false,"title":")" + TITLE
            + R"(","model":"opus","effort":null,"permissionMode":"auto","fast":false,"status":"idle","forkFrom":null,)"
              R"("threadId":null,"issues":[],"parentSessionId":null,"created":"2026-12-01T10:00:00.000Z","modified":"2026-12-01T10:00:00.000Z","archived":false,"pinned":false,"hidden":false}])");

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "needs a display (run under xvfb-run)";
    pid_t child = test::start_app(home.path(), { .records = home.path() / "records" });
    test::Reap reap { child };
    Window window = wait_for_window(display, "Tolk", child);
    ASSERT_NE(window, 0u) << "no window titled Tolk";
    std::string shot = test::shot_file("narrow-window-1024");

    test::ScreenText screen = read_screen_until(shot, shows("worktree"), PAGE_WAIT);
    ASSERT_NE(screen.text.find("worktree"), std::string::npos) << "no composer on screen; OCR read:\n" << screen.text;
    EXPECT_LE(screen.width, 1024 + 12) << "the window did not open at its saved size";
    // the next-session chord opens the only listed one (tesseract reads the
    // whole window without the sidebar's column)
    auto [field_x, field_y] = test::new_task_field(screen);
    ASSERT_NE(field_y, 0) << "no composer toolbar among the words read:\n" << screen.text;
    click(display, field_x, field_y);
    test::chord(display, { XK_Control_L, XK_Shift_L }, XK_Down);
    screen = read_screen_until(shot, shows("elephants"), ANSWER_WAIT);
    ASSERT_NE(screen.text.find("elephants"), std::string::npos) << "the session did not open; OCR read:\n" << screen.text;

    test::chord(display, { XK_Control_L }, XK_e);
    // the panel's Changes tab: a stored session has no snapshot to compare
    auto panel_open = [](test::ScreenText const& screen) {
        auto note = test::find_word(screen, "snapshot");
        return note && note->x > screen.left + screen.width / 2;
    };
    screen = read_screen_until(shot, panel_open, PAGE_WAIT);
    ASSERT_TRUE(panel_open(screen)) << "no panel; OCR read:\n" << screen.text;
    auto note = test::find_word(screen, "snapshot");

    // The header, between the sidebar and the panel, still names the task.
    std::optional<test::ScreenText::Word> title;
    for (auto const& w : screen.words)
        if (!title && w.text.find("walrus") != std::string::npos && w.y < screen.top + 80 && w.x > screen.left + 240 && w.x < note->x)
            title = w;
    EXPECT_TRUE(title) << "the header lost the task's title; OCR read:\n" << screen.text;

    // The answer line at the column's middle, beside the rail's marks, is
    // read whole, its first word included: the marks at the column's left
    // edge cut into those first letters.
    auto composer = test::find_word(screen, "follow-up");
    ASSERT_TRUE(title && composer) << "no header or composer; OCR read:\n" << screen.text;
    int middle = (title->y + composer->y) / 2;
    bool whole = false;
    for (auto const& first : screen.words)
        for (auto const& last : screen.words)
            whole = whole || (first.text == "purple" && last.text.find("tonight") != std::string::npos && std::abs(first.y - last.y) < 8 && first.x < last.x
                && std::abs(first.y - middle) <= HALF_TURN_PX);
    EXPECT_TRUE(whole) << "the answer beside the rail was not read whole (middle at y " << middle << "); OCR read:\n" << screen.text;
    XCloseDisplay(display);
}
