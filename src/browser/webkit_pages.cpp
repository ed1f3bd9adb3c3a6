// The browser host's page signals: loads, titles, icons, popups and closes.
#include "browser/webkit_host_impl.h"

#include "base/base64.h"
#include "browser/webkit_scripts.h"

#include <algorithm>
#include <cmath>

namespace tolk::browser::webkit {

namespace {

// Tab icons travel in every tab list event: drawn at most this many pixels wide.
constexpr int FAVICON_PIXELS = 32;

} // namespace

void WebKitHost::on_details(WebKitWebView* view, GParamSpec* spec, gpointer key)
{
    // A navigation within the document (a new #fragment) loads and
    // stops with no load events: the load asked for is over.
    if (std::string_view(spec->name) == "is-loading" && !webkit_web_view_is_loading(view)) {
        std::lock_guard lock(HOST->m_mutex);
        if (Tab* t = HOST->find_locked(GPOINTER_TO_INT(key)); t && !t->load_open)
            t->load_asked = false;
    }
    HOST->update(GPOINTER_TO_INT(key), view);
}

void WebKitHost::update(std::int32_t id, WebKitWebView* view)
{
    std::string session;
    {
        std::lock_guard lock(m_mutex);
        Tab* t = find_locked(id);
        if (!t)
            return;
        char const* uri = webkit_web_view_get_uri(view);
        char const* title = webkit_web_view_get_title(view);
        t->url = uri ? uri : "";
        std::string reported = title ? title : "";
        if (!reported.empty())
            t->document_title.clear();
        t->title = reported.empty() ? t->document_title : reported;
        t->loading = webkit_web_view_is_loading(view) || t->load_asked || t->load_open || t->reading_title;
        t->can_go_back = webkit_web_view_can_go_back(view);
        t->can_go_forward = webkit_web_view_can_go_forward(view);
        session = t->session;
    }
    publish(session);
}

void WebKitHost::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer key)
{
    std::int32_t id = GPOINTER_TO_INT(key);
    if (event == WEBKIT_LOAD_STARTED) {
        bool disarmed = false;
        std::string session;
        {
            std::lock_guard lock(HOST->m_mutex);
            if (Tab* t = HOST->find_locked(id)) {
                t->load_asked = false;
                char const* uri = webkit_web_view_get_uri(view);
                if (t->failed_uri.empty() || !uri || t->failed_uri != uri)
                    t->error.reset();
                t->failed_uri.clear();
                t->redirected = false;
                t->started_uri = uri ? uri : "";
                t->document_title.clear();
                t->reading_title = false;
                t->load_open = true;
                ++t->loads;
                disarmed = std::exchange(t->picking, false);
                session = t->session;
            }
        }
        if (disarmed)
            HOST->emit_pick(session, "null");
    }
    if (event == WEBKIT_LOAD_REDIRECTED) {
        std::lock_guard lock(HOST->m_mutex);
        if (Tab* t = HOST->find_locked(id))
            t->redirected = true;
    }
    // The new document learns its tab, so its console lines reach it
    // (a popup's go through its opener's handler). Again when loaded,
    // in case the first came before the document's own script.
    if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED)
        run_script(view, std::string(scripts::TELL_TAB) + std::to_string(id) + ")");
    if (event == WEBKIT_LOAD_FINISHED)
        HOST->read_title(id, view);
    HOST->update(id, view);
}

void WebKitHost::read_title(std::int32_t id, WebKitWebView* view)
{
    struct Read {
        std::int32_t id;
        std::uint64_t load;
    };
    Read* read = nullptr;
    {
        std::lock_guard lock(m_mutex);
        Tab* t = find_locked(id);
        if (!t)
            return;
        t->load_open = false;
        t->reading_title = true;
        read = new Read { id, t->loads };
    }
    // In the host's world: the page's globals cannot answer for it.
    // WebKit holds the view until the answer.
    webkit_web_view_call_async_javascript_function(view, "return document.title;", -1, nullptr, scripts::WORLD,
        nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Read> r(static_cast<Read*>(data));
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            std::string title = js_string(value);
            if (value)
                g_object_unref(value);
            {
                std::lock_guard lock(HOST->m_mutex);
                Tab* t = HOST->find_locked(r->id);
                if (!t || t->loads != r->load)
                    return;
                t->reading_title = false;
                t->document_title = std::move(title);
            }
            HOST->update(r->id, WEBKIT_WEB_VIEW(source));
        },
        read);
}

void WebKitHost::on_favicon(WebKitWebView* view, GParamSpec*, gpointer key)
{
    std::string icon = favicon_url(webkit_web_view_get_favicon(view));
    std::string session;
    {
        std::lock_guard lock(HOST->m_mutex);
        Tab* t = HOST->find_locked(GPOINTER_TO_INT(key));
        if (!t || t->favicon == icon)
            return;
        t->favicon = std::move(icon);
        session = t->session;
    }
    HOST->publish(session);
}

// The icon as a PNG data URL, at most FAVICON_PIXELS wide: the front
// end's page may show data: images only, and must not fetch the icon
// outside the session's profile. "" without an icon.
std::string WebKitHost::favicon_url(cairo_surface_t* icon)
{
    if (!icon || cairo_surface_get_type(icon) != CAIRO_SURFACE_TYPE_IMAGE)
        return "";
    int w = cairo_image_surface_get_width(icon), h = cairo_image_surface_get_height(icon);
    if (w < 1 || h < 1)
        return "";
    double scale = std::min(1.0, double(FAVICON_PIXELS) / std::max(w, h));
    int out_w = std::max(1, int(std::lround(w * scale))), out_h = std::max(1, int(std::lround(h * scale)));
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, out_w, out_h);
    cairo_t* cr = cairo_create(image);
    cairo_scale(cr, scale, scale);
    cairo_set_source_surface(cr, icon, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_destroy(cr);
    PngSink sink;
    bool written = cairo_surface_write_to_png_stream(image, png_write, &sink) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(image);
    return written ? "data:image/png;base64," + base64_encode(sink.bytes) : "";
}

gboolean WebKitHost::on_load_failed(WebKitWebView* view, WebKitLoadEvent load_event, gchar* failing_uri, GError* error, gpointer key)
{
    bool cancelled = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
    bool keep_page = false;
    {
        std::lock_guard lock(HOST->m_mutex);
        if (Tab* t = HOST->find_locked(GPOINTER_TO_INT(key))) {
            t->load_asked = false;
            // A load the user or a new navigation cancelled is no error.
            if (!cancelled) {
                t->error = error && error->message ? error->message : "";
                t->failed_uri = failing_uri ? failing_uri : "";
                // Measured on the engine: a redirect into a refused or
                // closed port left about:blank in place of the page, named
                // after the refused address (into a refused port it fails
                // with no redirect reported, at another address). Handled here, no error page
                // loads and the page shown stays, its typed values too.
                keep_page = t->redirected || (failing_uri && t->started_uri != failing_uri);
                if (keep_page) {
                    if (auto refused = refused_port(failing_uri))
                        t->error = std::move(*refused);
                    t->failed_uri.clear();
                    t->load_open = false;
                }
            }
        }
    }
    HOST->update(GPOINTER_TO_INT(key), view);
    return keep_page ? TRUE : FALSE;
}

GtkWidget* WebKitHost::on_create(WebKitWebView* view, WebKitNavigationAction*, gpointer key)
{
    std::string session;
    {
        std::lock_guard lock(HOST->m_mutex);
        Tab* t = HOST->find_locked(GPOINTER_TO_INT(key));
        if (!t)
            return nullptr;
        session = t->session;
    }
    auto created = HOST->create_tab(session, view);
    if (!created)
        return nullptr;
    return GTK_WIDGET(HOST->view(*created));
}

void WebKitHost::on_close(WebKitWebView*, gpointer key)
{
    std::int32_t id = GPOINTER_TO_INT(key);
    // Not from inside WebKit's own signal: closing destroys the view.
    g_idle_add(
        [](gpointer data) -> gboolean {
            HOST->close_tab(GPOINTER_TO_INT(data));
            return G_SOURCE_REMOVE;
        },
        GINT_TO_POINTER(id));
}

} // namespace tolk::browser::webkit
