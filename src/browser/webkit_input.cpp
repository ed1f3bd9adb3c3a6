// The browser host's input: shortcuts before the page, synthesised mouse
// and key events.
#include "browser/webkit_host_impl.h"

#include "browser/webkit_scripts.h"
#include "command/emit.h"

#include <algorithm>

namespace tolk::browser::webkit {

namespace {

// WebKit counts clicks itself from event times: presses meant as separate
// clicks are spaced beyond GTK's double-click time, and a press meant as
// the next of a series follows the last one at once.
constexpr guint32 SERIES_GAP_MS = 1;

// A wheel step: WebKit scrolls 40 px for one line of a smooth scroll delta.
constexpr double PIXELS_PER_SCROLL_LINE = 40.0;

// An input step answers once the page was handed its event, or after this
// long (an event no listener of the top document sees, as in a frame
// another site serves); polled this often.
constexpr gint64 INPUT_CONFIRM_LIMIT_US = 1500 * 1000;
constexpr int INPUT_POLL_MS = 5;

guint32 now_ms() { return static_cast<guint32>(g_get_monotonic_time() / 1000); }

} // namespace

gboolean WebKitHost::on_key_press(WebKitWebView* view, GdkEventKey* event, gpointer key)
{
    if (HOST->m_synthesising)
        return FALSE;
    return HOST->shortcut(GPOINTER_TO_INT(key), view, event);
}

// Ctrl is the shortcut modifier on Linux; Super stands in for the
// separate Control key the shortcuts also name.
gboolean WebKitHost::shortcut(std::int32_t id, WebKitWebView* view, GdkEventKey* event)
{
    if (!(event->state & GDK_CONTROL_MASK))
        return FALSE;
    bool shift = event->state & GDK_SHIFT_MASK;
    bool alt = event->state & GDK_MOD1_MASK;
    bool ctrl = event->state & (GDK_SUPER_MASK | GDK_META_MASK);
    guint plain = event->keyval;
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
    guint translated = 0;
    if (gdk_keymap_translate_keyboard_state(
            keymap, event->hardware_keycode, GdkModifierType(0), event->group, &translated, nullptr, nullptr, nullptr))
        plain = translated;
    gunichar c = gdk_keyval_to_unicode(plain);
    if (c < 128)
        c = g_ascii_tolower(static_cast<gchar>(c));

    if (shift || alt) {
        if (c == 'i' && alt && !shift && !ctrl) {
            open_inspector(view);
            return TRUE;
        }
        if (c == 'r' && shift && !alt && !ctrl) {
            webkit_web_view_reload_bypass_cache(view);
            return TRUE;
        }
    } else if (!ctrl) {
        if (c == '+' || c == '=') {
            zoom(id, "in");
            return TRUE;
        }
        if (c == '-') {
            zoom(id, "out");
            return TRUE;
        }
        if (c == '0') {
            zoom(id, "reset");
            return TRUE;
        }
        if (c == 'r') {
            webkit_web_view_reload(view);
            return TRUE;
        }
        if (c != 'i' && std::string_view("acflvxz").find(static_cast<char>(c)) != std::string_view::npos && c < 128)
            return FALSE;
    }
    std::string name, code;
    switch (event->keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter: name = code = "Enter"; break;
    case GDK_KEY_Escape: name = code = "Escape"; break;
    case GDK_KEY_Left: name = code = "ArrowLeft"; break;
    case GDK_KEY_Up: name = code = "ArrowUp"; break;
    case GDK_KEY_Right: name = code = "ArrowRight"; break;
    case GDK_KEY_Down: name = code = "ArrowDown"; break;
    default:
        if (c >= 'a' && c <= 'z') {
            name = std::string(1, static_cast<char>(c));
            code = "Key" + std::string(1, static_cast<char>(c - 'a' + 'A'));
        } else if (c >= '0' && c <= '9') {
            name = std::string(1, static_cast<char>(c));
            code = "Digit" + name;
        } else if (c == ',' || c == '.' || c == '/' || c == '[' || c == '{' || c == ']' || c == '}') {
            name = std::string(1, static_cast<char>(c));
            code = c == ',' ? "Comma" : c == '.' ? "Period" : c == '/' ? "Slash" : (c == '[' || c == '{') ? "BracketLeft" : "BracketRight";
        } else {
            return FALSE;
        }
    }
    nlohmann::ordered_json forwarded;
    forwarded["key"] = name;
    forwarded["code"] = code;
    forwarded["shift"] = shift;
    forwarded["alt"] = alt;
    forwarded["ctrl"] = ctrl;
    command::emit_json("cef_key", forwarded.dump());
    return TRUE;
}

guint32 WebKitHost::event_time(Tab& t)
{
    t.clock = std::max(t.clock + 1, now_ms());
    return t.clock;
}

GdkModifierType WebKitHost::modifiers(int mask)
{
    int state = 0;
    if (mask & 1)
        state |= GDK_MOD1_MASK;
    if (mask & 2)
        state |= GDK_CONTROL_MASK;
    if (mask & 4)
        state |= GDK_META_MASK;
    if (mask & 8)
        state |= GDK_SHIFT_MASK;
    return GdkModifierType(state);
}

void WebKitHost::mouse(Tab& t, std::int32_t message_id, json const& params)
{
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(t.view));
    if (!window)
        return fail(t.id, message_id, REFUSED);
    std::string type = params.value("type", "");
    double zoom = webkit_web_view_get_zoom_level(t.view);
    double x = params.value("x", 0.0) * zoom, y = params.value("y", 0.0) * zoom;
    std::string button = params.value("button", "none");
    guint number = button == "left" ? 1 : button == "middle" ? 2 : button == "right" ? 3 : 0;
    guint button_mask = number == 1 ? GDK_BUTTON1_MASK : number == 2 ? GDK_BUTTON2_MASK : number == 3 ? GDK_BUTTON3_MASK : 0;
    int count = params.value("clickCount", 1);
    GdkModifierType state = modifiers(params.value("modifiers", 0));
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
    GdkDevice* pointer = gdk_seat_get_pointer(seat);
    int ox = 0, oy = 0;
    gdk_window_get_origin(window, &ox, &oy);

    GdkEvent* event = nullptr;
    if (type == "mousePressed" || type == "mouseReleased") {
        bool press = type == "mousePressed";
        event = gdk_event_new(press ? GDK_BUTTON_PRESS : GDK_BUTTON_RELEASE);
        guint32 time = event_time(t);
        if (press) {
            guint gap = 400;
            g_object_get(gtk_widget_get_settings(GTK_WIDGET(t.view)), "gtk-double-click-time", &gap, nullptr);
            // WebKit counts the presses itself: a first click must not
            // join the series of an earlier one, a later one must.
            if (count <= 1 && t.last_press && time <= t.last_press + gap)
                time = t.last_press + gap + 1;
            else if (count > 1 && t.last_press)
                time = t.last_press + SERIES_GAP_MS;
            t.clock = std::max(t.clock, time);
            t.last_press = time;
        }
        event->button.time = time;
        event->button.x = x;
        event->button.y = y;
        event->button.x_root = ox + x;
        event->button.y_root = oy + y;
        event->button.button = number ? number : 1;
        event->button.state = GdkModifierType(state | (press ? 0 : button_mask) | t.buttons);
        if (press)
            t.buttons |= button_mask;
        else
            t.buttons &= ~button_mask;
    } else if (type == "mouseMoved") {
        event = gdk_event_new(GDK_MOTION_NOTIFY);
        event->motion.time = event_time(t);
        event->motion.x = x;
        event->motion.y = y;
        event->motion.x_root = ox + x;
        event->motion.y_root = oy + y;
        event->motion.state = GdkModifierType(state | t.buttons);
    } else if (type == "mouseWheel") {
        event = gdk_event_new(GDK_SCROLL);
        event->scroll.time = event_time(t);
        event->scroll.x = x;
        event->scroll.y = y;
        event->scroll.x_root = ox + x;
        event->scroll.y_root = oy + y;
        event->scroll.direction = GDK_SCROLL_SMOOTH;
        event->scroll.delta_x = params.value("deltaX", 0.0) / PIXELS_PER_SCROLL_LINE;
        event->scroll.delta_y = params.value("deltaY", 0.0) / PIXELS_PER_SCROLL_LINE;
        event->scroll.state = state;
    } else {
        return fail(t.id, message_id, REFUSED);
    }
    event->any.window = GDK_WINDOW(g_object_ref(window));
    gdk_event_set_device(event, pointer);
    char const* seen = type == "mousePressed" ? "mousedown" : type == "mouseReleased" ? "mouseup"
        : type == "mouseMoved"                  ? "mousemove"
                                                : "wheel";
    send_confirmed(t, message_id, event, seen);
}

// The GDK key value of a DevTools key name; 0 when it names none.
guint WebKitHost::keyval_of(std::string const& key, int key_code)
{
    static std::map<std::string, guint, std::less<>> const NAMED = {
        { "Enter", GDK_KEY_Return }, { "Tab", GDK_KEY_Tab }, { "Escape", GDK_KEY_Escape },
        { "Backspace", GDK_KEY_BackSpace }, { "Delete", GDK_KEY_Delete }, { " ", GDK_KEY_space },
        { "ArrowUp", GDK_KEY_Up }, { "ArrowDown", GDK_KEY_Down }, { "ArrowLeft", GDK_KEY_Left },
        { "ArrowRight", GDK_KEY_Right }, { "Home", GDK_KEY_Home }, { "End", GDK_KEY_End },
        { "PageUp", GDK_KEY_Page_Up }, { "PageDown", GDK_KEY_Page_Down }, { "Shift", GDK_KEY_Shift_L },
        { "Control", GDK_KEY_Control_L }, { "Alt", GDK_KEY_Alt_L }, { "Meta", GDK_KEY_Meta_L },
    };
    if (auto it = NAMED.find(key); it != NAMED.end())
        return it->second;
    if (g_utf8_validate(key.c_str(), -1, nullptr) && g_utf8_strlen(key.c_str(), -1) == 1)
        return gdk_unicode_to_keyval(g_utf8_get_char(key.c_str()));
    if (key_code >= 'A' && key_code <= 'Z')
        return gdk_unicode_to_keyval(static_cast<gunichar>(key_code - 'A' + 'a'));
    return 0;
}

void WebKitHost::key(Tab& t, std::int32_t message_id, json const& params)
{
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(t.view));
    if (!window)
        return fail(t.id, message_id, REFUSED);
    std::string type = params.value("type", "");
    // A "char" event carries text DevTools inserts after a raw key-down;
    // GTK's key press already gives it.
    if (type == "char")
        return answer(t.id, message_id, true, "{}");
    if (type != "keyDown" && type != "rawKeyDown" && type != "keyUp")
        return fail(t.id, message_id, REFUSED);
    guint keyval = keyval_of(params.value("key", ""), params.value("windowsVirtualKeyCode", 0));
    if (!keyval)
        return fail(t.id, message_id, REFUSED);
    GdkModifierType state = modifiers(params.value("modifiers", 0));
    // Shift+Tab stays Tab with Shift held: the page names ISO_Left_Tab,
    // X's own key for it, "Unidentified".
    GdkEvent* event = gdk_event_new(type == "keyUp" ? GDK_KEY_RELEASE : GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(window));
    event->key.time = event_time(t);
    event->key.state = state;
    event->key.keyval = keyval;
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(window));
    GdkKeymapKey* entries = nullptr;
    gint count = 0;
    if (gdk_keymap_get_entries_for_keyval(keymap, gdk_keyval_to_lower(keyval), &entries, &count) && count > 0) {
        event->key.hardware_keycode = static_cast<guint16>(entries[0].keycode);
        event->key.group = static_cast<guint8>(entries[0].group);
    }
    g_free(entries);
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_window_get_display(window))));
    // WebKit inserts a printable key's character whatever the chord
    // (only Ctrl and Alt hold it back); a raw key-down has no text.
    if (type != "keyUp") {
        gunichar c = gdk_keyval_to_unicode(keyval);
        bool no_text = type == "rawKeyDown" && c >= 0x20 && c != 0x7f;
        webkit_web_view_evaluate_javascript(t.view, (std::string(scripts::NO_TEXT_PRESS) + (no_text ? "true" : "false")).c_str(),
            -1, scripts::WORLD, nullptr, nullptr, nullptr, nullptr);
    }
    send_confirmed(t, message_id, event, type == "keyUp" ? "keyup" : "keydown");
}

// Sends `event` (taking it) and answers once the page's counter of
// `seen` events has moved past its count before the event, or after
// INPUT_CONFIRM_LIMIT_US: WebKit hands the event to the page process
// asynchronously, and a read of the page right after the event can see
// the page as it was.
void WebKitHost::send_confirmed(Tab& t, std::int32_t message_id, GdkEvent* event, char const* seen)
{
    auto held = std::shared_ptr<GdkEvent>(event, gdk_event_free);
    Call* c = call(t, message_id, json { { "type", seen } }, [held](Call& c, JSCValue* value, GError*) {
        Tab* t = c.host->find(c.tab);
        if (!t)
            return c.host->fail(c.tab, c.message_id, CLOSED);
        double before = value && jsc_value_is_number(value) ? jsc_value_to_double(value) : -1;
        c.host->m_synthesising = true;
        gtk_widget_event(GTK_WIDGET(t->view), held.get());
        c.host->m_synthesising = false;
        if (before < 0)
            return c.host->answer(c.tab, c.message_id, true, "{}");
        auto* again = new Call { c.host, c.tab, c.message_id, WEBKIT_WEB_VIEW(g_object_ref(c.view)), c.params, nullptr };
        again->params["before"] = before;
        again->params["until"] = g_get_monotonic_time() + INPUT_CONFIRM_LIMIT_US;
        poll_seen(again);
    });
    run_js(c, scripts::SEEN_COUNT, string_argument("type", seen), scripts::WORLD);
}

void WebKitHost::poll_seen(Call* c)
{
    c->then = [](Call& c, JSCValue* value, GError*) {
        double count = value && jsc_value_is_number(value) ? jsc_value_to_double(value) : -1;
        // -1: a new document took the old one's place; nothing to wait for.
        if (count < 0 || count > c.params["before"].get<double>() || g_get_monotonic_time() >= c.params["until"].get<gint64>())
            return c.host->answer(c.tab, c.message_id, true, "{}");
        auto* again = new Call { c.host, c.tab, c.message_id, WEBKIT_WEB_VIEW(g_object_ref(c.view)), c.params, nullptr };
        g_timeout_add(INPUT_POLL_MS, [](gpointer data) -> gboolean {
            poll_seen(static_cast<Call*>(data));
            return G_SOURCE_REMOVE;
        }, again);
    };
    c->host->run_js(c, scripts::SEEN_COUNT, string_argument("type", c->params["type"].get<std::string>()), scripts::WORLD);
}

} // namespace tolk::browser::webkit
