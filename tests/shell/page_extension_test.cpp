// The real application under Xvfb: WebKit loads the page's process
// extension (tolk-page.so, from lib/tolk beside the program's folder) into
// the page's own sandboxed process, and into no other of the window's.
// gtest before Xlib: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include "support/window_x.h"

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
    XCloseDisplay(display);
}
