// Start-up and memory of the real desktop application under Xvfb, on a
// generated home: 10 sessions listed (one of 2,000 turns, five of 12).
// Reports the time from launch to the window's first painted frame and to
// the sidebar's text on screen (read from the X server's pixels, so nothing
// in the application is instrumented), then RSS and PSS of every process of
// the tree after start, after opening the five 12-turn sessions in turn, and
// after opening the long one. Each run also prints the stages on the way:
// when the engine's processes started (read from /proc) and the marks the
// application writes where TOLK_STARTUP_MARKS points (its page served, the
// page's first calls and their answers, its first frames drawn); the medians
// of every stage close the output. With --start-only the runs stop after
// the text (no memory readings).
//   xvfb-run -a -s "-screen 0 1440x900x24" build/bench/shell/startup_bench [--start-only] build/src/app/tolk-desktop [RUNS] [SESSIONS]
#include "events/event.h"

#include "support/window_x.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace tolk;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int SESSIONS = 10;
// the sessions of the index, SESSIONS or more (the command line's)
int listed = SESSIONS;
constexpr int SHORT_SESSIONS = 5;
constexpr int SHORT_TURNS = 12;
constexpr int LONG_TURNS = 2000;
// The sidebar's default width; its text lines are what "text on screen" means.
constexpr int SIDEBAR_PX = 240;
// Ink: a pixel this far (0-255 luminance) from the column's commonest value.
constexpr int INK_CONTRAST = 60;
// Sidebar text counted as shown once this many separate lines of ink appear
// (the project heading and most of the ten titles).
constexpr int TEXT_LINES = 8;
constexpr auto POLL = std::chrono::milliseconds(10);
// After start and after each opened session: let the page settle first.
constexpr auto SETTLE = std::chrono::seconds(3);
// The search typed into a long index, and the pause once the sidebar stops
// changing after a key before the next (a brisk typist's): work a key leaves
// behind delays the next.
constexpr char const* QUERY = "task 99";
constexpr auto TYPING_GAP = std::chrono::milliseconds(150);
constexpr char const* EXTRA_TITLES[] = { "fix the parser", "write the docs", "speed up the build", "review the change" };

std::string id_of(int k)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "0190a0b0-0000-7000-8000-%012d", k + 1);
    return buf;
}

std::string item(std::string const& id, std::string const& title, std::string const& cwd, std::string const& modified)
{
    return R"({"sessionId":")" + id + R"(","harness":"claude_code","cwd":")" + cwd + R"(","projectPath":")" + cwd
        + R"(","branch":"main","worktreeName":null,"worktreeRemoved":false,"title":")" + title
        + R"(","model":"opus","effort":null,"permissionMode":"auto","fast":false,"status":"idle","forkFrom":null,)"
          R"("threadId":null,"issues":[],"parentSessionId":null,"created":")"
        + modified + R"(","modified":")" + modified + R"(","archived":false,"pinned":false,"hidden":false})";
}

void write(fs::path const& path, std::string const& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A turn: the question, a few paragraphs of answer with a code block, the end.
std::string turn_lines(std::string const& session, int turn, std::uint64_t& seq)
{
    std::string out;
    std::string turn_id = "turn-" + std::to_string(turn);
    auto add = [&](AgentEventPayload payload) {
        out += event_line(AgentEvent::mint(session, Harness(HarnessKind::ClaudeCode), ++seq, turn_id, std::nullopt, std::move(payload)));
    };
    add(UserMessage { .text = "Question " + std::to_string(turn) + ": why does the parser drop the last line of the file?" });
    std::string answer;
    for (int p = 0; p < 3; ++p)
        answer += "The reader stops at the final newline, so a last line without one is never handed on. "
                  "Keeping the tail after the loop and flushing it fixes it.\n\n";
    answer += "```cpp\nwhile (std::getline(in, line))\n    lines.push_back(line);\n```\n";
    add(AssistantText { .text = answer });
    add(TurnCompleted { .durationMs = 4200 }); // a success
    return out;
}

void make_home(fs::path const& home)
{
    fs::path repo = home / "marigold";
    fs::create_directories(repo);
    std::string git = "git -C " + repo.string() + " -c user.name=t -c user.email=t@t ";
    if (std::system((git + "init -q -b main && " + git + "commit -q --allow-empty -m first").c_str()) != 0)
        std::fprintf(stderr, "git failed\n");
    write(home / ".tolk" / "projects.json",
        R"([{"path":")" + repo.string() + R"(","name":"marigold","space":null,"lastSelected":"2026-01-01T00:00:00.000Z"}])");
    std::string index = "[";
    for (int k = 0; k < SESSIONS; ++k) {
        // Newest first in the list: the five short ones, then the long one, then the empty ones.
        char modified[40];
        std::snprintf(modified, sizeof modified, "2026-12-%02dT10:00:00.000Z", 28 - k);
        std::string title = k < SHORT_SESSIONS ? "short session " + std::to_string(k + 1)
            : k == SHORT_SESSIONS             ? std::string("long session")
                                              : "empty session " + std::to_string(k + 1);
        index += (k ? "," : "") + item(id_of(k), title, repo.string(), modified);
        int turns = k < SHORT_SESSIONS ? SHORT_TURNS : k == SHORT_SESSIONS ? LONG_TURNS : 0;
        std::string log;
        std::uint64_t seq = 0;
        for (int t = 0; t < turns; ++t)
            log += turn_lines(id_of(k), t, seq);
        if (turns > 0)
            write(home / ".tolk" / "sessions" / (id_of(k) + ".jsonl"), log);
    }
    // the rest a minute apart, older than the ten
    std::time_t oldest = 1796032800; // 2026-11-30T10:00:00Z
    for (int k = SESSIONS; k < listed; ++k) {
        std::time_t t = oldest - static_cast<std::time_t>(k) * 60;
        char modified[40];
        std::strftime(modified, sizeof modified, "%Y-%m-%dT%H:%M:%S.000Z", std::gmtime(&t));
        index += "," + item(id_of(k), "Task " + std::to_string(k) + ": " + EXTRA_TITLES[k % 4], repo.string(), modified);
    }
    write(home / ".tolk" / "sessions" / "index.json", index + "]");
    // a steady caret: a blinking one would read as a frame drawn for a key
    write(home / ".config" / "gtk-3.0" / "settings.ini", "[Settings]\ngtk-cursor-blink=false\n");
}

struct Shot {
    int left = 0, top = 0, width = 0, height = 0; // the painted area: all but the black root
    std::vector<unsigned char> luma;                // of the whole screen
    int screen_width = 0;
};

// Pixels fetched through MIT-SHM land in memory shared with the X server:
// no copy through the socket. Where the extension is missing (a remote
// display) the plain request is used.
class Grab {
public:
    // the display may be closed by now: the server detaches on its own
    ~Grab() { drop(false); }

    // The w x h area at (x, y) of the root window, or null.
    XImage const* take(Display* display, int x, int y, int w, int h)
    {
        Window root = DefaultRootWindow(display);
        if (display != display_) {
            // each run opens the display again: the server let go of the last one's segment
            drop(false);
            display_ = display;
        }
        if (!image_ || image_->width != w || image_->height != h) {
            drop(true);
            make(display, w, h);
        }
        if (shm_ && image_ && XShmGetImage(display, root, image_, x, y, AllPlanes))
            return image_;
        if (plain_)
            XDestroyImage(plain_);
        plain_ = XGetImage(display, root, x, y, w, h, AllPlanes, ZPixmap);
        return plain_;
    }

private:
    void make(Display* display, int w, int h)
    {
        if (!XShmQueryExtension(display))
            return;
        int screen = DefaultScreen(display);
        image_ = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap, nullptr, &info_, w, h);
        if (!image_)
            return;
        info_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * h, IPC_CREAT | 0600);
        info_.shmaddr = image_->data = static_cast<char*>(info_.shmid < 0 ? reinterpret_cast<void*>(-1) : shmat(info_.shmid, nullptr, 0));
        info_.readOnly = False;
        if (info_.shmaddr == reinterpret_cast<char*>(-1) || !XShmAttach(display, &info_)) {
            if (info_.shmid >= 0)
                shmctl(info_.shmid, IPC_RMID, nullptr);
            image_->data = nullptr;
            XDestroyImage(image_);
            image_ = nullptr;
            return;
        }
        XSync(display, False);
        // gone with the last detach, also if the bench is killed
        shmctl(info_.shmid, IPC_RMID, nullptr);
        shm_ = true;
    }

    void drop(bool detach)
    {
        if (plain_)
            XDestroyImage(plain_);
        plain_ = nullptr;
        if (!image_)
            return;
        if (shm_) {
            if (detach)
                XShmDetach(display_, &info_);
            shmdt(info_.shmaddr);
        }
        image_->data = nullptr;
        XDestroyImage(image_);
        image_ = nullptr;
        shm_ = false;
    }

    XImage* image_ = nullptr;
    XImage* plain_ = nullptr;
    XShmSegmentInfo info_ {};
    Display* display_ = nullptr;
    bool shm_ = false;
};

unsigned long pixel_at(XImage const* image, int x, int y)
{
    if (image->bits_per_pixel == 32 && image->byte_order == LSBFirst)
        return reinterpret_cast<std::uint32_t const*>(image->data + static_cast<std::size_t>(y) * image->bytes_per_line)[x];
    return XGetPixel(const_cast<XImage*>(image), x, y);
}

unsigned char luma_of(unsigned long p)
{
    int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
    return static_cast<unsigned char>((r * 3 + g * 6 + b) / 10);
}

// Until the window is painted each poll looks at every eighth row for a
// run of painted pixels; only then is the whole screen read. Reading and
// converting it all every 10 ms had made the first frame's reading some
// 40 ms late.
constexpr int ROWS_APART = 8;
constexpr int PAINTED_PX = 100;

bool looks_painted(XImage const* image)
{
    for (int y = 0; y < image->height; y += ROWS_APART) {
        int minx = image->width, maxx = -1;
        for (int x = 0; x < image->width; ++x)
            if (pixel_at(image, x, y) & 0xffffff)
                minx = std::min(minx, x), maxx = std::max(maxx, x);
        if (maxx - minx + 1 > PAINTED_PX)
            return true;
    }
    return false;
}

// Into `s` once something is painted (else leaves it empty): the painted
// area and the luma of the whole screen.
void shoot_into(Display* display, Shot& s)
{
    static Grab grab;
    XWindowAttributes a;
    XGetWindowAttributes(display, DefaultRootWindow(display), &a);
    s.left = s.top = s.width = s.height = 0;
    XImage const* image = grab.take(display, 0, 0, a.width, a.height);
    if (!image || !looks_painted(image))
        return;
    s.screen_width = a.width;
    s.luma.resize(static_cast<std::size_t>(a.width) * a.height);
    int minx = a.width, miny = a.height, maxx = -1, maxy = -1;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            unsigned long p = pixel_at(image, x, y);
            s.luma[static_cast<std::size_t>(y) * a.width + x] = luma_of(p);
            if (p & 0xffffff) {
                minx = std::min(minx, x), maxx = std::max(maxx, x);
                miny = std::min(miny, y), maxy = std::max(maxy, y);
            }
        }
    if (maxx >= 0)
        s.left = minx, s.top = miny, s.width = maxx - minx + 1, s.height = maxy - miny + 1;
}

// Once the window is painted only the sidebar column is read again, into
// the same places of `s`.
Grab COLUMN;

void shoot_column(Display* display, Shot& s)
{
    XImage const* image = COLUMN.take(display, s.left, s.top, SIDEBAR_PX, s.height);
    if (!image)
        return;
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < SIDEBAR_PX; ++x)
            s.luma[static_cast<std::size_t>(s.top + y) * s.screen_width + s.left + x] = luma_of(pixel_at(image, x, y));
}

Shot shoot(Display* display)
{
    Shot s;
    shoot_into(display, s);
    return s;
}

// Separate runs of rows holding ink in the sidebar column.
int text_lines(Shot const& s)
{
    if (s.width < SIDEBAR_PX)
        return 0;
    int counts[256] = {};
    for (int y = s.top; y < s.top + s.height; ++y)
        for (int x = s.left; x < s.left + SIDEBAR_PX; ++x)
            ++counts[s.luma[static_cast<std::size_t>(y) * s.screen_width + x]];
    int background = 0, most = -1;
    for (int value = 0; value < 256; ++value)
        if (counts[value] > most)
            most = counts[value], background = value;
    int lines = 0;
    bool in_line = false;
    for (int y = s.top; y < s.top + s.height; ++y) {
        int ink = 0;
        for (int x = s.left + 8; x < s.left + SIDEBAR_PX - 8; ++x)
            ink += std::abs(s.luma[static_cast<std::size_t>(y) * s.screen_width + x] - background) > INK_CONTRAST;
        bool row = ink >= 2;
        lines += row && !in_line;
        in_line = row;
    }
    return lines;
}

std::vector<pid_t> tree_of(pid_t root)
{
    std::vector<pid_t> out { root };
    for (std::size_t k = 0; k < out.size(); ++k) {
        fs::path task = fs::path("/proc") / std::to_string(out[k]) / "task";
        std::error_code ec;
        for (auto const& t : fs::directory_iterator(task, ec)) {
            std::ifstream in(t.path() / "children");
            for (pid_t c; in >> c;)
                out.push_back(c);
        }
    }
    return out;
}

std::string read_all(fs::path const& p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

long field_kb(std::string const& text, std::string const& name)
{
    auto at = text.find("\n" + name + ":");
    if (at == std::string::npos)
        return 0;
    return std::strtol(text.c_str() + at + name.size() + 2, nullptr, 10);
}

// Each process's user and system time so far: on a busy machine the wall
// times stretch, these much less.
std::string cpu_of_tree(pid_t app)
{
    std::string out;
    long tick = sysconf(_SC_CLK_TCK);
    for (pid_t p : tree_of(app)) {
        auto base = fs::path("/proc") / std::to_string(p);
        std::string stat = read_all(base / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string f;
        long utime = 0, stime = 0;
        for (int k = 3; fields >> f; ++k) {
            if (k == 14)
                utime = std::atol(f.c_str());
            if (k == 15) {
                stime = std::atol(f.c_str());
                break;
            }
        }
        std::string comm = read_all(base / "comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        out += " " + comm + " " + std::to_string((utime + stime) * 1000 / tick) + " ms";
    }
    return out;
}

// Each process's RSS and anonymous memory on one line.
std::string tree_line(pid_t app)
{
    std::string out;
    for (pid_t p : tree_of(app)) {
        auto base = fs::path("/proc") / std::to_string(p);
        std::string rollup = "\n" + read_all(base / "smaps_rollup");
        std::string comm = read_all(base / "comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        out += " " + comm + " " + std::to_string(field_kb(rollup, "Rss") / 1024) + "/" + std::to_string(field_kb(rollup, "Anonymous") / 1024) + " MB";
    }
    return out;
}

void report_memory(char const* when, pid_t app)
{
    long rss = 0, pss = 0, anon = 0;
    std::string parts;
    for (pid_t p : tree_of(app)) {
        auto base = fs::path("/proc") / std::to_string(p);
        std::string rollup = "\n" + read_all(base / "smaps_rollup");
        std::string comm = read_all(base / "comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        long r = field_kb(rollup, "Rss"), s = field_kb(rollup, "Pss"), a = field_kb(rollup, "Anonymous");
        rss += r, pss += s, anon += a;
        char line[160];
        std::snprintf(line, sizeof line, "    %-22s RSS %4ld MB  PSS %4ld MB  anonymous %4ld MB\n", comm.c_str(), r / 1024, s / 1024, a / 1024);
        parts += line;
    }
    std::printf("  %s: tree RSS %ld MB, PSS %ld MB, anonymous %ld MB\n%s", when, rss / 1024, pss / 1024, anon / 1024, parts.c_str());
}

void next_session(Display* display)
{
    KeyCode control = XKeysymToKeycode(display, XK_Control_L), shift = XKeysymToKeycode(display, XK_Shift_L),
            down = XKeysymToKeycode(display, XK_Down);
    XTestFakeKeyEvent(display, control, True, 0);
    XTestFakeKeyEvent(display, shift, True, 0);
    XTestFakeKeyEvent(display, down, True, 0);
    XTestFakeKeyEvent(display, down, False, 0);
    XTestFakeKeyEvent(display, shift, False, 0);
    XTestFakeKeyEvent(display, control, False, 0);
    XFlush(display);
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// A stage of start-up and when it came, in ms since launch.
struct Stage {
    std::string name;
    double ms;
};

// Every stage of every run by name, for the medians.
std::map<std::string, std::vector<double>> all_stages;
std::vector<std::string> stage_order;

void keep_stage(Stage const& s)
{
    if (!all_stages.contains(s.name))
        stage_order.push_back(s.name);
    all_stages[s.name].push_back(s.ms);
}

timespec monotonic_at(Clock::time_point t)
{
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return { static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000) };
}

// The application's marks, each the first of its name (steady_clock is
// CLOCK_MONOTONIC here, the clock the marks are written in).
std::vector<Stage> read_marks(fs::path const& file, Clock::time_point start)
{
    timespec t0 = monotonic_at(start);
    long long start_us = static_cast<long long>(t0.tv_sec) * 1000000 + t0.tv_nsec / 1000;
    std::vector<Stage> out;
    std::set<std::string> seen;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        auto space = line.find(' ');
        if (space == std::string::npos)
            continue;
        std::string name = line.substr(space + 1);
        if (!seen.insert(name).second)
            continue;
        out.push_back({ name, (std::atoll(line.c_str()) - start_us) / 1000.0 });
    }
    return out;
}

// When each process of the tree began, from its start time in clock ticks
// since boot.
std::vector<Stage> process_starts(pid_t app, Clock::time_point start)
{
    timespec boot_now {};
    ::clock_gettime(CLOCK_BOOTTIME, &boot_now);
    double boot_now_ms = boot_now.tv_sec * 1000.0 + boot_now.tv_nsec / 1e6;
    double launch_boot_ms = boot_now_ms - ms_since(start);
    long tick = sysconf(_SC_CLK_TCK);
    std::vector<Stage> out;
    for (pid_t p : tree_of(app)) {
        auto base = fs::path("/proc") / std::to_string(p);
        std::string stat = read_all(base / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string f;
        long long started = 0;
        for (int k = 3; fields >> f; ++k)
            if (k == 22) {
                started = std::atoll(f.c_str());
                break;
            }
        std::string comm = read_all(base / "comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        if (p != app)
            out.push_back({ comm + " started", started * 1000.0 / tick - launch_boot_ms });
    }
    return out;
}

// The sidebar column's pixels as the X server has them.
std::string column(Display* display, Shot const& s)
{
    XImage const* image = COLUMN.take(display, s.left, s.top, SIDEBAR_PX, s.height);
    if (!image)
        return {};
    return std::string(image->data, static_cast<std::size_t>(image->bytes_per_line) * image->height);
}

std::string times_text(std::vector<double> const& took)
{
    std::string each;
    for (double t : took)
        each += (each.empty() ? "" : ", ") + std::to_string(static_cast<int>(t + 0.5));
    std::vector<double> sorted = took;
    std::sort(sorted.begin(), sorted.end());
    char head[80];
    std::snprintf(head, sizeof head, "median %.0f ms, slowest %.0f ms", sorted[sorted.size() / 2], sorted.back());
    return std::string(head) + " (" + each + ")";
}

// The title search typed a key at a time; each key from its press to the
// first changed frame of the sidebar (its field and its list), and to the
// last before the column stays still for a typing gap (the list caught up).
void type_search(Display* display, Shot const& s)
{
    XTestFakeMotionEvent(display, -1, s.left + SIDEBAR_PX / 2, s.top + s.height / 2, 0);
    test::chord(display, { XK_Control_L }, XK_f);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<double> took, settled;
    for (char const* c = QUERY; *c; ++c) {
        std::string before = column(display, s);
        KeyCode code = XKeysymToKeycode(display, *c == ' ' ? XK_space : XStringToKeysym(std::string(1, *c).c_str()));
        auto pressed = Clock::now();
        XTestFakeKeyEvent(display, code, True, 0);
        XTestFakeKeyEvent(display, code, False, 0);
        XFlush(display);
        double ms = -1;
        std::string last;
        while (ms_since(pressed) < 10000)
            if ((last = column(display, s)) != before) {
                ms = ms_since(pressed);
                break;
            }
        took.push_back(ms);
        double still = ms;
        for (auto seen = Clock::now(); ms >= 0 && Clock::now() - seen < TYPING_GAP && ms_since(pressed) < 10000;)
            if (std::string now = column(display, s); now != last) {
                last = std::move(now);
                still = ms_since(pressed);
                seen = Clock::now();
            }
        settled.push_back(still);
    }
    std::printf("  search \"%s\" a key at a time: %s\n", QUERY, times_text(took).c_str());
    std::printf("    to the last change before the sidebar stays still: %s\n", times_text(settled).c_str());
}

bool start_only = false;

int run_once(char const* app, int run)
{
    fs::path home = fs::temp_directory_path() / ("tolk-startup-" + std::to_string(::getpid()) + "-" + std::to_string(run));
    fs::remove_all(home);
    make_home(home);
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "needs a display (run under xvfb-run)\n");
        return 1;
    }
    fs::path marks = home / "startup-marks";
    auto start = Clock::now();
    pid_t child = fork();
    if (child == 0) {
        test::use_home(home.c_str());
        setenv("TOLK_STARTUP_MARKS", marks.c_str(), 1);
        execl(app, app, static_cast<char*>(nullptr));
        _exit(127);
    }
    test::Reap reap { child };
    double painted = -1, text = -1;
    Shot polled;
    while (ms_since(start) < 60000 && text < 0) {
        Shot& s = polled;
        if (painted < 0)
            shoot_into(display, s);
        else
            shoot_column(display, s);
        if (painted < 0 && s.width > 100)
            painted = ms_since(start);
        if (painted >= 0 && text_lines(s) >= TEXT_LINES)
            text = ms_since(start);
        else
            std::this_thread::sleep_for(POLL);
    }
    std::printf("run %d: first frame %.0f ms, sidebar text %.0f ms (processor time by then:%s)\n", run, painted, text, cpu_of_tree(child).c_str());
    std::vector<Stage> stages = process_starts(child, start);
    for (auto& m : read_marks(marks, start))
        stages.push_back(std::move(m));
    stages.push_back({ "first frame on screen", painted });
    stages.push_back({ "sidebar text on screen", text });
    std::stable_sort(stages.begin(), stages.end(), [](Stage const& a, Stage const& b) { return a.ms < b.ms; });
    for (auto const& st : stages) {
        std::printf("  %7.1f ms  %s\n", st.ms, st.name.c_str());
        keep_stage(st);
    }
    if (start_only) {
        XCloseDisplay(display);
        // ended first: the application may still be writing in its home
        {
            test::Reap ended { std::exchange(reap.pid, -1) };
        }
        std::error_code ec;
        fs::remove_all(home, ec);
        return 0;
    }
    std::this_thread::sleep_for(SETTLE);
    report_memory("after start", child);
    // The pointer over the window: keys go to the window under it.
    Shot s = shoot(display);
    if (listed > SESSIONS) {
        type_search(display, s);
        XCloseDisplay(display);
        fs::remove_all(home);
        return 0;
    }
    XTestFakeMotionEvent(display, -1, s.left + s.width / 2, s.top + s.height / 2, 0);
    for (int k = 0; k < SHORT_SESSIONS; ++k) {
        next_session(display);
        std::this_thread::sleep_for(SETTLE);
        std::printf("    opened %d:%s\n", k + 1, tree_line(child).c_str());
    }
    report_memory("after opening five 12-turn sessions", child);
    next_session(display);
    std::this_thread::sleep_for(SETTLE * 2);
    report_memory("after opening the 2,000-turn session", child);
    XCloseDisplay(display);
    fs::remove_all(home);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<char*> args;
    for (int k = 1; k < argc; ++k)
        if (std::strcmp(argv[k], "--start-only") == 0)
            start_only = true;
        else
            args.push_back(argv[k]);
    if (args.empty()) {
        std::fprintf(stderr, "usage: startup_bench [--start-only] PATH/TO/tolk-desktop [RUNS] [SESSIONS]\n");
        return 2;
    }
    int runs = args.size() > 1 ? std::atoi(args[1]) : 3;
    listed = std::max(SESSIONS, args.size() > 2 ? std::atoi(args[2]) : SESSIONS);
    for (int r = 1; r <= runs; ++r)
        if (int rc = run_once(args[0], r))
            return rc;
    // Stages in the order of their medians; those not reached in every run say in how many.
    std::vector<std::pair<double, std::string>> medians;
    for (auto const& name : stage_order) {
        auto times = all_stages[name];
        std::sort(times.begin(), times.end());
        medians.push_back({ times[times.size() / 2], name });
    }
    std::stable_sort(medians.begin(), medians.end());
    std::printf("medians of %d runs:\n", runs);
    for (auto const& [ms, name] : medians) {
        auto const& times = all_stages[name];
        std::printf("  %7.1f ms  %s", ms, name.c_str());
        if (static_cast<int>(times.size()) < runs)
            std::printf(" (in %zu runs)", times.size());
        std::printf("\n");
    }
    return 0;
}
