// The browser host's costs: the memory (PSS of the whole process tree, the
// WebKit processes included) each further session adds with one tab, and
// the time of one Page.captureScreenshot at 1x. Run through run.sh (Xvfb).
#include "browser/webkit_host.h"
#include "json/nlohmann.h"
#include "shell/rendering.h"

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

// Puts a GTK window on screen with a browser layer over a label, then drives the browser host from
// one thread by running the GLib main loop by hand. Sessions are opened one after another, and
// after each one the PSS of this process and its descendants is compared with the previous
// reading. The screenshots then run on the first session's tab while the other sessions stay open.
// DevTools replies reach an observer that files them by id, and the waiting caller picks them up
// there, so a reply can arrive only while something turns the loop.
constexpr int SESSIONS = 4;
constexpr int SHOTS = 40;
// The page of every tab: some text and layout, as a small real page.
constexpr char const* PAGE = "data:text/html,<title>bench</title><body style='font:16px sans-serif'>"
                             "<h1>Bench</h1><p>Lorem ipsum dolor sit amet, consectetur adipiscing elit.</p>"
                             "<ul><li>one<li>two<li>three</ul><input placeholder=type></body>";

// Each iteration may block until a source is ready, so waiting costs no CPU, but the condition is
// tested again only after the loop wakes. It must therefore become true through work dispatched on
// the default main context.
void spin(std::function<bool()> const& done)
{
    while (!done())
        g_main_context_iteration(nullptr, TRUE);
}

// Polls without blocking so the deadline is noticed even when no event arrives; the 1 ms sleep
// keeps the wait from using a full core and adding to what is measured.
void settle(int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
}

// PSS divides a shared page among the processes that map it, so the figures of several processes
// can be added without counting shared libraries repeatedly.
long pss_kb(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    // The colon in the prefix keeps out the Pss_ breakdown lines. stol skips the padding and stops
    // at the unit, so "Pss:   1234 kB" gives 1234.
    while (std::getline(in, line))
        if (line.rfind("Pss:", 0) == 0)
            return std::stol(line.substr(4));
    // A process that has exited since it was listed has no readable file and adds nothing.
    return 0;
}

// The process and every descendant.
long tree_pss_kb()
{
    std::vector<int> todo { getpid() };
    long total = 0;
    std::set<int> seen;
    while (!todo.empty()) {
        int pid = todo.back();
        todo.pop_back();
        // A pid met again is skipped, so its memory is added once.
        if (!seen.insert(pid).second)
            continue;
        total += pss_kb(pid);
        std::string dir = "/proc/" + std::to_string(pid) + "/task";
        if (GDir* tasks = g_dir_open(dir.c_str(), 0, nullptr)) {
            // The kernel lists children under the thread that created them, so all threads of a
            // process are read, not just the main one.
            while (char const* task = g_dir_read_name(tasks)) {
                std::ifstream children(dir + "/" + task + "/children");
                int child = 0;
                while (children >> child)
                    todo.push_back(child);
            }
            g_dir_close(tasks);
        }
    }
    return total;
}

} // namespace

int main()
{
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    GtkWidget* overlay = gtk_overlay_new();
    GtkWidget* base = gtk_label_new("front");
    gtk_container_add(GTK_CONTAINER(overlay), base);
    GtkFixed* layer = GTK_FIXED(gtk_fixed_new());
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), GTK_WIDGET(layer));
    gtk_container_add(GTK_CONTAINER(window), overlay);
    gtk_widget_show_all(window);
    bool software = tolk::shell::decide_rendering(tolk::shell::display_facts()) == tolk::shell::Rendering::Software;
    std::printf("rendering: %s\n", software ? "software" : "hardware");
    auto& host = tolk::browser::install_webkit_host(layer, base, software);
    std::map<int, std::pair<bool, std::string>> answers;
    // Runs on a turn of the loop and writes to a local of main, so the map has to outlive the loop
    // turns below.
    host.set_devtools_observer([&](std::int32_t, std::int32_t id, bool ok, std::string result) { answers[id] = { ok, result }; });
    int next = 1;
    // Makes an asynchronous command look like a call: send, turn the loop until the reply with
    // this id is filed, then take it out of the map. The counter is shared by all tabs, so replies
    // from different tabs cannot collide.
    auto cdp = [&](std::int32_t tab, std::string const& method, json params) {
        int id = next++;
        host.send_devtools(tab, id, json { { "id", id }, { "method", method }, { "params", params } }.dump());
        spin([&] { return answers.contains(id); });
        auto a = answers[id];
        answers.erase(id);
        return a;
    };

    settle(1000);
    long before = tree_pss_kb();
    std::printf("window alone: PSS %ld MB\n", before / 1024);
    std::int32_t first = 0;
    for (int s = 1; s <= SESSIONS; ++s) {
        std::string session = "bench-" + std::to_string(s);
        auto opened = host.open_here(session, PAGE, true);
        if (!opened) {
            std::printf("open failed: %s\n", opened.error().text().c_str());
            return 1;
        }
        std::int32_t tab = *host.active_id(session);
        if (!first)
            first = tab;
        // A tab with an empty URL counts as not ready even when it reports that it is not loading.
        spin([&] { auto st = host.tab_state(tab); return st && !st->loading && !st->url.empty(); });
        // The answer is dropped; the round trip makes the page respond to a script before its
        // memory is read.
        cdp(tab, "Runtime.evaluate", { { "expression", "document.title" } });
        settle(3000);
        long now = tree_pss_kb();
        std::printf("session %d: process tree PSS %ld MB, +%ld MB\n", s, now / 1024, (now - before) / 1024);
        // Moves the base forward so the next figure is one session's share: from 307200 to 358400
        // kB prints 350 MB, +50 MB.
        before = now;
    }

    struct Shot {
        char const* name;
        int width;
        int height;
        json params;
    };
    Shot const shots[] = {
        { "800x600 jpeg q90", 800, 600, { { "format", "jpeg" }, { "quality", 90 } } },
        { "800x600 png", 800, 600, { { "format", "png" } } },
        { "1280x800 jpeg q90", 1280, 800, { { "format", "jpeg" }, { "quality", 90 } } },
        { "1440x900 jpeg q90", 1440, 900, { { "format", "jpeg" }, { "quality", 90 } } },
    };
    for (auto const& shot : shots) {
        // The override stays in force for all shots of this size, and the pause after it lets the
        // new layout finish outside the timing.
        cdp(first, "Emulation.setDeviceMetricsOverride",
            { { "width", shot.width }, { "height", shot.height }, { "deviceScaleFactor", 1 }, { "mobile", false } });
        settle(300);
        std::vector<double> ms;
        for (int n = 0; n < SHOTS; ++n) {
            auto start = std::chrono::steady_clock::now();
            auto a = cdp(first, "Page.captureScreenshot", shot.params);
            // The time covers the whole round trip, including building the request and turning the
            // loop, not just the capture.
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            if (!a.first) {
                std::printf("capture failed: %s\n", a.second.c_str());
                return 1;
            }
        }
        // The percentiles are read by position, so the samples must be in order: with 40 of them
        // the median is element 20 and p90 is element 36.
        std::sort(ms.begin(), ms.end());
        std::printf("capture %s: median %.1f ms, p90 %.1f ms\n", shot.name, ms[ms.size() / 2], ms[ms.size() * 9 / 10]);
    }
    return 0;
}
