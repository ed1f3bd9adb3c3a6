#pragma once
// Helpers for tests that drive the real application through the X server.
// Include after gtest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>

namespace tolk::test {

// The first window under `window` whose name is `name`, or 0.
inline Window find_named(Display* display, Window window, char const* name)
{
    char* title = nullptr;
    if (XFetchName(display, window, &title) && title) {
        bool match = std::string_view(title) == name;
        XFree(title);
        if (match)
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

} // namespace tolk::test
