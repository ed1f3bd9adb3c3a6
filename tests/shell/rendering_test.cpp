// Which drawing WebKit gets from what the display offers.
#include "shell/rendering.h"

#include <gtest/gtest.h>

using namespace tolk::shell;

TEST(Rendering, HardwareOnlyWithARenderNodeAndDirectRenderingOnX)
{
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
    for (auto const& c : cases)
        EXPECT_EQ(rendering_name(decide_rendering(c.facts)), rendering_name(c.want)) << c.name;
}
