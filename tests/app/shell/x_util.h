#pragma once
// Helpers for tests that drive the real application through the X server.
// Include after gtest: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>

#include <cstdio>
#include <string>
#include <string_view>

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
