// Which drawing WebKit gets from what the display offers.
#include "shell/rendering.h"

#include <gtest/gtest.h>

using namespace tolk::shell;

TEST(Rendering, HardwareOnlyWithARenderNodeAndDirectRenderingOnX)
{
    // A field a row leaves out keeps the struct's default, so rows are best read against each
    // other: the Xvfb row is the Xorg one without x11_direct, and that difference alone turns the
    // wanted answer from Hardware to Software.
    struct Case {
        char const* name;
        DisplayFacts facts;
        Rendering want;
    };
    Case const cases[] = {
        { "Xorg on a GPU", { .render_node = true, .x11 = true, .x11_direct = true }, Rendering::Hardware },
        { "Wayland on a GPU", { .render_node = true }, Rendering::Hardware },
        { "Xvfb on a machine with a GPU", { .render_node = true, .x11 = true }, Rendering::Software },
        { "no render node (a VM, a container)", { .x11 = true, .x11_direct = true }, Rendering::Software },
        { "Wayland without a render node", {}, Rendering::Software },
        { "software GL forced for the session",
            { .render_node = true, .x11 = true, .x11_direct = true, .software_forced = true }, Rendering::Software },
    };
    // Both sides pass through rendering_name, so a failed row shows names rather than bare enum
    // numbers.
    for (auto const& c : cases)
        EXPECT_EQ(rendering_name(decide_rendering(c.facts)), rendering_name(c.want)) << c.name;
}

TEST(Rendering, SoftwareKeepsGlOutOfTheWindowsProcessUnlessTheUserChoseOtherwise)
{
    struct Case {
        char const* name;
        Rendering rendering;
        // True means the user has already set that variable, and the plan must then leave it
        // alone. Each flag clears its own half: with gdk_gl_set the row still wants
        // hide_egl_vendors, but no longer disable_gdk_gl.
        bool gdk_gl_set, egl_vendors_set;
        GlEnvironment want;
    };
    Case const cases[] = {
        { "software, nothing set", Rendering::Software, false, false, { .disable_gdk_gl = true, .hide_egl_vendors = true } },
        { "software, GDK_GL set by the user", Rendering::Software, true, false, { .hide_egl_vendors = true } },
        { "software, EGL vendors named by the user", Rendering::Software, false, true, { .disable_gdk_gl = true } },
        { "hardware", Rendering::Hardware, false, false, {} },
    };
    // The two fields are compared apart, so a failure tells which half of the plan is off.
    for (auto const& c : cases) {
        auto got = plan_gl_environment(c.rendering, c.gdk_gl_set, c.egl_vendors_set);
        EXPECT_EQ(got.disable_gdk_gl, c.want.disable_gdk_gl) << c.name;
        EXPECT_EQ(got.hide_egl_vendors, c.want.hide_egl_vendors) << c.name;
    }
}
