// The real application under Xvfb, started again on a stored dark theme:
// every frame of its start, read at 30 a second from the first one the
// window is in, is dark, its native parts (the header bar, the view before
// the page paints) included. The theme is stored as a user stores it: Next
// theme twice (Cobalt2, dark only), then Quit.
// gtest before Xlib: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include "support/window_x.h"

#include <X11/Xutil.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <sys/wait.h>
#include <thread>

using namespace tolk;
using namespace tolk::test;
namespace fs = std::filesystem;

namespace {

constexpr auto FRAME = std::chrono::milliseconds(33);
// Read from the window's first frame until well after the page paints.
constexpr auto START_READ = std::chrono::seconds(8);
// A light pixel: the light theme's page and GTK's light header bar are far
// above it, the dark themes' surfaces far below.
constexpr double LIGHT = 0.6;
// A dark frame's light pixels are its text and a few edges, well below this.
constexpr double LIGHT_SHARE = 0.2;

struct Frames {
    int read = 0;
    int painted = 0;          // with anything other than the black root
    double lightest = 0;      // the largest share of light pixels in one frame
    int lightest_at = -1;
};

// The share of light pixels among the painted ones (anything but the root's
// black), every fourth pixel of every fourth row; -1 with nothing painted.
double light_share(XImage* image)
{
    long painted = 0, light = 0;
    for (int y = 0; y < image->height; y += 4)
        for (int x = 0; x < image->width; x += 4) {
            unsigned long p = XGetPixel(image, x, y);
            double r = ((p >> 16) & 0xff) / 255.0, g = ((p >> 8) & 0xff) / 255.0, b = (p & 0xff) / 255.0;
            if (p == 0)
                continue;
            ++painted;
            if (0.2126 * r + 0.7152 * g + 0.0722 * b > LIGHT)
                ++light;
        }
    return painted == 0 ? -1 : double(light) / double(painted);
}

// Reads the screen at 30 frames a second until `stop`.
Frames read_frames(std::atomic<bool> const& stop)
{
    Frames out;
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return out;
    Window root = DefaultRootWindow(display);
    XWindowAttributes attrs {};
    XGetWindowAttributes(display, root, &attrs);
    auto next = std::chrono::steady_clock::now();
    while (!stop) {
        XImage* image = XGetImage(display, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
        if (image) {
            double share = light_share(image);
            XDestroyImage(image);
            if (share >= 0) {
                ++out.painted;
                if (share > out.lightest) {
                    out.lightest = share;
                    out.lightest_at = out.read;
                }
            }
        }
        ++out.read;
        next += FRAME;
        std::this_thread::sleep_until(next);
    }
    XCloseDisplay(display);
    return out;
}

bool exited(pid_t child, std::chrono::seconds limit)
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void starts_dark(int width, int height)
{
    test::TempHome home;
    test::add_project(home, "repo");
    test::write_file(home.path() / ".config" / "com.halvek.tolk" / ".window-state.json",
        R"({"main":{"width":)" + std::to_string(width) + R"(,"height":)" + std::to_string(height) + R"(,"x":0,"y":0}})");
    fs::path records = home.path() / "records";
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr) << "needs a display (run under xvfb-run)";
    std::string shot = test::shot_file("dark-start");

    {
        pid_t child = test::start_app(home.path(), { .records = records });
        test::Reap reap { child };
        ASSERT_NE(wait_for_window(display, "Tolk", child), 0u) << "no window titled Tolk";
        auto screen = read_screen_until(shot, shows("worktree"));
        ASSERT_NE(screen.text.find("worktree"), std::string::npos) << "no composer on screen; OCR read:\n" << screen.text;
        double light = test::shot_figure(shot, "-colorspace gray -format '%[fx:mean]'");
        move_pointer(display, screen.left + screen.width / 2, screen.top + screen.height / 2);
        // Next theme: Cobalt2 after Catppuccin, dark only
        for (int i = 0; i < 2; ++i) {
            test::chord(display, { XK_Alt_L, XK_Shift_L }, XK_t);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        double dark = 1;
        for (int i = 0; i < 40 && dark > light * 0.6; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            dark = test::shot_figure(shot, "-colorspace gray -format '%[fx:mean]'");
        }
        ASSERT_LT(dark, light * 0.6) << "the theme did not turn dark";
        // the page's storage is written a moment after the change
        std::this_thread::sleep_for(std::chrono::seconds(3));
        // Quit asks; a second Quit while it asks quits
        test::chord(display, { XK_Control_L }, XK_q);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        test::chord(display, { XK_Control_L }, XK_q);
        ASSERT_TRUE(exited(child, std::chrono::seconds(20))) << "Quit did not end the application";
        reap.pid = -1;
    }
    // The root's black again before the second start.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    std::atomic<bool> stop = false;
    Frames frames;
    std::thread reader([&] { frames = read_frames(stop); });
    pid_t child = test::start_app(home.path(), { .records = records });
    test::Reap reap { child };
    Window window = wait_for_window(display, "Tolk", child);
    std::this_thread::sleep_for(START_READ);
    stop = true;
    reader.join();
    ASSERT_NE(window, 0u) << "no window titled Tolk the second time";
    std::printf("[dark start] %d frames read, %d painted, the lightest %.1f%% light (frame %d)\n", frames.read, frames.painted,
        frames.lightest * 100, frames.lightest_at);
    ASSERT_GT(frames.painted, 30) << "the window was read in " << frames.painted << " frames of " << frames.read;
    EXPECT_LT(frames.lightest, LIGHT_SHARE) << "frame " << frames.lightest_at << " of " << frames.read << " was "
                                            << int(frames.lightest * 100) << "% light";
    // and the page came up dark, not merely late
    auto screen = read_screen_until(shot, shows("worktree"));
    ASSERT_NE(screen.text.find("worktree"), std::string::npos) << "no composer the second time; OCR read:\n" << screen.text;
    XCloseDisplay(display);
}

} // namespace

TEST(DarkStart, At1024By700AStoredDarkThemeDrawsEveryFrameOfTheStartDark) { starts_dark(1024, 700); }
TEST(DarkStart, At1600By1000AStoredDarkThemeDrawsEveryFrameOfTheStartDark) { starts_dark(1600, 1000); }
