#pragma once
// The window tests' X side: the application's window found, and keys and
// clicks sent to it through XTest as a user's.
// Include after gtest: Xlib defines None and Bool as macros.
#include "support/window.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tolk::test {

// The first mapped window under `window` whose name is `name`, or 0. GTK
// also names an unmapped leader window; keys sent there go nowhere.
Window find_named(Display* display, Window window, char const* name);
// How many mapped windows under `window` are named `name`.
int count_named(Display* display, Window window, char const* name);

// Waits for the window of `child` (a freshly started application) to be
// mapped; 0 when the time is up or the child exited first. Start-up under a
// busy Xvfb with software rendering can take many seconds.
Window wait_for_window(Display* display, char const* name, pid_t child,
    std::chrono::seconds limit = std::chrono::seconds(40));

// Key presses and clicks as a user's, through XTest. No window manager runs
// under Xvfb: keys go to the window under the pointer.
void key(Display* display, KeySym sym, bool shift = false);
// `sym` with the keys of `held` held down, as a user's chord (Control_L, q).
void chord(Display* display, std::vector<KeySym> const& held, KeySym sym);
void type_text(Display* display, std::string const& text);
void click(Display* display, int x, int y);
void move_pointer(Display* display, int x, int y);

} // namespace tolk::test
