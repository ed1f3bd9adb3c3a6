// The real application under Xvfb with the fake claude on PATH: a prompt
// typed into the composer and sent with Return comes back as a streamed
// answer that is readable in the window (OCR of a screenshot) and kept in
// the session log.
#include "support/invoke.h"

// gtest before Xlib: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "x_util.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tolk;
using tolk::test::click;
using tolk::test::key;
using tolk::test::read_screen;
using tolk::test::run_text;
using tolk::test::type_text;
using tolk::test::wait_for_window;
namespace fs = std::filesystem;

namespace {

// Large plain words OCR reads reliably, unlikely to appear anywhere else.
constexpr char const* ANSWER = "Purple elephants dance tonight";

void sh(std::string const& command)
{
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

} // namespace

TEST(StreamedAnswer, APromptTypedInTheComposerShowsTheAgentsStreamedAnswer)
{
    test::TempHome home;
    fs::path repo = home.path() / "repo";
    fs::create_directories(repo);
    std::string git = "git -C " + repo.string() + " -c user.name=t -c user.email=t@t ";
    sh(git + "init -q -b main");
    test::write_file(repo / "README", "hello\n");
    sh(git + "add README");
    sh(git + "commit -q -m first");
    test::write_file(home.path() / ".tolk" / "projects.json",
        R"([{"path":")" + repo.string() + R"(","name":"repo","space":null,"lastSelected":"2026-01-01T00:00:00.000Z"}])");

    std::string words = ANSWER;
    std::string half = words.substr(0, words.size() / 2), rest = words.substr(words.size() / 2);
    auto frame = [](std::string event) {
        return R"({"type":"stream_event","session_id":"${SESSION_ID}","event":)" + event + "}";
    };
    std::string script = R"({"turns":[[
        {"type":"system","subtype":"init","cwd":")" + repo.string() + R"(","session_id":"${SESSION_ID}","tools":[],"mcp_servers":[],"model":"opus","permissionMode":"default","claude_code_version":"2.1.0","agents":[],"fast_mode_state":"off"},
        )" + frame(R"({"type":"message_start","message":{"id":"m1"}})") + R"(,
        )" + frame(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") + R"(,
        )" + frame(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + half + R"("}})") + R"(,
        {"$sleep":0.2},
        )" + frame(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + rest + R"("}})") + R"(,
        )" + frame(R"({"type":"content_block_stop","index":0})") + R"(,
        {"type":"assistant","session_id":"${SESSION_ID}","message":{"id":"m1","model":"opus","role":"assistant","content":[{"type":"text","text":")" + words + R"("}]}},
        {"type":"result","subtype":"success","is_error":false,"duration_ms":5,"result":")" + words + R"(","session_id":"${SESSION_ID}","total_cost_usd":0.01,"usage":{"input_tokens":3,"output_tokens":2,"cache_read_input_tokens":0,"cache_creation_input_tokens":0},"modelUsage":{}}
    ]]})";
    fs::path records = home.path() / "records";
    test::write_file(records / "script.json", script);

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "needs a display (run under xvfb-run)";
    pid_t child = test::start_app_with_fake_agents(TOLK_APP, std::string(TOLK_SOURCE_DIR) + "/tests/fixtures/agents",
        home.path().c_str(), records.string(), { { "FAKE_CLAUDE_SCRIPT", (records / "script.json").string() } });
    test::Reap reap { child };

    Window window = wait_for_window(display, "Tolk", child);
    ASSERT_NE(window, 0u) << "no window titled Tolk";
    fs::path shot = fs::path(TOLK_BINARY_DIR) / "tests" / "shell" / "streamed-answer.png";
    test::ScreenText screen;
    auto ocr = [&] {
        screen = read_screen(shot.string());
        return screen.text;
    };
    // The composer's toolbar says the page is up (software rendering under
    // Xvfb can take seconds: poll). Its grey placeholder is too faint for
    // tesseract to read reliably.
    std::string seen;
    for (int i = 0; i < 60 && seen.find("worktree") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        seen = ocr();
    }
    ASSERT_NE(seen.find("worktree"), std::string::npos) << "no composer on screen; OCR read:\n" << seen;

    // No window manager, so keys go to the window under the pointer.
    auto [field_x, field_y] = test::new_task_field(screen);
    ASSERT_NE(field_y, 0) << "no composer toolbar among the words read:\n" << seen;
    click(display, field_x, field_y);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    type_text(display, "Say something memorable");
    key(display, XK_Return);

    for (int i = 0; i < 60 && seen.find("purple elephants") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        seen = ocr();
    }
    EXPECT_NE(seen.find("purple elephants dance tonight"), std::string::npos) << "OCR read:\n" << seen;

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
