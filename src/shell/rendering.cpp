#include "shell/rendering.h"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace tolk::shell {

Rendering decide_rendering(DisplayFacts const& facts)
{
    if (facts.software_forced || !facts.render_node)
        return Rendering::Software;
    // An X server without direct rendering (Xvfb, most VNC servers) hands
    // GL to Mesa's software rasteriser even when the machine has a GPU.
    if (facts.x11 && !facts.x11_direct)
        return Rendering::Software;
    return Rendering::Hardware;
}

namespace {

bool render_node_opens()
{
    DIR* dir = ::opendir("/dev/dri");
    if (!dir)
        return false;
    bool found = false;
    while (dirent* entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, "renderD", 7) != 0)
            continue;
        int fd = ::open(("/dev/dri/" + std::string(entry->d_name)).c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

bool truthy(char const* value)
{
    return value && *value && std::strcmp(value, "0") != 0 && std::strcmp(value, "false") != 0;
}

} // namespace

DisplayFacts display_facts()
{
    DisplayFacts facts;
    facts.render_node = render_node_opens();
    facts.software_forced = truthy(std::getenv("LIBGL_ALWAYS_SOFTWARE"));
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display)) {
        facts.x11 = true;
        Display* x = gdk_x11_display_get_xdisplay(display);
        int opcode = 0, event = 0, error = 0;
        facts.x11_direct = XQueryExtension(x, "DRI3", &opcode, &event, &error)
            || XQueryExtension(x, "DRI2", &opcode, &event, &error);
    }
#endif
    return facts;
}

std::string_view rendering_name(Rendering r) { return r == Rendering::Hardware ? "hardware" : "software"; }

} // namespace tolk::shell
