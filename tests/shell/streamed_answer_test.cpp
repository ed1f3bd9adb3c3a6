// The real application under Xvfb with the fake claude on PATH: a prompt
// typed into the composer and sent with Return comes back as a streamed
// answer that is readable in the window (OCR of a screenshot) and kept in
// the session log.
// gtest before Xlib: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include "support/window_x.h"

#include <chrono>
#include <thread>

using namespace tolk;
using namespace tolk::test;
namespace fs = std::filesystem;

namespace {

// Large plain words OCR reads reliably, unlikely to appear anywhere else.
constexpr char const* ANSWER = "Purple elephants dance tonight";

// Types a prompt into the composer of a fresh window and waits for the
// fake agent's answer `words`, streamed in two halves then stored, to be read
// on screen as `seen_words` (lower case).
void answer_shows_in_the_window(std::string const& words, std::string const& seen_words)
{
    test::TempHome home;
    fs::path repo = test::add_project(home, "repo");

    std::string half = words.substr(0, words.size() / 2), rest = words.substr(words.size() / 2);
    auto frame = [](std::string event) {
        return R"({"type":"stream_event","session_id":"${SESSION_ID}","event":)" + event + "},\n";
    };
    std::string stream = frame(R"({"type":"message_start","message":{"id":"m1"}})")
        + frame(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})")
        + frame(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + half + R"("}})")
        + R"({"$sleep":0.2},)" + "\n"
        + frame(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + rest + R"("}})")
        + frame(R"({"type":"content_block_stop","index":0})");
    fs::path records = home.path() / "records";
    test::write_file(records / "script.json", test::claude_turn_script(repo, words, stream));

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "needs a display (run under xvfb-run)";
    pid_t child = test::start_app(home.path(), { .records = records, .env = { { "FAKE_CLAUDE_SCRIPT", (records / "script.json").string() } } });
    test::Reap reap { child };

    Window window = wait_for_window(display, "Tolk", child);
    ASSERT_NE(window, 0u) << "no window titled Tolk";
    std::string shot = test::shot_file(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The composer's toolbar says the page is up (software rendering under
    // Xvfb can take seconds: poll). Its grey placeholder is too faint for
    // tesseract to read reliably.
    auto screen = read_screen_until(shot, shows("worktree"));
    std::string seen = screen.text;
    ASSERT_NE(seen.find("worktree"), std::string::npos) << "no composer on screen; OCR read:\n" << seen;

    // No window manager, so keys go to the window under the pointer.
    auto [field_x, field_y] = test::new_task_field(screen);
    ASSERT_NE(field_y, 0) << "no composer toolbar among the words read:\n" << seen;
    click(display, field_x, field_y);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    type_text(display, "Say something memorable");
    key(display, XK_Return);

    seen = read_screen_until(shot, shows(seen_words)).text;
    EXPECT_NE(seen.find(seen_words), std::string::npos) << "OCR read:\n" << seen;

    // The answer is kept too, not only shown.
    std::string logged;
    for (auto const& entry : fs::directory_iterator(home.path() / ".tolk" / "sessions"))
        if (entry.path().extension() == ".jsonl")
            logged += test::read_file(entry.path());
    EXPECT_NE(logged.find(R"("type":"assistant_text")"), std::string::npos) << logged;
    EXPECT_NE(logged.find(words), std::string::npos) << logged;
    auto received = run_text("cat " + records.string() + "/stdin-*.jsonl");
    EXPECT_NE(received.find("Say something memorable"), std::string::npos) << received;
    XCloseDisplay(display);
}

} // namespace

TEST(StreamedAnswer, APromptTypedInTheComposerShowsTheAgentsStreamedAnswer)
{
    answer_shows_in_the_window(ANSWER, "purple elephants dance tonight");
}

// A link whose escapes do not decode once made the page throw while it drew
// the answer and emptied the whole window, streaming and stored alike.
TEST(StreamedAnswer, AMalformedLinkInTheAnswerLeavesTheWindowUp)
{
    answer_shows_in_the_window(std::string(ANSWER) + " near [the cafe](https://example.com/caf%E9) and [x](%E0%A4%A)",
        "purple elephants dance tonight");
}
