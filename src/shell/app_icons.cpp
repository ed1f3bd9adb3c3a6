// The icons of the other applications the agents list, drawn from the GTK
// icon theme; the back end below the shell links no GTK.
#include "agents/apps.h"
#include "base/base64.h"
#include "shell/internal.h"

#include <memory>

namespace tolk::shell::detail {

namespace {

template<class T>
struct GFree {
    void operator()(T* p) const { g_object_unref(p); }
};
template<class T>
using GRef = std::unique_ptr<T, GFree<T>>;

std::optional<std::string> draw_app_icon(std::string const& text)
{
    GError* error = nullptr;
    GRef<GIcon> icon(g_icon_new_for_string(text.c_str(), &error));
    if (!icon) {
        g_clear_error(&error);
        return std::nullopt;
    }
    // A theme object of our own: the default one belongs to the main thread,
    // and this runs on the blocking pool.
    GRef<GtkIconTheme> theme(gtk_icon_theme_new());
    GtkIconInfo* info
        = gtk_icon_theme_lookup_by_gicon(theme.get(), icon.get(), agents::apps::ICON_SIZE, GTK_ICON_LOOKUP_FORCE_SIZE);
    if (!info)
        return std::nullopt;
    GdkPixbuf* pixbuf = gtk_icon_info_load_icon(info, &error);
    g_object_unref(info);
    if (!pixbuf) {
        g_clear_error(&error);
        return std::nullopt;
    }
    gchar* png = nullptr;
    gsize size = 0;
    bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        g_clear_error(&error);
        return std::nullopt;
    }
    std::string url = "data:image/png;base64," + base64_encode(std::string_view(png, size));
    g_free(png);
    return url;
}

} // namespace

void install_app_icons()
{
    agents::apps::set_icon_drawer(draw_app_icon);
}

} // namespace tolk::shell::detail
