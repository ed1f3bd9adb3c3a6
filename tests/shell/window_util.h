#pragma once
// Helpers for tests that run the real shell in-process under Xvfb.
#include "shell/window.h"
#include "support/window.h"

#include <string>

namespace tolk::test {

inline std::string page_title()
{
    char const* title = webkit_web_view_get_title(shell::main_view());
    return title ? title : "";
}

// Waits for a title that starts with `prefix`; returns the rest.
inline std::string wait_title(std::string const& prefix)
{
    spin_until([&] { return page_title().starts_with(prefix); });
    std::string title = page_title();
    return title.starts_with(prefix) ? title.substr(prefix.size()) : "timed out; title: " + title;
}

// A key press as the X server would deliver it, through GTK's own dispatch.
inline void press_key(guint keyval, GdkModifierType state)
{
    GdkDisplay* display = gdk_display_get_default();
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(shell::main_window()))));
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = state;
    event->key.keyval = keyval;
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count) && count > 0)
        event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
}

} // namespace tolk::test
