#pragma once
// Helpers for tests that drive the real application through the X server.
// Include after gtest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include <thread>

namespace tolk::test {

// Windows come and go while a test walks the tree (a tooltip, WebKit's
// helpers): Xlib's default handler exits the test on the BadWindow that
// follows. A vanished window is simply not the one looked for.
inline int ignore_x_error(Display*, XErrorEvent*) { return 0; }
inline int const X_ERRORS_IGNORED = (XSetErrorHandler(ignore_x_error), 0);

// The first mapped window under `window` whose name is `name`, or 0. GTK
// also names an unmapped leader window; keys sent there go nowhere.
inline Window find_named(Display* display, Window window, char const* name)
{
    char* title = nullptr;
    if (XFetchName(display, window, &title) && title) {
        bool match = std::string_view(title) == name;
        XFree(title);
        XWindowAttributes attributes;
        if (match && XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable)
            return window;
    }
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !found; ++i)
            found = find_named(display, children[i], name);
        if (children)
            XFree(children);
    }
    return found;
}

// In a forked child before exec: the application's files go to `home`
// alone, whatever the test runner's XDG settings are.
inline void use_home(char const* home)
{
    setenv("HOME", home, 1);
    for (char const* name : { "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME" })
        unsetenv(name);
}

// Kills and reaps the application when the test ends, passed or not.
struct Reap {
    pid_t pid;
    ~Reap()
    {
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
    }
};

// Starts the real application on `home` with the fake agents of
// `fixtures_dir` first on PATH and a logged-in fake claude (the agent checks
// at start look for one), plus `env`.
inline pid_t start_app_with_fake_agents(char const* app, std::string const& fixtures_dir, char const* home,
    std::string const& records, std::vector<std::pair<std::string, std::string>> const& env = {})
{
    pid_t child = fork();
    if (child == 0) {
        use_home(home);
        std::string path = fixtures_dir + ":" + std::getenv("PATH");
        setenv("PATH", path.c_str(), 1);
        setenv("FAKE_RECORD_DIR", records.c_str(), 1);
        for (auto const& [name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        setenv("FAKE_CLAUDE_STATUS", R"({"loggedIn":true,"email":"dev@example.com","authMethod":"claude.ai"})", 1);
        execl(app, app, static_cast<char*>(nullptr));
        _exit(127);
    }
    return child;
}

// Waits for the window of `child` (a freshly started application) to be
// mapped; 0 when the time is up or the child exited first. Start-up under a
// busy Xvfb with software rendering can take many seconds.
inline Window wait_for_window(Display* display, char const* name, pid_t child,
    std::chrono::seconds limit = std::chrono::seconds(40))
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (Window window = find_named(display, DefaultRootWindow(display), name))
            return window;
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
            std::fprintf(stderr, "the application exited before its window showed (wait status %d)\n", status);
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

// What a shell pipeline of test tools (convert, tesseract) prints.
inline std::string run_text(std::string const& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        pclose(p);
    }
    return out;
}

// Key presses and clicks as a user's, through XTest. No window manager runs
// under Xvfb: keys go to the window under the pointer.
inline void key(Display* display, KeySym sym, bool shift = false)
{
    KeyCode code = XKeysymToKeycode(display, sym);
    KeyCode shift_code = XKeysymToKeycode(display, XK_Shift_L);
    if (shift)
        XTestFakeKeyEvent(display, shift_code, True, 0);
    XTestFakeKeyEvent(display, code, True, 0);
    XTestFakeKeyEvent(display, code, False, 0);
    if (shift)
        XTestFakeKeyEvent(display, shift_code, False, 0);
    XFlush(display);
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
}

inline void type_text(Display* display, std::string const& text)
{
    for (char c : text) {
        if (c == ' ')
            key(display, XK_space);
        else if (std::isupper(static_cast<unsigned char>(c)))
            key(display, XStringToKeysym(std::string(1, static_cast<char>(std::tolower(c))).c_str()), true);
        else
            key(display, XStringToKeysym(std::string(1, c).c_str()));
    }
}

inline void click(Display* display, int x, int y)
{
    XTestFakeMotionEvent(display, -1, x, y, 0);
    XTestFakeButtonEvent(display, 1, True, 0);
    XTestFakeButtonEvent(display, 1, False, 0);
    XFlush(display);
}

inline std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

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

inline ScreenText read_screen(std::string const& png)
{
    ScreenText out;
    if (std::system(("import -window root " + png).c_str()) != 0)
        return out;
    auto box = run_text("convert " + png + " -format %@ info:");
    if (std::sscanf(box.c_str(), "%dx%d+%d+%d", &out.width, &out.height, &out.left, &out.top) != 4)
        return out;
    // One thread: on a loaded machine tesseract's OpenMP threads spin against
    // each other; one page took 5-13 s with them and 1 s without (measured
    // here at a load of 30 on 8 cores).
    // tsv rows: level page block par line word left top width height conf text
    std::string tsv = run_text("convert " + png + " -crop " + box + " +repage -resize " + std::to_string(OCR_SCALE * 100)
        + "% png:- | OMP_THREAD_LIMIT=1 tesseract stdin - tsv 2>/dev/null");
    std::string last_line;
    std::size_t at = 0;
    while (at < tsv.size()) {
        std::size_t end = std::min(tsv.find('\n', at), tsv.size());
        std::string row = tsv.substr(at, end - at);
        at = end + 1;
        int level = 0, page = 0, block = 0, par = 0, line = 0, word = 0, left = 0, top = 0, width = 0, height = 0, consumed = 0;
        float conf = 0;
        if (std::sscanf(row.c_str(), "%d %d %d %d %d %d %d %d %d %d %f %n", &level, &page, &block, &par, &line, &word, &left,
                &top, &width, &height, &conf, &consumed) < 11
            || level != 5 || consumed == 0 || consumed >= static_cast<int>(row.size()))
            continue;
        std::string text = lower(row.substr(consumed));
        std::string line_id = std::to_string(block) + "." + std::to_string(par) + "." + std::to_string(line);
        if (!out.text.empty())
            out.text += line_id == last_line ? " " : "\n";
        out.text += text;
        last_line = line_id;
        out.words.push_back({ .text = text, .x = out.left + (left + width / 2) / OCR_SCALE, .y = out.top + (top + height / 2) / OCR_SCALE });
    }
    return out;
}

// Where to click to type a new task: the new-session screen draws the
// composer's toolbar (model, project, "Worktree") above its field, which sits
// about 38 px under the toolbar's line; the field's grey placeholder is too
// faint for tesseract to find it reliably. {0, 0} while no toolbar is read.
inline std::pair<int, int> new_task_field(ScreenText const& screen)
{
    for (auto const& word : screen.words)
        if (word.text.find("worktree") != std::string::npos)
            return { screen.left + screen.width / 2, word.y + 38 };
    return { 0, 0 };
}

} // namespace tolk::test
