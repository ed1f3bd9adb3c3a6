// X errors outside GDK's own traps. WebKit's tools window is a toplevel
// whose lifetime we do not own, and another client may destroy it
// (XDestroyWindow, a window manager's kill): GTK's next drawing into it then
// fails with BadDrawable or BadWindow, and the whole application and its
// agents went with it.
//
// While any GDK trap is pushed (GDK pushes them around many calls, and a
// trap's pop syncs, reading every error still in flight), GDK's own handler
// reads the errors, and for one outside each of its traps it prints
// "received an X Window System error" and exits. So one trap of ours stays
// pushed below all of GDK's: errors that no inner trap claims land in it.
// It is popped and pushed again from time to time, to log what it caught.
// The Xlib handler set here, which logs, is what GDK puts back should every
// trap be popped.
#include "shell/internal.h"

#include <gdk/gdkx.h>
#include <X11/Xlib.h>

#include <atomic>
#include <cstdio>

namespace tolk::shell::detail {

namespace {

// One bad window brings a burst of errors, one per drawing call into it.
constexpr int X_ERRORS_LOGGED = 20;
constexpr guint TRAP_CHECK_SECONDS = 5;
std::atomic<int> x_errors_seen = 0;

void log_error_code(Display* display, int code, char const* how)
{
    if (x_errors_seen.fetch_add(1) >= X_ERRORS_LOGGED)
        return;
    char text[128] = "";
    XGetErrorText(display, code, text, sizeof text);
    std::fprintf(stderr, "[x error] %s %s; not fatal\n", text, how);
}

int log_x_error(Display* display, XErrorEvent* error)
{
    if (x_errors_seen.load() < X_ERRORS_LOGGED) {
        char how[96];
        std::snprintf(how, sizeof how, "(request %d.%d, resource 0x%lx)", static_cast<int>(error->request_code),
            static_cast<int>(error->minor_code), error->resourceid);
        log_error_code(display, error->error_code, how);
    }
    return 0;
}

gboolean renew_outer_trap(gpointer)
{
    auto* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return G_SOURCE_REMOVE;
    // Timers run between GDK's own traps, so ours is the one popped.
    int code = gdk_x11_display_error_trap_pop(display);
    gdk_x11_display_error_trap_push(display);
    if (code != Success)
        log_error_code(gdk_x11_display_get_xdisplay(display), code, "(the last of the X errors caught since the last check)");
    return G_SOURCE_CONTINUE;
}

} // namespace

void keep_x_errors_nonfatal()
{
    auto* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return;
    // Set before any trap, so GDK puts it back whenever its traps are all popped.
    XSetErrorHandler(log_x_error);
    gdk_x11_display_error_trap_push(display);
    g_timeout_add_seconds(TRAP_CHECK_SECONDS, renew_outer_trap, nullptr);
}

} // namespace tolk::shell::detail
