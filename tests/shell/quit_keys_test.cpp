// The real application under Xvfb: Ctrl+Q asks to quit every time, whether
// the focus is in the composer or in the transcript. 2026-12: it reached the
// quit flow in 2 of 5 tries, because nothing in the page answered the
// request; a second press then quit without asking.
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

constexpr char const* ANSWER = "Purple elephants dance tonight";
constexpr int PRESSES = 5;
// The quit dialog's overlay darkens the page by 30 %; these margins keep a
// repaint in progress from reading as either state.
constexpr double OPEN_BELOW = 0.88;
constexpr double CLOSED_ABOVE = 0.96;

void sh(std::string const& command)
{
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

void ctrl_q(Display* display)
{
    KeyCode control = XKeysymToKeycode(display, XK_Control_L), q = XKeysymToKeycode(display, XK_q);
    XTestFakeKeyEvent(display, control, True, 0);
    XTestFakeKeyEvent(display, q, True, 0);
    XTestFakeKeyEvent(display, q, False, 0);
    XTestFakeKeyEvent(display, control, False, 0);
    XFlush(display);
}

// The mean brightness (0..1) of the painted window.
double brightness(fs::path const& shot, test::ScreenText const& screen)
{
    if (std::system(("import -window root " + shot.string()).c_str()) != 0)
        return -1;
    std::string box = std::to_string(screen.width) + "x" + std::to_string(screen.height) + "+" + std::to_string(screen.left)
        + "+" + std::to_string(screen.top);
    return std::atof(run_text("convert " + shot.string() + " -crop " + box + " -colorspace gray -format '%[fx:mean]' info:").c_str());
}

bool alive(pid_t child)
{
    int status = 0;
    return ::waitpid(child, &status, WNOHANG) == 0;
}

} // namespace

TEST(QuitKeys, CtrlQFiveTimesFromTheComposerAndFromTheTranscriptAsksEachTime)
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
    std::string script = R"({"turns":[[
        {"type":"system","subtype":"init","cwd":")" + repo.string() + R"(","session_id":"${SESSION_ID}","tools":[],"mcp_servers":[],"model":"opus","permissionMode":"default","claude_code_version":"2.1.0","agents":[],"fast_mode_state":"off"},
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

    fs::path shot = fs::path(TOLK_BINARY_DIR) / "tests" / "shell" / "quit-keys.png";
    test::ScreenText screen;
    std::string seen;
    for (int i = 0; i < 60 && seen.find("worktree") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        screen = read_screen(shot.string());
        seen = screen.text;
    }
    ASSERT_NE(seen.find("worktree"), std::string::npos) << "no composer on screen; OCR read:\n" << seen;
    auto [composer_x, composer_y] = test::new_task_field(screen);
    ASSERT_NE(composer_y, 0) << "no composer toolbar among the words read:\n" << seen;
    click(display, composer_x, composer_y);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    type_text(display, "Say something memorable");
    key(display, XK_Return);

    // The answer in the transcript: where to click to put the focus there.
    int answer_x = 0, answer_y = 0;
    for (int i = 0; i < 60 && answer_y == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        screen = read_screen(shot.string());
        for (auto const& word : screen.words)
            if (word.text.find("elephants") != std::string::npos) {
                answer_x = word.x;
                answer_y = word.y;
            }
    }
    ASSERT_NE(answer_y, 0) << "no answer on screen; OCR read:\n" << screen.text;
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
            ctrl_q(display);
            double shade = calm;
            for (int i = 0; i < 80 && shade >= calm * OPEN_BELOW; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                shade = brightness(shot, screen);
            }
            ASSERT_LT(shade, calm * OPEN_BELOW) << "no quit prompt";
            ASSERT_TRUE(alive(child)) << "the application quit without asking";
            if (!read_once) {
                auto text = read_screen(shot.string()).text;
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
