#pragma once
// The window tests' common ground: the real application started on a
// scratch home (the fake agents first on PATH), driven through the X server
// as a user drives it, and read back from screenshots with tesseract and
// ImageMagick. Each test runs under an Xvfb of its own (with_xvfb.sh).
//
//   test::TempHome home;
//   auto repo = test::add_project(home, "repo");
//   pid_t child = test::start_app(home.path(), { .records = home.path() / "records" });
//   test::Reap reap { child };
//   Window window = test::wait_for_window(display, "Tolk", child);
//   auto screen = test::read_screen_until(test::shot_file("mine"), test::shows("worktree"));
//
// The X server's side (windows, keys, clicks) is in support/window_x.h.
#include "support/invoke.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace tolk::test {

using Env = std::vector<std::pair<std::string, std::string>>;

// A command of the test's own set-up (git, convert); one that fails fails the test.
void sh(std::string const& command);
// What a shell pipeline of test tools (convert, tesseract) prints.
std::string run_text(std::string const& command);
std::string lower(std::string s);

// A git repository `home/name` holding `files`, committed on main, and the
// home's only project (projects.json, last selected 2026-01-01).
std::filesystem::path add_project(TempHome const& home, std::string const& name,
    std::vector<std::pair<std::filesystem::path, std::string>> const& files = { { "README", "hello\n" } });

// The fake claude's script (FAKE_CLAUDE_SCRIPT) of one turn in `cwd` that
// answers `words`; `stream` are further lines sent between the init line and
// the answer (each ending in a comma).
std::string claude_turn_script(std::filesystem::path const& cwd, std::string const& words, std::string const& stream = {});

// In a forked child before exec: the application's files go to `home`
// alone, whatever the test runner's XDG settings are.
void use_home(char const* home);

// Kills and reaps a child when the test ends, passed or not. No pid, no
// kill: kill(0) would take the test's whole process group.
struct Reap {
    pid_t pid = -1;
    Reap() = default;
    explicit Reap(pid_t child) : pid(child) { }
    Reap(Reap const&) = delete;
    Reap& operator=(Reap const&) = delete;
    ~Reap();
};

struct AppOptions {
    // The fake agents of tests/fixtures/agents first on PATH, recording here,
    // and a logged-in fake claude (the agent checks at start look for one);
    // empty: the runner's PATH and no fakes.
    std::filesystem::path records;
    Env env;                           // set in the child, after the above
    std::vector<std::string> args;
    std::filesystem::path stderr_file; // empty: the test's own
    std::string program;               // empty: the built tolk-desktop
};
// Starts the real application on `home`.
pid_t start_app(std::filesystem::path const& home, AppOptions const& options = {});

// Whether `child` is still running (not yet reaped).
bool alive(pid_t child);

// `tolk ARGS` against the application's socket on `home`, with `env` before
// it (NAME=value ...); what it prints, errors included.
std::string tolk_cli(std::filesystem::path const& home, std::string const& args, std::string const& env = {});

// Serves `dir` from 127.0.0.1 (tests/browser/serve.py) in a child whose pid
// goes to `server`; the address of its root ("http://127.0.0.1:PORT/"), or
// "" when it did not start.
std::string serve_pages(std::filesystem::path const& dir, pid_t& server);

// Screenshots go to the build tree (build/tests/shell/NAME.png), where the
// last one is left to look at after a failure.
std::string shot_file(std::string const& name);

// The painted part of the screen, read by tesseract. The window named Tolk is
// GTK's 10x10 leader, not the painted toplevel: where the window is comes
// from the screenshot (all but the black root).
struct ScreenText {
    int left = 0, top = 0, width = 0, height = 0;
    std::string text; // lower case; empty when the shot failed
    struct Word {
        std::string text; // lower case
        int x = 0, y = 0; // its centre on the screen
    };
    std::vector<Word> words;
};

// Twice the size: tesseract misses small grey text at 1:1.
constexpr int OCR_SCALE = 2;

// `left_of`: only what lies left of that screen column (a large block of
// one colour beside the text, such as a page, throws tesseract off).
ScreenText read_screen(std::string const& png, int left_of = 0);
// The first word read that holds `text`.
std::optional<ScreenText::Word> find_word(ScreenText const& screen, std::string_view text);
// A test of a screen read: its text holds `text`.
std::function<bool(ScreenText const&)> shows(std::string text);

// Reads the screen until `done` holds of what was read, half a second
// before each read; the last read. Software rendering under a busy Xvfb
// takes seconds to paint, and a tesseract read takes seconds on a loaded
// machine: a number of reads, or a deadline, never a single look.
ScreenText read_screen_until(std::string const& png, std::function<bool(ScreenText const&)> const& done, int reads = 60);
ScreenText read_screen_until(std::string const& png, std::function<bool(ScreenText const&)> const& done,
    std::chrono::seconds limit);

// A figure of a fresh screenshot: ImageMagick's `operations` on it, ending
// in -format '%[fx:...]' (e.g. "-crop 100x100+0+0 -format '%[fx:mean]'");
// -1 when the shot failed.
double shot_figure(std::string const& png, std::string const& operations);

// Where to click to type a new task: the new-session screen draws the
// composer's toolbar (model, project, "Worktree") above its field, which sits
// about 38 px under the toolbar's line; the field's grey placeholder is too
// faint for tesseract to find it reliably. {0, 0} while no toolbar is read.
std::pair<int, int> new_task_field(ScreenText const& screen);

// Polls `done` every `pause` until it holds or the time is up; a last look then.
bool wait_until(std::function<bool()> const& done, std::chrono::milliseconds limit,
    std::chrono::milliseconds pause = std::chrono::milliseconds(300));

// For tests that run GTK in-process: iterates the main loop until `done`
// holds or the time is up (first paint under software rendering is slow).
bool spin_until(std::function<bool()> const& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

} // namespace tolk::test
