// The real application under Xvfb: WebKit loads the page's process
// extension (tolk-page.so, from lib/tolk beside the program's folder) into
// the page's own sandboxed process, and into no other of the window's; once
// the page has loaded, that process and the window's hand back the code
// their start-up ran.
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

// Resident kB of WebKit's code in the process.
long webkit_code_kb(pid_t pid)
{
    std::istringstream smaps(read_all(fs::path("/proc") / std::to_string(pid) / "smaps"));
    long kb = 0;
    bool code = false;
    for (std::string line; std::getline(smaps, line);) {
        if (line.find('-') < line.find(' '))
            code = line.find(" r-xp ") != std::string::npos && line.find("/libwebkit2gtk") != std::string::npos;
        else if (code && line.starts_with("Rss:"))
            kb += std::stol(line.substr(4));
    }
    return kb;
}

// Whether WebKit's code in each process falls to under half the most seen
// in it while waiting (all of it that start-up ran was resident once).
bool hand_back_code(std::vector<pid_t> const& pids)
{
    std::vector<long> most(pids.size(), 0);
    std::vector<bool> fell(pids.size(), false);
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60); std::chrono::steady_clock::now() < until;) {
        for (std::size_t k = 0; k < pids.size(); ++k) {
            long now = webkit_code_kb(pids[k]);
            most[k] = std::max(most[k], now);
            fell[k] = fell[k] || (now > 0 && now < most[k] / 2);
        }
        if (std::find(fell.begin(), fell.end(), false) == fell.end())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

} // namespace

TEST(PageExtension, ThePagesOwnProcessLoadsIt)
{
    test::TempHome home;
    test::add_project(home, "repo");
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "needs a display (run under xvfb-run)";
    pid_t app = test::start_app(home.path());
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
        EXPECT_TRUE(hand_back_code({ app, page })) << "the window's or the page's process kept WebKit's code";
    }
    XCloseDisplay(display);
}
