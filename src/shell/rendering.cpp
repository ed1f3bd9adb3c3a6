#include "shell/rendering.h"

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <thread>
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

// GTK's own choice of backend: GDK_BACKEND's first entry, else Wayland
// when a compositor is announced.
bool gtk_picks_wayland()
{
    if (char const* backend = std::getenv("GDK_BACKEND"); backend && *backend && *backend != '*') {
        std::string_view first(backend);
        first = first.substr(0, first.find(','));
        return first == "wayland";
    }
    char const* wayland = std::getenv("WAYLAND_DISPLAY");
    return wayland && *wayland;
}

constexpr char const* GDK_GL_VARIABLE = "GDK_GL";
constexpr char const* EGL_VENDORS_VARIABLE = "__EGL_VENDOR_LIBRARY_FILENAMES";
// libglvnd's other way of naming vendors; set by the user, it is theirs too.
constexpr char const* EGL_VENDOR_DIRS_VARIABLE = "__EGL_VENDOR_LIBRARY_DIRS";

struct Prepared {
    bool done = false;
    Rendering rendering = Rendering::Software;
    GlEnvironment applied;
    // An X server resets when its last client leaves (Xvfb, a bare Xorg)
    // and refuses connections until it is back: had the probe closed here,
    // GTK's connection right after would meet that reset on a busy machine.
    Display* probe = nullptr;
};

Prepared& prepared()
{
    static Prepared p;
    return p;
}

} // namespace

namespace {

// A server whose last client just left refuses connections until its reset
// is done (a few milliseconds, longer on a busy machine): a refusal while
// DISPLAY names a server is tried again for a while before it counts.
Display* open_display_waiting_out_a_reset()
{
    char const* name = std::getenv("DISPLAY");
    for (int attempt = 0;; ++attempt) {
        if (Display* x = XOpenDisplay(nullptr))
            return x;
        if (!name || !*name || attempt >= 100)
            return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// With `keep`, the connection is handed over instead of closed.
DisplayFacts read_facts(Display** keep)
{
    DisplayFacts facts;
    facts.render_node = render_node_opens();
    facts.software_forced = truthy(std::getenv("LIBGL_ALWAYS_SOFTWARE"));
    if (gtk_picks_wayland())
        return facts;
    // A connection of our own: GTK's display does not exist yet.
    if (Display* x = open_display_waiting_out_a_reset()) {
        facts.x11 = true;
        int opcode = 0, event = 0, error = 0;
        facts.x11_direct = XQueryExtension(x, "DRI3", &opcode, &event, &error)
            || XQueryExtension(x, "DRI2", &opcode, &event, &error);
        if (keep)
            *keep = x;
        else
            XCloseDisplay(x);
    }
    return facts;
}

} // namespace

DisplayFacts display_facts() { return read_facts(nullptr); }

GlEnvironment plan_gl_environment(Rendering r, bool gdk_gl_set, bool egl_vendors_set)
{
    if (r == Rendering::Hardware)
        return {};
    return { .disable_gdk_gl = !gdk_gl_set, .hide_egl_vendors = !egl_vendors_set };
}

Rendering prepare_rendering()
{
    auto& p = prepared();
    if (p.done)
        return p.rendering;
    p.done = true;
    p.rendering = decide_rendering(read_facts(&p.probe));
    p.applied = plan_gl_environment(p.rendering, std::getenv(GDK_GL_VARIABLE) != nullptr,
        std::getenv(EGL_VENDORS_VARIABLE) != nullptr || std::getenv(EGL_VENDOR_DIRS_VARIABLE) != nullptr);
    if (p.applied.disable_gdk_gl)
        ::setenv(GDK_GL_VARIABLE, "disable", 1);
    if (p.applied.hide_egl_vendors)
        ::setenv(EGL_VENDORS_VARIABLE, "", 1);
    return p.rendering;
}

void restore_egl_vendors()
{
    auto& p = prepared();
    if (p.applied.hide_egl_vendors)
        ::unsetenv(EGL_VENDORS_VARIABLE);
    p.applied.hide_egl_vendors = false;
}

void restore_gl_environment()
{
    restore_egl_vendors();
    auto& p = prepared();
    // Agents and later processes inherit the environment: none of them gets
    // what was set for the window's process.
    if (p.applied.disable_gdk_gl)
        ::unsetenv(GDK_GL_VARIABLE);
    p.applied = {};
}

void release_display_probe()
{
    auto& p = prepared();
    if (p.probe)
        XCloseDisplay(p.probe);
    p.probe = nullptr;
}

std::string_view rendering_name(Rendering r) { return r == Rendering::Hardware ? "hardware" : "software"; }

} // namespace tolk::shell
