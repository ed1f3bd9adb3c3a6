// The real application under Xvfb, driven through the X server like a user:
// it shows the packed front end, Ctrl+Q asks, a second Ctrl+Q quits with
// status 0 after writing the window state.
// gtest before Xlib: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include "support/window_x.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tolk;
using namespace tolk::test;
namespace fs = std::filesystem;

TEST(ShellApp, StartsShowsTheFrontEndAndQuitsOnSecondCtrlQ)
{
    test::TempHome home;
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "needs a display (run under xvfb-run)";

    pid_t child = test::start_app(home.path(), { .args = { "--ignored-argument" } });

    Window window = wait_for_window(display, "Tolk", child);
    ASSERT_NE(window, 0u) << "no window titled Tolk";
    // A painted page is not one flat colour. First paint takes seconds when
    // the machine is busy (software rendering under Xvfb): poll, don't sleep.
    std::string shot = test::shot_file("app-window");
    double deviation = 0;
    for (int i = 0; i < 60; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        deviation = test::shot_figure(shot, "-crop 1000x600+100+100 -format '%[fx:standard_deviation]'");
        ASSERT_GE(deviation, 0) << "no screenshot";
        if (deviation > 0.001)
            break;
    }
    EXPECT_GT(deviation, 0.001);

    XWindowAttributes attributes;
    XGetWindowAttributes(display, window, &attributes);
    Window unused;
    int x = 0, y = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), attributes.width / 2, attributes.height / 2, &x, &y, &unused);
    XTestFakeMotionEvent(display, -1, x, y, 0);
    // No window manager: give the window the focus ourselves rather than
    // rely on the pointer, which a late resize can move off it.
    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    test::chord(display, { XK_Control_L }, XK_q); // asks the front end
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the first Ctrl+Q must not quit";
    test::chord(display, { XK_Control_L }, XK_q); // while pending: quits

    // A loaded machine can take seconds to run the GTK loop: wait long.
    pid_t done = 0;
    for (int i = 0; i < 600 && done == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        done = waitpid(child, &status, WNOHANG);
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the second Ctrl+Q did not quit";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto state = test::read_file(home.path() / ".config" / "com.halvek.tolk" / ".window-state.json");
    EXPECT_NE(state.find("\"width\":1200"), std::string::npos) << state;
    XCloseDisplay(display);
}
