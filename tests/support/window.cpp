/*
 * Drives the desktop application from outside: helpers start it on a scratch home, wait for its X
 * window, send fake keys and clicks through XTest, and read the screen back by OCR on a
 * screenshot. Word positions are returned in root window coordinates, so a reading can be passed
 * straight to click. The waiting helpers poll up to a limit, and the screen readers return their
 * last reading whether or not it matched. A child's exit status can be collected only once, and
 * wait_for_window, alive and Reap all wait on the pid.
 */
#include <gtest/gtest.h>

#include "support/window_x.h"
#include "support/paths.h"
#include "support/invoke.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tolk::test {

namespace {

// Windows come and go while a test walks the tree (a tooltip, WebKit's
// helpers): Xlib's default handler exits the test on the BadWindow that
// follows. A vanished window is simply not the one looked for.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }
// The initializer exists for its side effect: the handler is installed during static
// initialization, and the comma expression then yields 0.
int const X_ERRORS_IGNORED = (XSetErrorHandler(ignore_x_error), 0);

// Matches the exact title. IsViewable also requires each ancestor to be mapped, so a window inside
// a hidden parent does not count.
bool named(Display* display, Window window, char const* name)
{
    char* title = nullptr;
    if (!XFetchName(display, window, &title) || !title)
        return false;
    bool match = std::string_view(title) == name;
    XFree(title);
    XWindowAttributes attributes;
    return match && XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

// Every mapped window named `name` under `window`, depth first; stops at the
// first when `first`.
void collect_named(Display* display, Window window, char const* name, bool first, std::vector<Window>& out)
{
    if (named(display, window, name)) {
        out.push_back(window);
        if (first)
            return;
    }
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count)) {
        // The second condition ends the walk at outer levels too, once a deeper call has found the
        // first match.
        for (unsigned i = 0; i < count && !(first && !out.empty()); ++i)
            collect_named(display, children[i], name, first, out);
        // Xlib allocates the child list, and it is null for a window without children.
        if (children)
            XFree(children);
    }
}

} // namespace

// A fatal assertion returns from this function only, so after a failed command the caller goes on
// unless it checks for failure itself.
void sh(std::string const& command)
{
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Returns what the command wrote to stdout. The exit status is dropped, so a command that fails
// silently looks like one with no output.
std::string run_text(std::string const& command)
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

std::string lower(std::string s)
{
    // tolower is undefined for negative values, which a plain char may have for bytes outside
    // ASCII; hence the unsigned parameter.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Creates a git repository with one commit under the home and registers it as a project. The
// projects file is written whole, so a second call on the same home leaves only the newer project
// listed.
fs::path add_project(TempHome const& home, std::string const& name, std::vector<std::pair<fs::path, std::string>> const& files)
{
    fs::path repo = home.path() / name;
    fs::create_directories(repo);
    // The identity is given on the command line because a commit needs one and the scratch
    // environment may have no git configuration.
    std::string git = "git -C " + repo.string() + " -c user.name=t -c user.email=t@t ";
    sh(git + "init -q -b main");
    for (auto const& [file, text] : files)
        write_file(repo / file, text);
    sh(git + "add -A");
    sh(git + "commit -q -m first");
    write_file(home.tolk() / "projects.json",
        R"([{"path":")" + repo.string() + R"(","name":")" + name + R"(","space":null,"lastSelected":"2026-01-01T00:00:00.000Z"}])");
    return repo;
}

// Builds a script of one turn: init, the caller's stream events, the assistant message, then the
// result. `stream` is pasted between two array elements, so unless empty it must be whole JSON
// objects, each followed by a comma. `words` goes inside string literals and must already be
// escaped for JSON.
std::string claude_turn_script(fs::path const& cwd, std::string const& words, std::string const& stream)
{
    return R"({"turns":[[
        {"type":"system","subtype":"init","cwd":")" + cwd.string() + R"(","session_id":"${SESSION_ID}","tools":[],"mcp_servers":[],"model":"opus","permissionMode":"default","claude_code_version":"2.1.0","agents":[],"fast_mode_state":"off"},
        )" + stream + R"(
        {"type":"assistant","session_id":"${SESSION_ID}","message":{"id":"m1","model":"opus","role":"assistant","content":[{"type":"text","text":")" + words + R"("}]}},
        {"type":"result","subtype":"success","is_error":false,"duration_ms":5,"result":")" + words + R"(","session_id":"${SESSION_ID}","total_cost_usd":0.01,"usage":{"input_tokens":3,"output_tokens":2,"cache_read_input_tokens":0,"cache_creation_input_tokens":0},"modelUsage":{}}
    ]]})";
}

void use_home(char const* home)
{
    setenv("HOME", home, 1);
    // If set, these would take precedence over HOME and lead a program back to the real user's
    // folders.
    for (char const* name : { "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME" })
        unsetenv(name);
}

Reap::~Reap()
{
    // kill treats 0 as the caller's own group and -1, which a failed fork returns, as every
    // process it may signal, so neither must get through.
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    int status;
    // SIGKILL cannot be caught, so this wait is normally short, and it keeps the child from
    // staying a zombie.
    waitpid(pid, &status, 0);
}

pid_t start_app(fs::path const& home, AppOptions const& options)
{
    std::string program = options.program.empty() ? app_path() : options.program;
    // Built before the fork: the child only sets and execs.
    std::vector<std::string> args { program };
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    // argv points into the strings of `args`, so that vector must not change from here until the
    // exec.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string path = source_dir() + "/tests/fixtures/agents:" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    // A home as Debian makes it: its login shells find the companion the
    // application copies to ~/.local/bin, as a user's do, so no notice
    // about an unreachable `tolk` covers the window.
    if (std::error_code ec; !fs::exists(home / ".profile", ec))
        add_debian_login_files(home);
    pid_t child = fork();
    if (child == 0) {
        use_home(home.c_str());
        if (!options.stderr_file.empty()) {
            int fd = ::open(options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 2);
        }
        if (!options.records.empty()) {
            setenv("PATH", path.c_str(), 1);
            setenv("FAKE_RECORD_DIR", options.records.c_str(), 1);
        }
        // These are set after HOME, PATH and FAKE_RECORD_DIR, so a test can replace any of them
        // through options.env.
        for (auto const& [name, value] : options.env)
            setenv(name.c_str(), value.c_str(), 1);
        if (!options.records.empty())
            setenv("FAKE_CLAUDE_STATUS", R"({"loggedIn":true,"email":"dev@example.com","authMethod":"claude.ai"})", 1);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and buffered output copied
        // from the parent, and 127 is the shell's code for a command that was not found.
        _exit(127);
    }
    return child;
}

// Returns 0, which is no valid window, when nothing matches.
Window find_named(Display* display, Window window, char const* name)
{
    std::vector<Window> found;
    collect_named(display, window, name, true, found);
    return found.empty() ? 0 : found.front();
}

int count_named(Display* display, Window window, char const* name)
{
    std::vector<Window> found;
    collect_named(display, window, name, false, found);
    return static_cast<int>(found.size());
}

// Looks for the window every 50 ms and gives up early if the child exits, so a crash at startup
// does not cost the whole limit. Both failures return 0.
Window wait_for_window(Display* display, char const* name, pid_t child, std::chrono::seconds limit)
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (Window window = find_named(display, DefaultRootWindow(display), name))
            return window;
        int status = 0;
        // WNOHANG makes this a poll. When it does see the exit it also reaps the child, so a later
        // waitpid on that pid finds no child.
        if (::waitpid(child, &status, WNOHANG) == child) {
            std::fprintf(stderr, "the application exited before its window showed (wait status %d)\n", status);
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

bool alive(pid_t child)
{
    int status = 0;
    // Zero means the child exists and has not changed state. After an exit the first call reaps it
    // and later ones get -1, so the answer stays false.
    return ::waitpid(child, &status, WNOHANG) == 0;
}

// Runs the `tolk` that lies beside the application against this home's socket, with stderr merged
// into the returned text. `env` is put in front as shell assignments, such as "A=1 B=2", and
// `args` is split into words by the shell.
std::string tolk_cli(fs::path const& home, std::string const& args, std::string const& env)
{
    return run_text(env + " TOLK_ENDPOINT=" + (home / ".tolk" / "tolk.sock").string() + " "
        + (fs::path(app_path()).parent_path() / "tolk").string() + " " + args + " 2>&1");
}

// Serves `dir` over HTTP and returns the base URL, or an empty string on failure. Once the fork
// has succeeded `server` holds the child's pid even if no port was printed, so the caller has to
// end it in either case.
std::string serve_pages(fs::path const& dir, pid_t& server)
{
    int out[2];
    if (::pipe(out) != 0)
        return {};
    std::string script = source_dir() + "/tests/browser/serve.py";
    server = fork();
    if (server == 0) {
        ::dup2(out[1], 1);
        execlp("python3", "python3", script.c_str(), dir.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(out[1]);
    // serve.py prints its port and nothing after: its pipe can close.
    char port[32] = {};
    FILE* printed = ::fdopen(out[0], "r");
    // This blocks until the port line arrives. The parent has closed its own write end, so a child
    // that dies early gives end of file here instead of an endless wait.
    bool got = std::fgets(port, sizeof port, printed) != nullptr;
    std::fclose(printed);
    return got ? "http://127.0.0.1:" + std::string(port, std::strcspn(port, "\n")) + "/" : std::string();
}

void key(Display* display, KeySym sym, bool shift)
{
    KeyCode code = XKeysymToKeycode(display, sym);
    KeyCode shift_code = XKeysymToKeycode(display, XK_Shift_L);
    // Shift has to go down before the key and come up after it, or the application would see the
    // unshifted character.
    if (shift)
        XTestFakeKeyEvent(display, shift_code, True, 0);
    XTestFakeKeyEvent(display, code, True, 0);
    XTestFakeKeyEvent(display, code, False, 0);
    if (shift)
        XTestFakeKeyEvent(display, shift_code, False, 0);
    // Xlib buffers requests, so without the flush the events could sit in this process during the
    // pause.
    XFlush(display);
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
}

void chord(Display* display, std::vector<KeySym> const& held, KeySym sym)
{
    for (auto m : held)
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, m), True, 0);
    KeyCode code = XKeysymToKeycode(display, sym);
    XTestFakeKeyEvent(display, code, True, 0);
    XTestFakeKeyEvent(display, code, False, 0);
    // The held keys come up in reverse order, as nested presses do, and none is left down to alter
    // the next key.
    for (auto it = held.rbegin(); it != held.rend(); ++it)
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, *it), False, 0);
    XFlush(display);
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
}

// Letters and digits are their own keysym names, but a space is called "space", hence its own
// branch. A capital shares its key with the small letter, so it is sent as that letter with Shift:
// "Hi" becomes Shift+h, then i.
void type_text(Display* display, std::string const& text)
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

void click(Display* display, int x, int y)
{
    // Screen -1 means the one the pointer is on, and the position is absolute. The pointer moves
    // first because a button event carries no position of its own.
    XTestFakeMotionEvent(display, -1, x, y, 0);
    XTestFakeButtonEvent(display, 1, True, 0);
    XTestFakeButtonEvent(display, 1, False, 0);
    XFlush(display);
}

void move_pointer(Display* display, int x, int y)
{
    XTestFakeMotionEvent(display, -1, x, y, 0);
    XFlush(display);
}

std::string shot_file(std::string const& name)
{
    return (fs::path(binary_dir()) / "tests" / "shell" / (name + ".png")).string();
}

// Takes a screenshot, trims it to its content, enlarges that part and reads it with tesseract. If
// the capture or the trim fails, the result has no text and no words.
ScreenText read_screen(std::string const& png, int left_of)
{
    ScreenText out;
    if (std::system(("import -window root " + png).c_str()) != 0)
        return out;
    auto box = run_text("convert " + png + " -format %@ info:");
    // %@ prints the trim box as WIDTHxHEIGHT+LEFT+TOP, the same form that -crop takes, so the
    // string is used again below.
    if (std::sscanf(box.c_str(), "%dx%d+%d+%d", &out.width, &out.height, &out.left, &out.top) != 4)
        return out;
    // Cuts the box off at column `left_of`: a box 800 wide starting at 100 with left_of 400
    // becomes 300 wide. A column outside the box leaves it whole.
    if (left_of > out.left && out.left + out.width > left_of) {
        out.width = left_of - out.left;
        box = std::to_string(out.width) + "x" + std::to_string(out.height) + "+" + std::to_string(out.left) + "+"
            + std::to_string(out.top);
    }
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
        // Level 5 rows are words. The header row fails at the first number, and %n does not add to
        // the count, so 11 means that all numbers were read. `consumed` is then where the text
        // starts, and a row without text is skipped.
        if (std::sscanf(row.c_str(), "%d %d %d %d %d %d %d %d %d %d %f %n", &level, &page, &block, &par, &line, &word, &left,
                &top, &width, &height, &conf, &consumed) < 11
            || level != 5 || consumed == 0 || consumed >= static_cast<int>(row.size()))
            continue;
        std::string text = lower(row.substr(consumed));
        std::string line_id = std::to_string(block) + "." + std::to_string(par) + "." + std::to_string(line);
        // Words of one line are joined by a space and a new line starts with a newline, so a
        // phrase can be searched for in `text`.
        if (!out.text.empty())
            out.text += line_id == last_line ? " " : "\n";
        out.text += text;
        last_line = line_id;
        // Takes the word's middle back to screen pixels: at a scale of 2, left 100 and width 40
        // give (100 + 20) / 2 = 60 pixels from the box's left edge.
        out.words.push_back({ .text = text, .x = out.left + (left + width / 2) / OCR_SCALE, .y = out.top + (top + height / 2) / OCR_SCALE });
    }
    return out;
}

// Returns the first word that contains `text`. Stored words are in lower case, so `text` must be
// too.
std::optional<ScreenText::Word> find_word(ScreenText const& screen, std::string_view text)
{
    for (auto const& word : screen.words)
        if (word.text.find(text) != std::string::npos)
            return word;
    return std::nullopt;
}

// Makes a condition for read_screen_until. It searches the joined text, so unlike find_word it can
// match several words; the phrase must be in lower case.
std::function<bool(ScreenText const&)> shows(std::string text)
{
    return [text = std::move(text)](ScreenText const& screen) { return screen.text.find(text) != std::string::npos; };
}

// The pause comes before each reading, which gives the window time to redraw after the input just
// sent. With `reads` at 0 the result is empty.
ScreenText read_screen_until(std::string const& png, std::function<bool(ScreenText const&)> const& done, int reads)
{
    ScreenText screen;
    for (int i = 0; i < reads; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        screen = read_screen(png);
        if (done(screen))
            break;
    }
    return screen;
}

ScreenText read_screen_until(std::string const& png, std::function<bool(ScreenText const&)> const& done, std::chrono::seconds limit)
{
    ScreenText screen;
    // The limit is checked only between readings, so a slow last one can run past it.
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        screen = read_screen(png);
        if (done(screen))
            break;
    }
    return screen;
}

// `operations` must make convert print one number. Output that is not a number gives 0, while -1
// means the screenshot failed.
double shot_figure(std::string const& png, std::string const& operations)
{
    if (std::system(("import -window root " + png).c_str()) != 0)
        return -1;
    return std::atof(run_text("convert " + png + " " + operations + " info:").c_str());
}

// Finds the field by its surroundings: the middle of the screen's content, 38 pixels below the
// first word containing "worktree". A result of { 0, 0 } means no such word was read.
std::pair<int, int> new_task_field(ScreenText const& screen)
{
    for (auto const& word : screen.words)
        if (word.text.find("worktree") != std::string::npos)
            return { screen.left + screen.width / 2, word.y + 38 };
    return { 0, 0 };
}

bool wait_until(std::function<bool()> const& done, std::chrono::milliseconds limit, std::chrono::milliseconds pause)
{
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(pause))
        if (done())
            return true;
    // One more check after the deadline catches a change made during the last pause, and makes a
    // zero limit still test once.
    return done();
}

// Unlike wait_until this runs the GLib main loop on the calling thread between checks, so
// callbacks that `done` depends on can fire.
bool spin_until(std::function<bool()> const& done, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        // FALSE keeps this from blocking when no event is pending, so the deadline is still
        // checked; the 1 ms sleep avoids a busy loop.
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

} // namespace tolk::test
