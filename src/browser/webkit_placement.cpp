// The browser host's placement of views: over the panel or offscreen, zoom
// and emulated device metrics.
#include "browser/webkit_host_impl.h"

#include <algorithm>
#include <cmath>

namespace tolk::browser::webkit {

namespace {

// Zoom levels as the shortcuts step them; a level is a power of ZOOM_BASE.
constexpr double ZOOM_MIN = -5.0;
constexpr double ZOOM_MAX = 7.0;
constexpr double ZOOM_BASE = 1.2;

// A device-metrics change reaches the page's layout asynchronously; the
// answer waits for innerWidth to read the new width, at most this often and
// this long.
constexpr int RESIZE_POLL_MS = 16;
constexpr int RESIZE_POLL_LIMIT = 120;

} // namespace

void WebKitHost::reveal(std::int32_t tab)
{
    // Hidden tabs already render in their offscreen windows; only a view
    // that never had a size gets one, so a capture has pixels.
    run([this, tab] {
        Tab* t = find(tab);
        if (!t || gtk_widget_get_parent(GTK_WIDGET(t->view)) != t->offscreen)
            return;
        int w = 0, h = 0;
        gtk_widget_get_size_request(GTK_WIDGET(t->view), &w, &h);
        if (w < 1 || h < 1)
            size_offscreen(*t, DEFAULT_WIDTH, DEFAULT_HEIGHT);
    });
}

Ok WebKitHost::browser_layout(std::string const& session_id, Layout layout)
{
    {
        std::lock_guard lock(m_mutex);
        m_layout = { session_id, layout };
    }
    run([this] { apply_layout(); });
    return Ok();
}

void WebKitHost::size_offscreen(Tab& t, int width, int height)
{
    gtk_widget_set_size_request(GTK_WIDGET(t.view), width, height);
    gtk_window_resize(GTK_WINDOW(t.offscreen), width, height);
}

// The view's size in widget pixels: the emulated metrics when set.
std::pair<int, int> WebKitHost::emulated_size(Tab const& t, int width, int height)
{
    if (!t.metrics)
        return { width, height };
    int w = t.metrics->width > 0 ? static_cast<int>(std::lround(t.metrics->width * t.metrics->scale)) : width;
    int h = t.metrics->height > 0 ? static_cast<int>(std::lround(t.metrics->height * t.metrics->scale)) : height;
    return { w, h };
}

void WebKitHost::move_widget(GtkWidget* widget, GtkWidget* into)
{
    GtkWidget* parent = gtk_widget_get_parent(widget);
    if (parent == into)
        return;
    g_object_ref(widget);
    if (parent)
        gtk_container_remove(GTK_CONTAINER(parent), widget);
    if (GTK_IS_FIXED(into))
        gtk_fixed_put(GTK_FIXED(into), widget, 0, 0);
    else
        gtk_container_add(GTK_CONTAINER(into), widget);
    gtk_widget_show(widget);
    g_object_unref(widget);
}

// The active tab of the reported session goes over the rectangle while
// the panel is visible; every other tab renders in its offscreen window.
void WebKitHost::apply_layout()
{
    std::optional<std::pair<std::string, Layout>> stored;
    std::vector<Tab*> tabs;
    {
        std::lock_guard lock(m_mutex);
        stored = m_layout;
        for (auto& t : m_tabs)
            tabs.push_back(t.get());
    }
    std::optional<std::int32_t> target;
    if (stored && stored->second.visible)
        target = active_id(stored->first);
    for (Tab* t : tabs) {
        GtkWidget* widget = GTK_WIDGET(t->view);
        if (target == t->id && m_layer) {
            Layout const& l = stored->second;
            auto [w, h] = emulated_size(*t, static_cast<int>(std::lround(l.width)), static_cast<int>(std::lround(l.height)));
            move_widget(widget, GTK_WIDGET(m_layer));
            gtk_widget_set_size_request(widget, std::max(w, 1), std::max(h, 1));
            gtk_fixed_move(m_layer, widget, static_cast<int>(std::lround(l.x)), static_cast<int>(std::lround(l.y)));
            continue;
        }
        if (gtk_widget_get_parent(widget) == t->offscreen)
            continue;
        // The focus goes back to the front end before its holder leaves.
        if (gtk_widget_has_focus(widget) && m_front)
            gtk_widget_grab_focus(m_front);
        int w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
        move_widget(widget, t->offscreen);
        if (!t->metrics)
            size_offscreen(*t, w > 1 ? w : DEFAULT_WIDTH, h > 1 ? h : DEFAULT_HEIGHT);
    }
}

void WebKitHost::zoom(std::int32_t id, std::string_view action)
{
    Tab* t = find(id);
    if (!t)
        return;
    if (action == "in")
        t->zoom_level = std::min(t->zoom_level + 1.0, ZOOM_MAX);
    else if (action == "out")
        t->zoom_level = std::max(t->zoom_level - 1.0, ZOOM_MIN);
    else
        t->zoom_level = 0.0;
    apply_zoom(*t);
}

void WebKitHost::apply_zoom(Tab& t)
{
    // Emulated device scale takes the zoom while it lasts: WebKitGTK has
    // no device-scale setting, and zoom gives its layout.
    double factor = t.metrics ? t.metrics->scale : std::pow(ZOOM_BASE, t.zoom_level);
    webkit_web_view_set_zoom_level(t.view, factor);
}

void WebKitHost::device_metrics(Tab& t, std::int32_t message_id, json const& params)
{
    double scale = params.value("deviceScaleFactor", 0.0);
    t.metrics = Metrics { .width = params.value("width", 0), .height = params.value("height", 0),
        .scale = scale > 0 ? scale : 1.0 };
    resize(t);
    wait_for_width(t, message_id);
}

void WebKitHost::clear_device_metrics(Tab& t, std::int32_t message_id)
{
    t.metrics.reset();
    resize(t);
    apply_layout();
    answer(t.id, message_id, true, "{}");
}

void WebKitHost::resize(Tab& t)
{
    apply_zoom(t);
    GtkWidget* widget = GTK_WIDGET(t.view);
    int w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
    auto [ew, eh] = emulated_size(t, w > 1 ? w : DEFAULT_WIDTH, h > 1 ? h : DEFAULT_HEIGHT);
    if (gtk_widget_get_parent(widget) == t.offscreen)
        size_offscreen(t, ew, eh);
    else
        apply_layout();
}

// Answers once the page's innerWidth reads the emulated width (the
// resize reaches the web process asynchronously), or after the limit.
void WebKitHost::wait_for_width(Tab& t, std::int32_t message_id)
{
    if (!t.metrics || t.metrics->width <= 0)
        return answer(t.id, message_id, true, "{}");
    Call* c = call(t, message_id, json { { "width", t.metrics->width } }, nullptr);
    poll_width(c);
}

void WebKitHost::poll_width(Call* c)
{
    c->then = [](Call& c, JSCValue* value, GError*) {
        bool done = value && jsc_value_is_number(value)
            && std::lround(jsc_value_to_double(value)) == c.params["width"].get<int>();
        if (done || ++c.polls >= RESIZE_POLL_LIMIT)
            return c.host->answer(c.tab, c.message_id, true, "{}");
        auto* again = new Call { c.host, c.tab, c.message_id, WEBKIT_WEB_VIEW(g_object_ref(c.view)), c.params, nullptr, c.polls };
        g_timeout_add(RESIZE_POLL_MS, [](gpointer data) -> gboolean {
            poll_width(static_cast<Call*>(data));
            return G_SOURCE_REMOVE;
        }, again);
    };
    c->host->run_js(c, "return innerWidth;", nullptr);
}

} // namespace tolk::browser::webkit
