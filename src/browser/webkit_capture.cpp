// The browser host's captures: layout metrics and screenshots, a
// recording's frames among them.
#include "browser/webkit_host_impl.h"

#include "base/base64.h"
#include "browser/webkit_scripts.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace tolk::browser::webkit {

// Returns before the answer exists: the script's result arrives in the callback, which sends
// either one answer or one failure for `message_id`.
void WebKitHost::layout_metrics(Tab& t, std::int32_t message_id)
{
    Call* c = call(t, message_id, {}, [](Call& c, JSCValue* value, GError* error) {
        // With exceptions switched off, text that is not JSON gives a value that is no object, so
        // it takes the same path as a script error.
        json m = json::parse(js_string(value), nullptr, false);
        if (error || !m.is_object())
            return c.host->fail(c.tab, c.message_id, error ? error->message : REFUSED);
        // The script's sizes are multiplied by the zoom level for the first three entries and by 1
        // for the css ones. At zoom 2 a clientWidth of 1280 is reported as 2560 in layoutViewport
        // and 1280 in cssLayoutViewport.
        double dpr = webkit_web_view_get_zoom_level(c.view);
        auto layout = [&](double k) {
            return json { { "pageX", m["pageX"] }, { "pageY", m["pageY"] },
                { "clientWidth", std::lround(m["clientWidth"].get<double>() * k) },
                { "clientHeight", std::lround(m["clientHeight"].get<double>() * k) } };
        };
        auto visual = [&](double k) {
            return json { { "offsetX", m["offsetX"] }, { "offsetY", m["offsetY"] }, { "pageX", m["pageX"] },
                { "pageY", m["pageY"] }, { "clientWidth", m["visualWidth"].get<double>() * k },
                { "clientHeight", m["visualHeight"].get<double>() * k }, { "scale", m["scale"] }, { "zoom", 1 } };
        };
        auto content = [&](double k) {
            return json { { "x", 0 }, { "y", 0 }, { "width", m["contentWidth"].get<double>() * k },
                { "height", m["contentHeight"].get<double>() * k } };
        };
        json answer = { { "layoutViewport", layout(dpr) }, { "visualViewport", visual(dpr) },
            { "contentSize", content(dpr) }, { "cssLayoutViewport", layout(1) },
            { "cssVisualViewport", visual(1) }, { "cssContentSize", content(1) } };
        c.host->answer(c.tab, c.message_id, true, answer.dump());
    });
    run_js(c, scripts::METRICS, nullptr);
}

void WebKitHost::screenshot(Tab& t, std::int32_t message_id, json const& params)
{
    std::optional<Clip> clip;
    if (params.contains("clip") && params["clip"].is_object()) {
        json const& c = params["clip"];
        // A missing key or one that is not a number takes the fallback, so a partial clip is
        // accepted.
        auto num = [&](char const* key, double fallback) {
            return c.contains(key) && c[key].is_number() ? c[key].get<double>() : fallback;
        };
        clip = Clip { num("x", 0), num("y", 0), num("width", 0), num("height", 0), num("scale", 1) };
    }
    bool beyond = params.value("captureBeyondViewport", false);
    // Only this case needs the scroll position and so a script run first. A full-document snapshot
    // starts at the page's origin, where the clip's coordinates already fit.
    if (clip && !beyond) {
        // A clip is in page coordinates; the visible snapshot starts at
        // the scroll position.
        Call* c = call(t, message_id, params, [clip](Call& c, JSCValue* value, GError* error) {
            json m = json::parse(js_string(value), nullptr, false);
            if (error || !m.is_object())
                return c.host->fail(c.tab, c.message_id, error ? error->message : REFUSED);
            // Scrolled down by 500, a clip at y 620 starts 120 below the top of the snapshot.
            Clip shifted = *clip;
            shifted.x -= m["pageX"].get<double>();
            shifted.y -= m["pageY"].get<double>();
            // The parameters come from the call, because the reference given to screenshot() may
            // no longer be valid when the script answers.
            c.host->snapshot(c.tab, c.message_id, c.params, shifted, false);
        });
        return run_js(c, scripts::METRICS, nullptr);
    }
    snapshot(t.id, message_id, params, clip, beyond);
}

void WebKitHost::snapshot(std::int32_t tab, std::int32_t message_id, json const& params, std::optional<Clip> clip, bool full)
{
    // Looked up by id because the tab may have closed while the metrics script ran.
    Tab* t = find(tab);
    if (!t)
        return fail(tab, message_id, CLOSED);
    // Carries what the callback needs through WebKit's plain pointer. The zoom is read here, on
    // the way in, so that the encoding thread need not touch the view.
    struct Shot {
        WebKitHost* host;
        std::int32_t tab;
        std::int32_t message_id;
        json params;
        std::optional<Clip> clip;
        double zoom;
    };
    auto* shot = new Shot { this, tab, message_id, params, clip, webkit_web_view_get_zoom_level(t->view) };
    webkit_web_view_get_snapshot(t->view, full ? WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT : WEBKIT_SNAPSHOT_REGION_VISIBLE,
        WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes ownership back at once, so each way out of the callback frees the Shot.
            std::unique_ptr<Shot> s(static_cast<Shot*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!surface) {
                // If the tab went away in the meantime, the caller hears that it is closed and not
                // WebKit's own error.
                s->host->fail(s->tab, s->message_id, s->host->find(s->tab) ? (error ? error->message : REFUSED) : CLOSED);
                g_clear_error(&error);
                return;
            }
            // Encoded beside the main thread: a recording's frames (2880x1800
            // and JPEG at 30 a second) kept it busy, and every other step of
            // the browser and the window waited behind them.
            std::thread([s = std::move(s), surface] {
                // The surface belongs to this thread now and is released once encoded. Base64 is
                // done here as well, as it too takes time on large images.
                auto encoded = encode(surface, s->params, s->clip, s->zoom);
                cairo_surface_destroy(surface);
                std::string data = encoded ? json { { "data", base64_encode(*encoded) } }.dump() : std::string();
                // The reply goes back through the main thread with everything moved or copied in,
                // since this thread ends first or soon after. Screenshots each have a thread and
                // may finish out of order; `message_id` tells them apart.
                invoke_main([host = s->host, tab = s->tab, message_id = s->message_id, encoded = std::move(encoded),
                                data = std::move(data)] {
                    if (!encoded)
                        return host->fail(tab, message_id, encoded.error().text());
                    host->answer(tab, message_id, true, data);
                });
            }).detach();
        },
        shot);
}

// Runs on the thread started by snapshot(), so it works only on its arguments and leaves the view
// and the tab alone.
Result<std::string> WebKitHost::encode(cairo_surface_t* surface, json const& params, std::optional<Clip> clip, double zoom)
{
    int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
    cairo_surface_t* image = surface;
    bool owned = false;
    if (clip) {
        // The clip in the snapshot's pixels; the output is scaled by the
        // clip's scale.
        double scale = clip->scale > 0 ? clip->scale : 1.0;
        // A clip 300 wide at scale 0.5 and zoom 2 gives 300 pixels. A width or height of zero is
        // raised to one pixel, so there is an image to encode.
        int out_w = std::max(1, static_cast<int>(std::lround(clip->width * scale * zoom)));
        int out_h = std::max(1, static_cast<int>(std::lround(clip->height * scale * zoom)));
        image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, out_w, out_h);
        owned = true;
        cairo_t* cr = cairo_create(image);
        // A new ARGB surface is transparent; painting it white first gives the parts of a clip
        // outside the snapshot a defined colour.
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        cairo_scale(cr, scale, scale);
        // The offset is in snapshot pixels and is scaled along with the picture: x 100 at zoom 2
        // shifts by 200, which at scale 0.5 is 100 pixels of output.
        cairo_set_source_surface(cr, surface, -clip->x * zoom, -clip->y * zoom);
        cairo_paint(cr);
        cairo_destroy(cr);
        width = out_w;
        height = out_h;
    }
    std::string format = params.value("format", "png");
    PngSink sink;
    // Starts as a failure that only a successful encoder replaces, so the failing paths still
    // reach the cleanup below.
    Result<std::string> out = Fail("no image came back");
    if (format == "jpeg") {
        GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(image, 0, 0, width, height);
        if (pixbuf) {
            // The quality stays within 0 to 100, so 150 becomes 100. It is then turned into text,
            // because gdk-pixbuf takes its options as pairs of strings.
            int quality = std::clamp(params.value("quality", 80), 0, 100);
            std::string q = std::to_string(quality);
            gchar* buffer = nullptr;
            gsize size = 0;
            if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "jpeg", nullptr, "quality", q.c_str(), nullptr))
                out = std::string(buffer, size);
            // The bytes were copied into `out`, so the buffer can go; g_free accepts the null left
            // by a failed save.
            g_free(buffer);
            g_object_unref(pixbuf);
        }
    } else if (cairo_surface_write_to_png_stream(image, png_write, &sink) == CAIRO_STATUS_SUCCESS) {
        out = std::move(sink.bytes);
    }
    // Only the clipped copy is released here; the surface passed in remains the caller's to
    // destroy.
    if (owned)
        cairo_surface_destroy(image);
    return out;
}

} // namespace tolk::browser::webkit
