// X errors outside GDK's traps. Xlib's default handler prints the error and
// exits; WebKit's tools window is a toplevel whose lifetime we do not own,
// and another client may destroy it (XDestroyWindow, a window manager's
// kill): GTK's next drawing into it then fails with BadDrawable or
// BadWindow, and the whole application and its agents went with it.
#include "shell/internal.h"

#include <gdk/gdkx.h>
#include <X11/Xlib.h>

#include <atomic>
#include <cstdio>

namespace tolk::shell::detail {

namespace {

// One bad window brings a burst of errors, one per drawing call into it.
constexpr int X_ERRORS_LOGGED = 20;
std::atomic<int> x_errors_seen = 0;

int log_x_error(Display* display, XErrorEvent* error)
{
    if (x_errors_seen.fetch_add(1) < X_ERRORS_LOGGED) {
        char text[128] = "";
        XGetErrorText(display, error->error_code, text, sizeof text);
        std::fprintf(stderr, "[x error] %s (request %d.%d, resource 0x%lx); not fatal\n", text,
            static_cast<int>(error->request_code), static_cast<int>(error->minor_code), error->resourceid);
    }
    return 0;
}

} // namespace

void keep_x_errors_nonfatal()
{
    // GDK puts its own handler in place only while one of its traps is
    // pushed, and then puts back the one it found: ours, set here before
    // any trap.
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default()))
        XSetErrorHandler(log_x_error);
}

} // namespace tolk::shell::detail
