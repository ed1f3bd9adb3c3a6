// The rendering probe's connection and the X server's reset: a server whose
// last client leaves starts over (its atoms gone) and refuses connections
// meanwhile, so GTK's display, opened right after the probe, could fail on
// a busy machine. Runs on an Xvfb that resets (TOLK_XVFB_RESET=1).
#include "shell/rendering.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

// Last: Xlib's macros (None, Bool...) clash with gtest's names.
#include <X11/Xlib.h>

using namespace tolk;

namespace {

// Leaves a mark only this server generation knows, then leaves as the only
// other client, and answers whether a new connection still finds the mark.
bool server_kept_its_mark()
{
    Display* marker = XOpenDisplay(nullptr);
    if (!marker)
        return false;
    XInternAtom(marker, "TOLK_PROBE_MARK", False);
    XSync(marker, False);
    XCloseDisplay(marker);
    // Let the server see the close before the next client knocks.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Display* reader = nullptr;
    for (int i = 0; i < 100 && !(reader = XOpenDisplay(nullptr)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!reader)
        return false;
    bool kept = XInternAtom(reader, "TOLK_PROBE_MARK", True) != None;
    XCloseDisplay(reader);
    return kept;
}

} // namespace

TEST(DisplayProbe, TheServerCannotResetBetweenTheProbeAndGtksConnection)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    EXPECT_FALSE(server_kept_its_mark()) << "this Xvfb does not reset: the case proves nothing";

    shell::prepare_rendering();
    EXPECT_TRUE(server_kept_its_mark()) << "the probe let go of the server before GTK connected";

    shell::release_display_probe();
    EXPECT_FALSE(server_kept_its_mark()) << "the probe's connection outlived its release";
}
