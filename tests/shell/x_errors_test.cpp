// X errors that arrive while GDK has one of its own traps pushed: GDK's
// handler then reads them, and one outside each of its traps used to end
// the process. A destroyed window drawn into is what another client's
// XDestroyWindow leaves GTK doing.
// gtest before Xlib: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>

#include "shell/internal.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>

using namespace tolk::shell;

namespace {

// A drawing request into a window that is gone, sent and not waited for.
void draw_into_a_destroyed_window(Display* x)
{
    Window gone = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 8, 8, 0, 0, 0);
    XDestroyWindow(x, gone);
    XCreatePixmap(x, gone, 4, 4, static_cast<unsigned>(DefaultDepth(x, DefaultScreen(x))));
    XFlush(x);
}

} // namespace

TEST(XErrors, AnErrorNoTrapClaimsIsNotFatalAndGdksOwnTrapsStillGetTheirs)
{
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)";
    detail::keep_x_errors_nonfatal();
    GdkDisplay* display = gdk_display_get_default();
    Display* x = gdk_x11_display_get_xdisplay(display);

    // Read with none of GDK's own traps pushed, only the shell's.
    draw_into_a_destroyed_window(x);
    XSync(x, False);

    // Read inside a trap of GDK's that began after the request: GDK's own
    // handler meets an error outside its trap.
    for (int round = 0; round < 3; ++round) {
        draw_into_a_destroyed_window(x);
        gdk_x11_display_error_trap_push(display);
        XSync(x, False);
        gdk_x11_display_error_trap_pop_ignored(display);
    }

    // A trap around the bad request still gets its error code.
    gdk_x11_display_error_trap_push(display);
    draw_into_a_destroyed_window(x);
    EXPECT_EQ(gdk_x11_display_error_trap_pop(display), BadDrawable);

    // And a clean request inside a trap reads clean.
    gdk_x11_display_error_trap_push(display);
    XNoOp(x);
    EXPECT_EQ(gdk_x11_display_error_trap_pop(display), Success);
}
