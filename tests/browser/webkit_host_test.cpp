// The WebKitGTK host in a real window under Xvfb, on pages served from
// 127.0.0.1: the DevTools methods with their exact answers, tabs and popups,
// profiles, the console store, placement and the shortcuts.
#include "browser/webkit_host.h"
#include "command/emit.h"
#include "rt/async.h"
#include "json/nlohmann.h"
#include "support/invoke.h"
#include "support/window.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <atomic>
#include <mutex>
#include <thread>

#include <signal.h>
#include <sys/prctl.h>

using nlohmann::json;
namespace browser = tolk::browser;
namespace command = tolk::command;
namespace test = tolk::test;
using tolk::test::spin_until;

namespace {

// One DevTools answer. On failure `result` holds an object with a `message` in place of the
// method's result.
struct Answer {
    bool success = false;
    json result;
};

struct Event {
    std::string name;
    json payload;
};

// One window, one server and one host for the process.
struct World {
    GtkWidget* window = nullptr;
    // Fills the window beneath the browser layer and is handed to the host together with it.
    GtkWidget* base = nullptr;
    GtkFixed* layer = nullptr;
    GSubprocess* server = nullptr;
    std::string origin;
    browser::Host* host = nullptr;
    // Keyed by message id: the DevTools observer puts answers in, and cdp() takes them out once
    // read.
    std::map<std::int32_t, Answer> answers;
    // Counts on across all tabs, so an id alone identifies an answer and the map needs no tab in
    // its key.
    std::int32_t next_id = 1;
    // Guards `events`, which the event sink appends to and events_named() copies from.
    std::mutex events_mutex;
    std::vector<Event> events;
};

// Built by the first call, so a test can run alone or in any order, and never freed. Because all
// tests share the window, the host and the event list, each uses session names of its own, and
// counts of events are taken relative to an earlier count.
World& world()
{
    static World* w = [] {
        auto* w = new World;
        // HOME has to point to the temporary directory before GTK and the host start, since
        // profiles are stored below it. Static, so that the directory lasts for the whole process.
        static test::TempHome home;
        setenv("HOME", home.path().c_str(), 1);
        gtk_init(nullptr, nullptr);
        w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(w->window), 1000, 700);
        GtkWidget* overlay = gtk_overlay_new();
        w->base = gtk_button_new_with_label("front");
        gtk_container_add(GTK_CONTAINER(overlay), w->base);
        w->layer = GTK_FIXED(gtk_fixed_new());
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), GTK_WIDGET(w->layer));
        // The layer covers the whole window; pass-through lets input beside a page go on to the
        // button beneath.
        gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), GTK_WIDGET(w->layer), TRUE);
        gtk_container_add(GTK_CONTAINER(w->window), overlay);
        gtk_widget_show_all(w->window);
        w->host = &browser::install_webkit_host(w->layer, w->base);
        // The first argument can be ignored because message ids are unique over all tabs. Parsing
        // without exceptions turns malformed text into a discarded value, which then fails a
        // comparison instead of throwing out of the callback.
        w->host->set_devtools_observer([w](std::int32_t, std::int32_t id, bool success, std::string result) {
            w->answers[id] = Answer { success, json::parse(result, nullptr, false) };
        });
        command::set_event_sink([w](std::string_view name, std::string const& payload) {
            std::lock_guard lock(w->events_mutex);
            w->events.push_back(Event { std::string(name), json::parse(payload, nullptr, false) });
        });

        std::string serve = tolk::test::source_dir() + "/tests/browser/serve.py";
        std::string pages = tolk::test::source_dir() + "/tests/browser/pages";
        GError* error = nullptr;
        GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE);
        // The server ends with the test, also when a timeout kills it.
        g_subprocess_launcher_set_child_setup(launcher, [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }, nullptr, nullptr);
        w->server = g_subprocess_launcher_spawn(launcher, &error, "python3", serve.c_str(), pages.c_str(), nullptr);
        g_object_unref(launcher);
        if (!w->server)
            throw std::runtime_error(error->message);
        GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(w->server));
        // Blocks until the server has printed its port as its first line of output, which also
        // means no test asks for a page before the port is known.
        char* port = g_data_input_stream_read_line(lines, nullptr, nullptr, nullptr);
        w->origin = std::string("http://127.0.0.1:") + (port ? port : "0");
        g_free(port);
        g_object_unref(lines);
        // Pixel checks and key events need the window's GdkWindow on screen, so nothing goes on
        // before it is mapped.
        spin_until([&] { return gtk_widget_get_mapped(w->window); });
        return w;
    }();
    return *w;
}

std::string page(std::string const& name) { return world().origin + "/" + name; }

// Sends one DevTools message and waits for its answer.
Answer cdp(std::int32_t tab, std::string const& method, json params = json::object())
{
    auto& w = world();
    std::int32_t id = w.next_id++;
    w.host->send_devtools(tab, id, json { { "id", id }, { "method", method }, { "params", params } }.dump());
    // Waits by polling for the id. A missing answer comes back as a failed Answer that names the
    // method, so the caller's own check reports it.
    if (!spin_until([&] { return w.answers.contains(id); }))
        return Answer { false, json { { "message", method + " got no answer" } } };
    Answer a = w.answers[id];
    w.answers.erase(id);
    return a;
}

// The page's value of `expression`, as the automation asks for it.
json eval(std::int32_t tab, std::string const& expression)
{
    Answer a = cdp(tab, "Runtime.evaluate", { { "expression", expression }, { "returnByValue", true }, { "awaitPromise", true } });
    // A failed command or a thrown exception without a result gives an object with `failed`. It
    // equals none of the values the tests wait for, so a poll simply goes on, and a failed check
    // prints the reason.
    if (!a.success || !a.result.contains("result"))
        return json { { "failed", a.result } };
    // An undefined result has no `value` and comes out as null, so callers cannot tell it from a
    // real null here.
    return a.result["result"].value("value", json());
}

bool loaded(std::int32_t tab, std::string const& url)
{
    // Both conditions are needed: when a tab is reused, its previous page may still be the one
    // that is not loading.
    auto state = world().host->tab_state(tab);
    return state && !state->loading && state->url == url;
}

// Opens `url` for the session and waits for its load; the tab's id.
std::int32_t open(std::string const& session, std::string const& url, bool new_tab = true)
{
    auto& w = world();
    auto opened = w.host->open_here(session, page(url), new_tab);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().text());
    // The opened tab is the active one, whether it is new or the session's current tab was
    // navigated, so this finds the id in both cases.
    auto id = w.host->active_id(session);
    EXPECT_TRUE(id);
    // The ASSERT macros only work in functions returning void, hence EXPECT with an early return
    // of 0.
    if (!id)
        return 0;
    EXPECT_TRUE(spin_until([&] { return loaded(*id, page(url)); })) << url;
    // The document-start script and the page's own script have run.
    EXPECT_TRUE(spin_until([&] { return eval(*id, "document.readyState") == "complete"; }));
    return *id;
}

// Sends one mouse event at page coordinates and returns the command's result, an empty object on
// success. A plain move carries neither a button nor a click count.
json mouse(std::int32_t tab, std::string const& type, double x, double y, int count = 1)
{
    json params = { { "type", type }, { "x", x }, { "y", y } };
    if (type != "mouseMoved") {
        params["button"] = "left";
        params["clickCount"] = count;
    }
    Answer a = cdp(tab, "Input.dispatchMouseEvent", params);
    return a.success ? a.result : json { { "failed", a.result } };
}

void click(std::int32_t tab, double x, double y, int count)
{
    // clickCount rises with each press, as DevTools clients send it: a double click is press 1,
    // release 1, press 2, release 2.
    for (int n = 1; n <= count; ++n) {
        mouse(tab, "mousePressed", x, y, n);
        mouse(tab, "mouseReleased", x, y, n);
    }
}

// Decodes the picture instead of trusting its header fields, and gives 0 by 0 when nothing could
// be decoded.
std::pair<int, int> png_size(std::string const& base64)
{
    gsize length = 0;
    guchar* bytes = g_base64_decode(base64.c_str(), &length);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    gdk_pixbuf_loader_write(loader, bytes, length, nullptr);
    // The loader must be closed before it is released. The pixbuf belongs to the loader, so the
    // size is read before the unref below.
    gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    std::pair<int, int> size = pixbuf ? std::pair(gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)) : std::pair(0, 0);
    g_object_unref(loader);
    g_free(bytes);
    return size;
}

// Returns copies made under the lock, so a caller can look at them while new events arrive. The
// list goes back to the first test of the process: use the newest entry, or compare with a count
// taken earlier.
std::vector<Event> events_named(std::string const& name)
{
    auto& w = world();
    std::lock_guard lock(w.events_mutex);
    std::vector<Event> out;
    for (auto const& e : w.events)
        if (e.name == name)
            out.push_back(e);
    return out;
}

// Is the window's pixel at (x, y) pure red, as the X server shows it?
bool red_at(int x, int y)
{
    GdkWindow* window = gtk_widget_get_window(world().window);
    // Reads back what is on the screen, so it covers placement and stacking and not just what the
    // page has drawn. A pixel that cannot be read counts as not red.
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, x, y, 1, 1);
    if (!shot)
        return false;
    guchar const* p = gdk_pixbuf_get_pixels(shot);
    // The margins allow for small differences in colour between the page and the display.
    bool red = p[0] > 240 && p[1] < 16 && p[2] < 16;
    g_object_unref(shot);
    return red;
}

// Hands a made-up key press straight to the widget, so the window needs no keyboard focus. No
// release follows.
void key_press(GtkWidget* widget, guint keyval, GdkModifierType state)
{
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    // The event owns a reference to its window, which gdk_event_free gives back; without the extra
    // ref here the widget's own reference would be dropped.
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = state;
    event->key.keyval = keyval;
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    // The keyval names a symbol and not a physical key, so the key code is looked up in the
    // display's keymap. It stays 0 if the layout has no such key.
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys, &count) && count > 0)
        event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    // An event made by gdk_event_new has no device, and handlers may ask for one.
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_widget_event(widget, event);
    gdk_event_free(event);
}

} // namespace

TEST(WebKitHost, EvaluateAnswersInTheDevToolsForm)
{
    std::int32_t tab = open("eval", "storage.html");
    struct Case {
        char const* name;
        char const* expression;
        json result;
    };
    // Whole results are compared, so an extra or missing field fails too: a string has no
    // description, and undefined has no value.
    Case const cases[] = {
        { "number", "1 + 2", { { "type", "number" }, { "value", 3 }, { "description", "3" } } },
        { "statements keep the last value", "let q = 5; q * 2", { { "type", "number" }, { "value", 10 }, { "description", "10" } } },
        { "string", "document.title", { { "type", "string" }, { "value", "storage" } } },
        { "undefined", "undefined", { { "type", "undefined" } } },
        { "null", "null", { { "type", "object" }, { "subtype", "null" }, { "value", nullptr } } },
        { "awaited promise", "new Promise((r) => setTimeout(() => r({ a: [1, 'x'] }), 10))",
            { { "type", "object" }, { "className", "Object" }, { "description", "Object" }, { "value", { { "a", { 1, "x" } } } } } },
    };
    for (auto const& c : cases) {
        Answer a = cdp(tab, "Runtime.evaluate", { { "expression", c.expression }, { "returnByValue", true }, { "awaitPromise", true } });
        EXPECT_TRUE(a.success) << c.name;
        EXPECT_EQ(a.result, json({ { "result", c.result } })) << c.name;
    }

    struct Thrown {
        char const* name;
        char const* expression;
        char const* text;
        char const* first_line;
    };
    // Text tells a synchronous throw from a rejected promise. The description goes on with a stack
    // after its first line, which is why only that line is compared below.
    Thrown const thrown[] = {
        { "thrown error", "throw new Error('boom')", "Uncaught", "Error: boom" },
        { "rejected promise", "(async () => { throw new TypeError('bad') })()", "Uncaught (in promise)", "TypeError: bad" },
        { "syntax error", "1 +", "Uncaught", "SyntaxError: Unexpected end of script" },
    };
    for (auto const& t : thrown) {
        Answer a = cdp(tab, "Runtime.evaluate", { { "expression", t.expression }, { "returnByValue", true }, { "awaitPromise", true } });
        // A throwing script is still a command that succeeded; the exception travels inside the
        // result. Only a value that cannot be returned, like the cyclic object below, fails the
        // command itself.
        ASSERT_TRUE(a.success) << t.name;
        ASSERT_TRUE(a.result.contains("exceptionDetails")) << t.name << ": " << a.result.dump();
        EXPECT_EQ(a.result["exceptionDetails"]["text"], t.text) << t.name;
        std::string description = a.result["exceptionDetails"]["exception"]["description"];
        EXPECT_EQ(description.substr(0, description.find('\n')), t.first_line) << t.name;
    }

    Answer cyclic = cdp(tab, "Runtime.evaluate", { { "expression", "const o = {}; o.o = o; o" }, { "returnByValue", true } });
    EXPECT_FALSE(cyclic.success);
    EXPECT_EQ(cyclic.result, json({ { "message", "Object couldn't be returned by value" } }));

    Answer other = cdp(tab, "Network.enable");
    EXPECT_FALSE(other.success);
    EXPECT_EQ(other.result, json({ { "message", "the page refused the command" } }));
    Answer gone = cdp(9999, "Runtime.evaluate", { { "expression", "1" } });
    EXPECT_FALSE(gone.success);
    EXPECT_EQ(gone.result, json({ { "message", "that tab is gone" } }));
}

TEST(WebKitHost, ClicksReachThePageAsTrustedEventsWithTheirDetail)
{
    std::int32_t tab = open("click", "click.html");
    // A move has nothing to report, so its answer is exactly an empty object and not an error.
    EXPECT_EQ(mouse(tab, "mouseMoved", 150, 150), json::object());
    click(tab, 150, 150, 1);
    ASSERT_TRUE(spin_until([&] { return eval(tab, "clicks.length") == 1; }));
    // Each entry holds the click's count and whether the page saw the event as trusted.
    EXPECT_EQ(eval(tab, "clicks"), json::parse("[[1,true]]"));
    // A double click right after a single one: WebKit counts presses by
    // their times, so the first of the pair must not join the earlier click.
    click(tab, 150, 150, 2);
    click(tab, 150, 150, 1);
    // Four clicks in all: the first single one, two from the double click, and the last.
    ASSERT_TRUE(spin_until([&] { return eval(tab, "clicks.length") == 4; }));
    // The counts read 1, then 1 and 2, then 1 again: the last single click starts afresh and does
    // not become a third.
    EXPECT_EQ(eval(tab, "clicks"), json::parse("[[1,true],[1,true],[2,true],[1,true]]"));
    // Outside the button nothing is clicked.
    click(tab, 20, 20, 1);
    EXPECT_EQ(eval(tab, "clicks.length"), 4);
}

TEST(WebKitHost, KeyChordsAndInsertedTextReachAFocusedInput)
{
    std::int32_t tab = open("keys", "input.html");
    ASSERT_EQ(eval(tab, "document.activeElement.id"), "i");
    // Modifiers are DevTools bits: 1 Alt, 2 Ctrl, 4 Meta, 8 Shift. Only keyDown carries text and
    // so types a character; rawKeyDown and keyUp do not.
    auto key = [&](std::string const& type, std::string const& k, std::string const& code, int key_code, int modifiers) {
        json params = { { "type", type }, { "key", k }, { "code", code }, { "windowsVirtualKeyCode", key_code },
            { "nativeVirtualKeyCode", key_code }, { "modifiers", modifiers } };
        if (type == "keyDown")
            params["text"] = params["unmodifiedText"] = k;
        Answer a = cdp(tab, "Input.dispatchKeyEvent", params);
        EXPECT_TRUE(a.success) << a.result.dump();
    };
    key("keyDown", "a", "KeyA", 65, 0);
    key("keyUp", "a", "KeyA", 65, 0);
    key("keyDown", "B", "KeyB", 66, 8);
    key("keyUp", "B", "KeyB", 66, 8);
    // Ctrl+A selects all in the input: the page's chord, not a shortcut.
    key("rawKeyDown", "a", "KeyA", 65, 2);
    key("keyUp", "a", "KeyA", 65, 2);
    // Six events were sent but three entries are expected: only key presses are recorded.
    ASSERT_TRUE(spin_until([&] { return eval(tab, "keys.length") == 3; }));
    // Each entry lists key, code, key code, Ctrl and Shift, and ends with the trusted flag. B was
    // sent with modifier 8 and shows Shift; the last a was sent with 2 and shows Ctrl.
    EXPECT_EQ(eval(tab, "keys"), json::parse(R"([["a","KeyA",65,false,false,true],["B","KeyB",66,false,true,true],["a","KeyA",65,true,false,true]])"));
    // The third press was a chord, so only the first two left a character.
    EXPECT_EQ(eval(tab, "i.value"), "aB");

    Answer inserted = cdp(tab, "Input.insertText", { { "text", "héllo" } });
    EXPECT_TRUE(inserted.success);
    EXPECT_EQ(inserted.result, json::object());
    // The selection made by Ctrl+A is replaced.
    ASSERT_TRUE(spin_until([&] { return eval(tab, "i.value") == "héllo"; })) << eval(tab, "i.value");
    // The page gets the same kind of input event as from typing, so scripts that listen for input
    // see the change.
    EXPECT_EQ(eval(tab, "inputs.at(-1)"), json::parse(R"(["insertText",true])"));

    // A key name that means nothing must be refused, so that the caller does not take the key as
    // pressed.
    Answer unknown = cdp(tab, "Input.dispatchKeyEvent", { { "type", "keyDown" }, { "key", "NoSuchKey" } });
    EXPECT_FALSE(unknown.success);
}

// A chord whose key carries no text (DevTools' rawKeyDown) reaches the page
// with its modifier but inserts nothing; the same key with its text types.
TEST(WebKitHost, ChordsWithoutTextLeaveAFilledFieldAsItWas)
{
    std::int32_t tab = open("chords", "input.html");
    // Focused by hand: a page's autofocus is skipped once another tab of
    // the process has taken the focus.
    ASSERT_EQ(eval(tab, "i.focus(); document.activeElement.id"), "i");
    eval(tab, "window.chords = []; i.addEventListener('keydown', (e) => chords.push([e.key, e.metaKey, e.ctrlKey, e.altKey])); 0");
    ASSERT_TRUE(cdp(tab, "Input.insertText", { { "text", "filled" } }).success);
    ASSERT_TRUE(spin_until([&] { return eval(tab, "i.value") == "filled"; }));
    // Presses and releases the B key. The release never carries text, so the text fields are taken
    // out again before it is sent.
    auto press = [&](std::string const& k, int modifiers, bool with_text) {
        json params = { { "type", with_text ? "keyDown" : "rawKeyDown" }, { "key", k }, { "code", "KeyB" },
            { "windowsVirtualKeyCode", 66 }, { "nativeVirtualKeyCode", 66 }, { "modifiers", modifiers } };
        if (with_text)
            params["text"] = params["unmodifiedText"] = k;
        EXPECT_TRUE(cdp(tab, "Input.dispatchKeyEvent", params).success);
        params["type"] = "keyUp";
        params.erase("text");
        params.erase("unmodifiedText");
        EXPECT_TRUE(cdp(tab, "Input.dispatchKeyEvent", params).success);
    };
    struct Chord {
        int modifiers;
        json seen;
    };
    // `seen` lists key, Meta, Ctrl and Alt as the page reports them. The last row is 4 | 8 = 12,
    // Meta with Shift: Shift shows only in the capital B.
    Chord const chords[] = {
        { 4, json::array({ "b", true, false, false }) },
        { 2, json::array({ "b", false, true, false }) },
        { 1, json::array({ "b", false, false, true }) },
        { 4 | 8, json::array({ "B", true, false, false }) },
    };
    for (auto const& [modifiers, seen] : chords) {
        std::string k = modifiers & 8 ? "B" : "b";
        press(k, modifiers, false);
        // Neighbouring rows differ, so this cannot be satisfied by the entry of the chord before.
        // The field is looked at only after the page has seen the key.
        ASSERT_TRUE(spin_until([&] { return eval(tab, "chords.at(-1)") == seen; })) << modifiers << " " << eval(tab, "chords");
        EXPECT_EQ(eval(tab, "i.value"), "filled") << "modifiers " << modifiers;
    }
    // The control for the loop above: the same key with its text does type, so the field was not
    // left alone merely because it had lost the focus.
    press("b", 0, true);
    ASSERT_TRUE(spin_until([&] { return eval(tab, "i.value") == "filledb"; })) << eval(tab, "i.value");
}

TEST(WebKitHost, ScreenshotsHaveTheViewportOrTheFullPageSize)
{
    std::int32_t tab = open("shots", "long.html");
    Answer png = cdp(tab, "Page.captureScreenshot", { { "format", "png" } });
    ASSERT_TRUE(png.success) << png.result.dump();
    // 800 by 600 is the viewport of a tab for which no layout has been reported.
    EXPECT_EQ(png_size(png.result["data"]), std::pair(800, 600));

    // The page measures itself first, and the clip for the full picture is made from these
    // numbers.
    json size = eval(tab, "({ w: document.documentElement.scrollWidth, h: document.documentElement.scrollHeight })");
    EXPECT_EQ(size, json({ { "w", 800 }, { "h", 3000 } }));
    Answer full = cdp(tab, "Page.captureScreenshot",
        { { "format", "png" }, { "captureBeyondViewport", true },
            { "clip", { { "x", 0 }, { "y", 0 }, { "width", size["w"] }, { "height", size["h"] }, { "scale", 1 } } } });
    ASSERT_TRUE(full.success) << full.result.dump();
    // The picture is 3000 pixels high although only 600 of them fit in the viewport.
    EXPECT_EQ(png_size(full.result["data"]), std::pair(800, 3000));

    Answer jpeg = cdp(tab, "Page.captureScreenshot", { { "format", "jpeg" }, { "quality", 60 } });
    ASSERT_TRUE(jpeg.success);
    std::string data = jpeg.result["data"];
    EXPECT_EQ(data.substr(0, 4), "/9j/"); // FF D8 FF: a JPEG

    Answer metrics = cdp(tab, "Page.getLayoutMetrics");
    ASSERT_TRUE(metrics.success);
    // Asked after the full-page picture, so it also shows that taking one does not leave the
    // viewport enlarged.
    EXPECT_EQ(metrics.result["cssLayoutViewport"], json({ { "pageX", 0 }, { "pageY", 0 }, { "clientWidth", 800 }, { "clientHeight", 600 } }));
    EXPECT_EQ(metrics.result["cssContentSize"]["height"], 3000);
}

TEST(WebKitHost, DeviceMetricsSetTheViewportAndClearingRestoresIt)
{
    std::int32_t tab = open("device", "storage.html");
    // The size before any override, to which clearing has to return at the end.
    EXPECT_EQ(eval(tab, "innerWidth"), 800);
    Answer set = cdp(tab, "Emulation.setDeviceMetricsOverride",
        { { "width", 375 }, { "height", 667 }, { "deviceScaleFactor", 1 }, { "mobile", false } });
    EXPECT_TRUE(set.success);
    // Read at once, without polling: the override is answered only when the page already has its
    // new size.
    EXPECT_EQ(eval(tab, "[innerWidth, innerHeight]"), json::parse("[375,667]"));
    Answer shot = cdp(tab, "Page.captureScreenshot", { { "format", "png" } });
    EXPECT_EQ(png_size(shot.result["data"]), std::pair(375, 667));

    // Scale 2: the same layout width, twice the pixels.
    cdp(tab, "Emulation.setDeviceMetricsOverride", { { "width", 400 }, { "height", 300 }, { "deviceScaleFactor", 2 }, { "mobile", false } });
    EXPECT_EQ(eval(tab, "innerWidth"), 400);
    shot = cdp(tab, "Page.captureScreenshot", { { "format", "png" } });
    // 400 by 300 at scale 2 makes a picture of 800 by 600.
    EXPECT_EQ(png_size(shot.result["data"]), std::pair(800, 600));

    EXPECT_TRUE(cdp(tab, "Emulation.clearDeviceMetricsOverride").success);
    // Polled, unlike the sizes after an override, so the old size may come back a little after the
    // answer.
    ASSERT_TRUE(spin_until([&] { return eval(tab, "innerWidth") == 800; })) << eval(tab, "innerWidth");
}

TEST(WebKitHost, TabsOpenCloseActivateAndPopupsBecomeTabs)
{
    auto& w = world();
    // Gives the ids in the order the tabs are listed, so the comparisons below check order as well
    // as presence.
    auto ids = [&](std::string const& session) {
        std::vector<std::int32_t> out;
        for (auto const& t : w.host->tabs_of(session))
            out.push_back(t.id);
        return out;
    };
    std::int32_t a = open("tabs", "storage.html");
    // Without a new tab the active tab navigates.
    std::int32_t same = open("tabs", "red.html", false);
    // The id survives the navigation; only the page in the tab has changed.
    EXPECT_EQ(same, a);
    std::int32_t b = open("tabs", "storage.html");
    std::int32_t c = open("tabs", "popup.html");
    EXPECT_EQ(ids("tabs"), (std::vector { a, b, c }));
    EXPECT_EQ(w.host->active_id("tabs"), c);
    EXPECT_TRUE(w.host->tabs_of("other").empty());

    // The front end hears every change with the session's rows.
    auto last = events_named("browser_tabs").back().payload;
    EXPECT_EQ(last["sessionId"], "tabs");
    EXPECT_EQ(last["tabs"].size(), 3u);
    EXPECT_EQ(last["tabs"][2], json::parse(R"({"id":)" + std::to_string(c) + R"(,"url":")" + page("popup.html")
        + R"(","title":"opener","favicon":"","loading":false,"active":true,"canGoBack":false,"canGoForward":false,"error":null})"));

    // A link to a new window opens a tab of the same session, made active.
    EXPECT_EQ(eval(c, "document.getElementById('a').click(), 1"), 1);
    // The new tab is made by the host in response to the page, so it is not there the moment the
    // click returns.
    ASSERT_TRUE(spin_until([&] { return ids("tabs").size() == 4; }));
    std::int32_t linked = ids("tabs").back();
    EXPECT_EQ(w.host->active_id("tabs"), linked);
    ASSERT_TRUE(spin_until([&] { return loaded(linked, page("red.html")); }));
    // Starting over with three fresh tabs, so that the popup from window.open is again the fourth.
    // A closed session's name can be used again.
    w.host->close_session("tabs");
    a = open("tabs", "storage.html");
    b = open("tabs", "storage.html");
    c = open("tabs", "popup.html");
    // window.open keeps the opener.
    EXPECT_EQ(eval(c, "window.open('red.html'), 1"), 1);
    // The ", 1" after window.open keeps the returned Window out of the answer, since it could not
    // be returned by value.
    ASSERT_TRUE(spin_until([&] { return ids("tabs").size() == 4; }));
    std::int32_t popup = ids("tabs").back();
    EXPECT_EQ(w.host->active_id("tabs"), popup);
    ASSERT_TRUE(spin_until([&] { return loaded(popup, page("red.html")); }));
    EXPECT_EQ(eval(popup, "window.opener !== null"), true);

    // The move answers with the rows in their new order, the popup having gone from position 3 to
    // 0, and the others keep theirs.
    EXPECT_EQ(w.host->browser_move("tabs", popup, 0).front().id, popup);
    EXPECT_EQ(ids("tabs"), (std::vector { popup, a, b, c }));

    EXPECT_TRUE(w.host->browser_activate("tabs", b));
    EXPECT_EQ(w.host->active_id("tabs"), b);
    // Another session's close of this tab does nothing.
    EXPECT_TRUE(w.host->browser_close("other", b));
    // The close above reported success although nothing was closed, so the count is what proves
    // that b is still there.
    EXPECT_EQ(ids("tabs").size(), 4u);
    // Closing the active tab makes the last remaining one active.
    EXPECT_TRUE(w.host->browser_close("tabs", b));
    // The list was popup, a, b, c. With b gone the last of the rest is c, and not b's neighbour a.
    EXPECT_EQ(ids("tabs"), (std::vector { popup, a, c }));
    EXPECT_EQ(w.host->active_id("tabs"), c);
    // A page's window.close() closes its tab.
    eval(popup, "window.close()");
    // The popup is used for this because scripts may close windows that a script opened. The tab
    // goes away some time after the call, hence the wait.
    ASSERT_TRUE(spin_until([&] { return ids("tabs").size() == 2; }));
    w.host->close_session("tabs");
    EXPECT_TRUE(ids("tabs").empty());
    EXPECT_FALSE(w.host->active_id("tabs"));
    // Closing the session ends with an empty list, from which the front end learns that no rows
    // are left.
    EXPECT_EQ(events_named("browser_tabs").back().payload, json::parse(R"({"sessionId":"tabs","tabs":[]})"));
}

// The engine shows its own error page for an address that cannot resolve;
// the tab keeps the failed load's error through that page's load.
TEST(WebKitHost, AFailedLoadKeepsItsErrorThroughTheErrorPage)
{
    auto& w = world();
    // The .invalid domain is reserved and never resolves, so the load fails without depending on
    // the network.
    std::string const address = "http://nonexistent.invalid/";
    ASSERT_TRUE(w.host->open_here("unreachable", address, true));
    // Before a tab is listed this gives an empty TabInfo, which has no error, so the wait below
    // goes on.
    auto tab = [&] {
        auto tabs = w.host->tabs_of("unreachable");
        return tabs.empty() ? browser::TabInfo {} : tabs.front();
    };
    ASSERT_TRUE(spin_until([&] { return tab().error.has_value(); })) << tab().url;
    auto id = w.host->active_id("unreachable");
    ASSERT_TRUE(id);
    // The error page is a document of its own: once it has loaded, nothing
    // is left to clear the error.
    ASSERT_TRUE(spin_until([&] { return !tab().loading && eval(*id, "document.readyState") == "complete"; }));
    browser::TabInfo settled = tab();
    // The tab keeps showing the address that was asked for, not one belonging to the error page.
    EXPECT_EQ(settled.url, address);
    ASSERT_TRUE(settled.error.has_value());
    EXPECT_FALSE(settled.error->empty());
    // The front end hears it with the tab list.
    auto last_heard = [] {
        auto heard = events_named("browser_tabs");
        // Searched from the newest event backwards and by session, since the shared list also
        // holds other sessions' events.
        auto last = std::find_if(heard.rbegin(), heard.rend(), [](Event const& e) { return e.payload.value("sessionId", "") == "unreachable"; });
        // Null means nothing was heard yet or the row has no error; neither equals the expected
        // text, so the wait goes on.
        return last == heard.rend() ? json() : last->payload["tabs"][0].value("error", json());
    };
    EXPECT_TRUE(spin_until([&] { return last_heard() == *settled.error; })) << last_heard();

    // A load that succeeds in the same tab clears it.
    ASSERT_TRUE(w.host->open_here("unreachable", page("input.html"), false));
    // Waiting for the new address matters: the failed page had finished loading too.
    ASSERT_TRUE(spin_until([&] { return loaded(*id, page("input.html")); }));
    EXPECT_FALSE(tab().error.has_value());
}

TEST(WebKitHost, EachSessionHasItsOwnProfileDirectory)
{
    auto& w = world();
    std::int32_t a = open("alpha", "storage.html");
    // max-age makes the cookie a lasting one. A cookie without it lives only in memory and would
    // not need to reach the file checked below.
    eval(a, "localStorage.setItem('who', 'alpha'), document.cookie = 'c=alpha; max-age=3600', 1");
    std::int32_t b = open("beta", "storage.html");
    // Both pages come from the same origin, so only separate profiles can keep the value from
    // being seen here.
    EXPECT_EQ(eval(b, "localStorage.getItem('who')"), nullptr);
    EXPECT_EQ(eval(b, "document.cookie"), "");
    // Opening the second session has not disturbed the first one's cookies.
    EXPECT_EQ(eval(a, "document.cookie"), "c=alpha");
    auto dir = browser::profile_dir("alpha");
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, std::filesystem::path(getenv("HOME")) / ".tolk/browser/alpha");
    // The engine writes the cookie store in its own time, so its file may appear only after a
    // while.
    EXPECT_TRUE(spin_until([&] { return std::filesystem::exists(*dir / "cookies.sqlite"); }));

    struct Refused {
        char const* id;
    };
    // A session id becomes a directory name, so an empty one, one with a slash and one that climbs
    // upwards are refused, both when opening a tab and when asking for the directory.
    for (auto const& r : { Refused { "../escape" }, Refused { "" }, Refused { "a/b" }, Refused { ".." } }) {
        auto opened = w.host->open_here(r.id, page("storage.html"), true);
        ASSERT_FALSE(opened) << r.id;
        EXPECT_EQ(opened.error().text(), "invalid session id " + json(r.id).dump());
        EXPECT_FALSE(browser::profile_dir(r.id));
    }
    // This is where "../escape" would have led from .tolk/browser, so the refusal came before any
    // directory was made.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(getenv("HOME")) / ".tolk/escape"));
}

TEST(WebKitHost, ConsoleKeepsThePagesLast200LinesAndHandsThemOutOnce)
{
    auto& w = world();
    std::int32_t tab = open("console", "console.html");
    // An answer from the page comes only after its earlier script has run, so its lines are in
    // before they are read.
    ASSERT_TRUE(spin_until([&] { return eval(tab, "1") == 1; }));
    auto lines = w.host->console_of(tab);
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines.front(), std::pair(false, std::string("line 51")));
    EXPECT_EQ(lines.back(), std::pair(true, std::string("line 250")));
    // The read above took the lines away, and nothing new has been logged since.
    EXPECT_TRUE(w.host->console_of(tab).empty());
    // Thrown from a timer, the error is not part of the evaluation's own answer and reaches the
    // console as uncaught.
    eval(tab, "setTimeout(() => { throw new Error('late') }), 1");
    ASSERT_TRUE(spin_until([&] {
        // Each poll empties the store, so the check looks at the batch it has just taken and must
        // not read a second time.
        auto more = w.host->console_of(tab);
        return !more.empty() && more.back() == std::pair(true, std::string("Uncaught Error: late"));
    }));
}

// A popup's page posts through its opener's user content (WebKit shares it
// with related views): its lines are still its own. Tabs show their page's
// icon as a data URL the front end's page may draw.
TEST(WebKitHost, APopupsConsoleAndIconAreItsOwn)
{
    auto& w = world();
    std::int32_t opener = open("popcon", "logpop.html");
    EXPECT_EQ(w.host->tabs_of("popcon").front().favicon, "");
    EXPECT_EQ(eval(opener, "document.getElementById('a').click(), 1"), 1);
    ASSERT_TRUE(spin_until([&] { return w.host->tabs_of("popcon").size() == 2; }));
    std::int32_t popup = w.host->tabs_of("popcon").back().id;
    ASSERT_TRUE(spin_until([&] { return loaded(popup, page("logged.html")); }));
    // Collected over all polls, because a read removes the lines and the final comparison needs
    // every one of them.
    std::vector<std::pair<bool, std::string>> popup_lines;
    ASSERT_TRUE(spin_until([&] {
        for (auto& l : w.host->console_of(popup))
            popup_lines.push_back(l);
        return !popup_lines.empty();
    }));
    EXPECT_EQ(popup_lines, (std::vector<std::pair<bool, std::string>> { { false, "from the popup" } }));
    // Read after the popup's line has arrived, so a line wrongly credited to the opener would show
    // up here.
    EXPECT_EQ(w.host->console_of(opener), (std::vector<std::pair<bool, std::string>> { { false, "from the opener" } }));
    // Later lines, after the popup's document was told its tab.
    eval(popup, "console.error('popup again'), 1");
    eval(opener, "console.log('opener again'), 1");
    // This read also takes the popup's line away, leaving its store empty for the next step.
    ASSERT_TRUE(spin_until([&] { return !w.host->console_of(popup).empty(); }));
    EXPECT_EQ(w.host->console_of(opener), (std::vector<std::pair<bool, std::string>> { { false, "opener again" } }));
    // The opener closed: its popup still hears its page.
    EXPECT_TRUE(w.host->browser_close("popcon", opener));
    // The opener must really be gone before the popup logs again, or the step would prove nothing.
    ASSERT_TRUE(spin_until([&] { return w.host->tabs_of("popcon").size() == 1; }));
    eval(popup, "console.log('alone'), 1");
    ASSERT_TRUE(spin_until([&] {
        auto lines = w.host->console_of(popup);
        return !lines.empty() && lines.back().second == "alone";
    }));

    std::string const prefix = "data:image/png;base64,";
    // The icon arrives apart from the page's load, so it is waited for. With the opener closed,
    // the popup is the first and only row.
    ASSERT_TRUE(spin_until([&] { return w.host->tabs_of("popcon").front().favicon.starts_with(prefix); }));
    std::string icon = w.host->tabs_of("popcon").front().favicon.substr(prefix.size());
    // Decoding it shows that the data URL holds a whole picture and not just the right prefix.
    EXPECT_EQ(png_size(icon), std::pair(16, 16));
    auto last = events_named("browser_tabs").back().payload;
    // The front end is sent the same icon that tabs_of() returns.
    EXPECT_EQ(last["tabs"][0]["favicon"], prefix + icon);
    w.host->close_session("popcon");
}

TEST(WebKitHost, LayoutPlacesTheActiveTabInsideTheRectangleAndHidesIt)
{
    auto& w = world();
    std::int32_t tab = open("placed", "red.html");
    ASSERT_TRUE(w.host->browser_layout("placed", browser::Layout { .x = 100, .y = 80, .width = 400, .height = 300, .visible = true }));
    // The rectangle covers x from 100 to 499 and y from 80 to 379. The two outer points lie one
    // pixel inside opposite corners, so a page that is shifted or too small fails.
    EXPECT_TRUE(spin_until([] { return red_at(300, 230) && red_at(101, 81) && red_at(498, 378); }));
    // These three points lie outside: up and to the left, past the right edge at 500, and below
    // the bottom at 380. They are checked once the page is known to be drawn.
    EXPECT_FALSE(red_at(50, 50));
    EXPECT_FALSE(red_at(520, 230));
    EXPECT_FALSE(red_at(300, 400));
    // The page is laid out at the rectangle's size, and not at 800 by 600 and then clipped.
    EXPECT_EQ(eval(tab, "[innerWidth, innerHeight]"), json::parse("[400,300]"));

    // Hidden: the page leaves the window but keeps rendering off screen.
    ASSERT_TRUE(w.host->browser_layout("placed", browser::Layout { .x = 100, .y = 80, .width = 400, .height = 300, .visible = false }));
    EXPECT_TRUE(spin_until([] { return !red_at(300, 230); }));
    Answer shot = cdp(tab, "Page.captureScreenshot", { { "format", "png" } });
    // The picture keeps the size of the last layout while the page is hidden.
    EXPECT_EQ(png_size(shot.result["data"]), std::pair(400, 300));

    // Another session reported: this one's tab stays hidden.
    ASSERT_TRUE(w.host->browser_layout("placed", browser::Layout { .x = 0, .y = 0, .width = 300, .height = 200, .visible = true }));
    // The page has to be visible again first, or its disappearance in the next step would mean
    // nothing.
    EXPECT_TRUE(spin_until([] { return red_at(150, 100); }));
    ASSERT_TRUE(w.host->browser_layout("nobody", browser::Layout { .x = 0, .y = 0, .width = 300, .height = 200, .visible = true }));
    // The session nobody has no tab of its own, yet its report alone hides the tab shown for
    // placed.
    EXPECT_TRUE(spin_until([] { return !red_at(150, 100); }));
}

TEST(WebKitHost, ShortcutsZoomAndForwardBeforeThePage)
{
    std::int32_t tab = open("keys2", "input.html");
    // Keys go to the web view's own widget, where the host sees them before the page does.
    GtkWidget* view = GTK_WIDGET(browser::view_of(tab));
    for (int n = 0; n < 8; ++n)
        key_press(view, GDK_KEY_equal, GDK_CONTROL_MASK);
    // Each press multiplies the zoom by 1.2. Eight would give about 4.30, but the expected value
    // is that of seven, about 3.58: the last press goes past the upper limit and changes nothing.
    // The tolerance covers the rounding of repeated multiplication.
    EXPECT_NEAR(webkit_web_view_get_zoom_level(browser::view_of(tab)), std::pow(1.2, 7), 1e-9);
    key_press(view, GDK_KEY_0, GDK_CONTROL_MASK);
    EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(browser::view_of(tab)), 1.0);

    struct Forwarded {
        guint keyval;
        GdkModifierType state;
        char const* payload;
    };
    // Control is what makes these keys shortcuts and is not reported as `ctrl`; that is true only
    // in the last row, where Super is held as well. The letter is sent in lower case even with
    // Shift, which has a field of its own.
    Forwarded const cases[] = {
        { GDK_KEY_K, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK), R"({"key":"k","code":"KeyK","shift":true,"alt":false,"ctrl":false})" },
        { GDK_KEY_Return, GDK_CONTROL_MASK, R"({"key":"Enter","code":"Enter","shift":false,"alt":false,"ctrl":false})" },
        { GDK_KEY_i, GDK_CONTROL_MASK, R"({"key":"i","code":"KeyI","shift":false,"alt":false,"ctrl":false})" },
        { GDK_KEY_1, GdkModifierType(GDK_CONTROL_MASK | GDK_SUPER_MASK), R"({"key":"1","code":"Digit1","shift":false,"alt":false,"ctrl":true})" },
    };
    for (auto const& c : cases) {
        std::size_t before = events_named("cef_key").size();
        key_press(view, c.keyval, c.state);
        auto after = events_named("cef_key");
        // No waiting here: the event is sent while key_press is still running, and exactly once
        // for each press.
        ASSERT_EQ(after.size(), before + 1) << c.payload;
        EXPECT_EQ(after.back().payload, json::parse(c.payload));
    }
    // Ctrl+A is the page's; a forwarded key never reaches it.
    std::size_t before = events_named("cef_key").size();
    key_press(view, GDK_KEY_a, GDK_CONTROL_MASK);
    EXPECT_EQ(events_named("cef_key").size(), before);
    // Exactly one key arrived in the page, so none of the zoom keys or the forwarded ones before
    // it got through.
    EXPECT_TRUE(spin_until([&] { return eval(tab, "keys.length") == 1; }));
    EXPECT_EQ(eval(tab, "keys[0][0]"), "a");
}

TEST(WebKitHost, ThePickerReportsTheClickedElementOnce)
{
    auto& w = world();
    std::int32_t tab = open("picker", "pick.html");
    ASSERT_TRUE(w.host->browser_pick("picker", true));
    // The picker's script starts in the page some time after the call, so a click sent at once
    // could still reach the page itself.
    ASSERT_TRUE(spin_until([&] { return eval(tab, "!!window.__tolkPick") == true; }));
    std::size_t before = events_named("browser_pick").size();
    // The third li, 40 px high, after the list's default 16 px margin.
    click(tab, 60, 16 + 2 * 40 + 20, 1);
    // The click's y is 16 + 80 + 20 = 116, the middle of the third item, which spans 96 to 136.
    ASSERT_TRUE(spin_until([&] { return events_named("browser_pick").size() == before + 1; }));
    json picked = events_named("browser_pick").back().payload;
    EXPECT_EQ(picked["sessionId"], "picker");
    // The path starts at the nearest ancestor with an id and is made unique by the item's position
    // among its siblings.
    EXPECT_EQ(picked["element"]["selector"], "div#menu > ul > li.a.b:nth-of-type(3)");
    EXPECT_EQ(picked["element"]["tag"], "li");
    EXPECT_EQ(picked["element"]["text"], "three");
    EXPECT_EQ(picked["element"]["rect"]["height"], 40.0);
    // The page never saw the pick's click.
    EXPECT_EQ(eval(tab, "clicked"), 0);
    // One pick disarms the picker, so the next has to be asked for again.
    EXPECT_EQ(eval(tab, "!!window.__tolkPick"), false);

    // Armed, then the page navigates: the front end hears null.
    ASSERT_TRUE(w.host->browser_pick("picker", true));
    ASSERT_TRUE(spin_until([&] { return eval(tab, "!!window.__tolkPick") == true; }));
    // Reloading throws away the document in which the picker was armed.
    ASSERT_TRUE(w.host->browser_nav("picker", "reload"));
    // One event for the pick and one for the reload; a second report of the click would make the
    // count wrong.
    ASSERT_TRUE(spin_until([&] { return events_named("browser_pick").size() == before + 2; }));
    EXPECT_EQ(events_named("browser_pick").back().payload, json::parse(R"({"sessionId":"picker","element":null})"));
}

TEST(WebKitHost, OpenFromTheRuntimeIsAnsweredByTheMainThread)
{
    auto& w = world();
    // Optional because the result is made only later, on the other thread.
    std::optional<tolk::Ok> opened;
    std::atomic<bool> done { false };
    // browser_open is finished by the main thread, so the caller has to block on a thread of its
    // own.
    std::thread caller([&] {
        // The result is stored before `done` is set, so whoever sees the flag also finds the
        // result.
        opened.emplace(tolk::rt::block_on(w.host->browser_open("runtime", page("storage.html"), false)));
        done = true;
    });
    // The main loop must keep running here. Joining straight away would block the thread that has
    // to answer, and neither would ever go on.
    EXPECT_TRUE(spin_until([&] { return done.load(); }));
    caller.join();
    ASSERT_TRUE(opened && *opened) << (opened && !*opened ? opened->error().text() : "");
    auto id = w.host->active_id("runtime");
    ASSERT_TRUE(id);
    EXPECT_TRUE(spin_until([&] { return loaded(*id, page("storage.html")); }));

    std::optional<tolk::Ok> refused;
    // Cleared before the second thread starts, or the next wait would end at once on the old
    // value.
    done = false;
    std::thread bad([&] {
        refused.emplace(tolk::rt::block_on(w.host->browser_open("no/such", page("storage.html"), false)));
        done = true;
    });
    // A refused id also has to complete the call, or the calling thread would stay blocked.
    EXPECT_TRUE(spin_until([&] { return done.load(); }));
    bad.join();
    ASSERT_FALSE(*refused);
    EXPECT_EQ(refused->error().text(), "invalid session id \"no/such\"");
}
