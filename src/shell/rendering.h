#pragma once
// How WebKit draws the page: chosen from what the display offers, at start.
// Without a GPU the engine's compositing runs GL on the CPU (llvmpipe):
// measured under Xvfb it cost the page's process about 100 MB and slowed
// the first frame, for no smoother drawing.
#include <string_view>

namespace tolk::shell {

enum class Rendering { Hardware, Software };

struct DisplayFacts {
    bool render_node = false;     // a /dev/dri/renderD* node this process can open
    bool x11 = false;             // GTK will open an X server (else Wayland)
    bool x11_direct = false;      // that server offers DRI3 or DRI2
    bool software_forced = false; // LIBGL_ALWAYS_SOFTWARE set to a true value
};

Rendering decide_rendering(DisplayFacts const& facts);

// The facts of the display GTK opens: read from the environment and the X
// server itself, so it works before gtk_init.
DisplayFacts display_facts();

std::string_view rendering_name(Rendering r);

// In software rendering the window's own process draws no GL at all, yet
// GDK's GLX set-up and WebKit's EGL display made it load Mesa's driver and
// with it libLLVM: about 55 MB and 100 ms of start-up. The page's process
// does need EGL (WebKit aborts without an EGL display), so the variables
// that keep the drivers out are set only while the window's process makes
// its own first GL calls, and put back before the page's process starts.
struct GlEnvironment {
    bool disable_gdk_gl = false;    // GDK_GL=disable
    bool hide_egl_vendors = false;  // __EGL_VENDOR_LIBRARY_FILENAMES="" (no vendor loads)
};

// What to set for `r`; a variable the user set already is theirs and left alone.
GlEnvironment plan_gl_environment(Rendering r, bool gdk_gl_set, bool egl_vendors_set);

// Decides the rendering once and applies the plan. Call at the top of
// main, before any thread starts (it changes the environment); later calls
// answer the first decision.
Rendering prepare_rendering();

// prepare_rendering keeps its connection to the X server open, so the
// server cannot reset before GTK connects; close it once GTK's display is open.
void release_display_probe();

// Puts back the EGL vendors, which the page's process needs; call after
// the window's view exists and before its page loads.
void restore_egl_vendors();

// Puts the rest of the environment back as it was before
// prepare_rendering; call once the page's load has begun. GDK_GL=disable
// goes with the page's processes: they draw no GDK GL either, and GDK's
// GLX probe at their gtk_init loaded Mesa's GLX driver there, some 25 ms
// of each start of the page's process.
void restore_gl_environment();

} // namespace tolk::shell
