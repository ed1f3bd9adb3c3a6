// The real application under Xvfb: WebKit loads the page's process
// extension (tolk-page.so, from lib/tolk beside the program's folder) into
// the page's own sandboxed process, and into no other of the window's; once
// the page has loaded, that process and the window's hand back the code
// their start-up ran. In software rendering the page's process loads the
// GL driver's LLVM bound to its own libraries first.
// gtest before Xlib: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include "support/window_x.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

using namespace tolk;
namespace fs = std::filesystem;

namespace {

std::string read_all(fs::path const& p)
{
    std::ifstream in(p);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The app's child processes by name (WebKit's names are cut to 15 characters).
std::vector<std::pair<std::string, pid_t>> children_of(pid_t parent)
{
    std::vector<std::pair<std::string, pid_t>> out;
    std::error_code ec;
    for (auto const& task : fs::directory_iterator(fs::path("/proc") / std::to_string(parent) / "task", ec)) {
        std::istringstream in(read_all(task.path() / "children"));
        for (pid_t child; in >> child;) {
            std::string comm = read_all(fs::path("/proc") / std::to_string(child) / "comm");
            out.emplace_back(comm.substr(0, comm.find('\n')), child);
        }
    }
    return out;
}

bool maps_extension(pid_t pid) { return read_all(fs::path("/proc") / std::to_string(pid) / "maps").find("/tolk-page.so") != std::string::npos; }

// Resident kB of WebKit's mappings with these permissions in the process;
// with `first`, of its first mapping alone (the headers and the loader's
// tables).
long webkit_kb(pid_t pid, char const* perms, bool first = false)
{
    std::istringstream smaps(read_all(fs::path("/proc") / std::to_string(pid) / "smaps"));
    long kb = 0;
    bool ours = false;
    for (std::string line; std::getline(smaps, line);) {
        if (line.find('-') < line.find(' '))
            ours = line.find(std::string(" ") + perms + (first ? " 00000000 " : " ")) != std::string::npos
                && line.find("/libwebkit2gtk") != std::string::npos;
        else if (ours && line.starts_with("Rss:"))
            kb += std::stol(line.substr(4));
    }
    return kb;
}

struct Watched {
    pid_t pid;
    char const* perms;
    bool first = false;
};

// Waits for each part of WebKit in `fall` to fall under half the most seen of
// it (all of it that start-up read was resident once); then whether each in
// `stay` is still over half the most seen of it.
bool hand_back(std::vector<Watched> const& fall, std::vector<Watched> const& stay)
{
    auto most_of = [](std::vector<Watched> const& parts, std::vector<long>& most) {
        for (std::size_t k = 0; k < parts.size(); ++k)
            most[k] = std::max(most[k], webkit_kb(parts[k].pid, parts[k].perms, parts[k].first));
    };
    std::vector<long> most(fall.size(), 0), most_kept(stay.size(), 0);
    std::vector<bool> fell(fall.size(), false);
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60); std::chrono::steady_clock::now() < until;) {
        most_of(stay, most_kept);
        for (std::size_t k = 0; k < fall.size(); ++k) {
            long now = webkit_kb(fall[k].pid, fall[k].perms, fall[k].first);
            most[k] = std::max(most[k], now);
            fell[k] = fell[k] || (now > 0 && now < most[k] / 2);
        }
        if (std::find(fell.begin(), fell.end(), false) == fell.end()) {
            for (std::size_t k = 0; k < stay.size(); ++k)
                if (webkit_kb(stay[k].pid, stay[k].perms, stay[k].first) <= most_kept[k] / 2)
                    return false;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The first search list the loader gave the object whose file name begins
// with `name` in the process, from what LD_DEBUG=scopes wrote for it: its
// paths, the first the first searched.
std::string first_scope_of(fs::path const& debug_file, std::string const& name)
{
    std::istringstream in(read_all(debug_file));
    bool ours = false;
    for (std::string line; std::getline(in, line);) {
        if (auto at = line.find("object="); at != std::string::npos)
            ours = fs::path(line.substr(at + 7, line.find(" [") - at - 7)).filename().string().starts_with(name);
        else if (auto at = line.find(" scope 0: "); ours && at != std::string::npos)
            return line.substr(at + 10);
    }
    return {};
}

} // namespace

TEST(PageExtension, ThePagesOwnProcessLoadsIt)
{
    test::TempHome home;
    test::add_project(home, "repo");
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "needs a display (run under xvfb-run)";
    // each process of the app writes its loader's search lists to ld.PID
    fs::path debug = home.path() / "loader";
    fs::create_directories(debug);
    pid_t app = test::start_app(home.path(), { .env = { { "LD_DEBUG", "scopes" }, { "LD_DEBUG_OUTPUT", (debug / "ld").string() } } });
    test::Reap reap { app };
    ASSERT_NE(test::wait_for_window(display, "Tolk", app), 0u) << "no window titled Tolk";

    pid_t page = -1;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60); page < 0 && std::chrono::steady_clock::now() < until;) {
        for (auto const& [name, pid] : children_of(app))
            if (name == "WebKitWebProces" && maps_extension(pid))
                page = pid;
        if (page < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GT(page, 0) << "no page process of the window mapped tolk-page.so";
    EXPECT_FALSE(maps_extension(app));
    for (auto const& [name, pid] : children_of(app))
        if (name == "WebKitNetworkPr") {
            EXPECT_FALSE(maps_extension(pid));
        }

    if (page > 0) {
        // Xvfb: software rendering, whose driver links LLVM
        std::string scope = first_scope_of(debug / ("ld." + std::to_string(page)), "libLLVM-");
        EXPECT_TRUE(fs::path(scope.substr(0, scope.find(' '))).filename().string().starts_with("libLLVM-"))
            << "LLVM's lookups began with: " << scope.substr(0, 200);
        // The window hands back WebKit's code; the page's process only its
        // tables, keeping the code that drawing sessions runs again.
        EXPECT_TRUE(hand_back({ { app, "r-xp" }, { page, "r--p", true } }, { { page, "r-xp" } }))
            << "the window kept WebKit's code, or the page's process its tables or not its code";
    }
    XCloseDisplay(display);
}
