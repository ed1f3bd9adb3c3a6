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
    bool x11 = false;             // the display is an X server (else Wayland)
    bool x11_direct = false;      // that server offers DRI3 or DRI2
    bool software_forced = false; // LIBGL_ALWAYS_SOFTWARE set to a true value
};

Rendering decide_rendering(DisplayFacts const& facts);

// The facts of this process's default display; call after gtk_init.
DisplayFacts display_facts();

std::string_view rendering_name(Rendering r);

} // namespace tolk::shell
