// The real application under Xvfb: a second start on the same home shows
// the running window and exits, so one window edits the session index.
// 2026-12: two copies ran at once on one ~/.tolk.
// gtest before Xlib: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include "support/window_x.h"

#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tolk;
using namespace tolk::test;

TEST(SingleInstance, ASecondStartOnTheSameHomeExitsAndLeavesOneWindow)
{
    test::TempHome home;
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "needs a display (run under xvfb-run)";
    pid_t first = test::start_app(home.path());
    test::Reap reap_first { first };
    ASSERT_NE(wait_for_window(display, "Tolk", first), 0u) << "no window titled Tolk";

    // GTK maps the toplevel and may name a leader window too: count them now.
    int windows = count_named(display, DefaultRootWindow(display), "Tolk");
    ASSERT_GT(windows, 0);

    pid_t second = test::start_app(home.path());
    int status = -1;
    bool ended = false;
    // Generous: a loaded machine; a second copy that started for real would still be running.
    for (int i = 0; i < 600 && !ended; ++i) {
        ended = ::waitpid(second, &status, WNOHANG) == second;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
        kill(second, SIGKILL);
        ::waitpid(second, &status, 0);
    }
    ASSERT_TRUE(ended) << "the second start kept running";
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);

    int first_status = 0;
    EXPECT_EQ(::waitpid(first, &first_status, WNOHANG), 0) << "the first copy ended";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(count_named(display, DefaultRootWindow(display), "Tolk"), windows);
    XCloseDisplay(display);
}
