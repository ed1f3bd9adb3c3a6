// Capture time of one recorded frame: a WebKit snapshot of a 1440x900 page
// at scale 1 whose picture changes every frame, JPEG at quality 90, base64,
// and the hand-over to the movie writer; then the .mp4 conversion. Run it
// under xvfb-run: `xvfb-run -a build/bench/shell/recording_capture [FRAMES]`.
#include "base/base64.h"
#include "browser/movie/recorder.h"
#include "rt/runtime.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numeric>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int WIDTH = 1440;
constexpr int HEIGHT = 900;
// What the recording loop asks of each frame.
constexpr char const* JPEG_QUALITY = "90";

// The box stays wholly in view while it moves: left is at most 1099, plus 300 wide makes 1399 of
// 1440, and top is at most 599, plus 200 high makes 799 of 900.
constexpr char const* PAGE = R"HTML(<!doctype html><html><body style="margin:0;font:24px sans-serif">
<div id="box" style="position:absolute;width:300px;height:200px;background:linear-gradient(45deg,#e33,#33e)"></div>
<p style="padding:40px">A page that changes every frame, with text and a gradient to compress.</p>
<script>let t=0;(function f(){t++;box.style.left=(t*7%1100)+'px';box.style.top=(t*3%600)+'px';requestAnimationFrame(f)})()</script>
</body></html>)HTML";

// State passed as the data pointer through every callback. It lives on main's stack, which holds
// because the callbacks run inside gtk_main.
struct Bench {
    WebKitWebView* view = nullptr;
    std::unique_ptr<tolk::browser::movie::Recorder> recorder;
    int frames = 0;
    int taken = 0;
    Clock::time_point started;
    std::vector<double> capture_ms, encode_ms, hand_ms;
};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Takes the samples by value because sorting would reorder the caller's. Needs at least one
// sample.
void report(char const* name, std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    double mean = std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
    // Indexes into the sorted samples, rounded down: with 150 of them the median is v[75] and the
    // p95 is v[142].
    std::printf("%-26s mean %6.2f ms  median %6.2f ms  p95 %6.2f ms\n", name, mean, v[v.size() / 2], v[v.size() * 95 / 100]);
}

// Declared ahead because next and on_snapshot call each other.
void next(Bench* b);

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* b = static_cast<Bench*>(data);
    GError* error = nullptr;
    // The caller owns the returned surface. On failure it is null and error is set.
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!surface) {
        std::fprintf(stderr, "snapshot failed: %s\n", error->message);
        std::exit(1);
    }
    double snapshot = ms_since(b->started);
    auto encode_start = Clock::now();
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, cairo_image_surface_get_width(surface),
        cairo_image_surface_get_height(surface));
    gchar* jpeg = nullptr;
    gsize length = 0;
    gdk_pixbuf_save_to_buffer(pixbuf, &jpeg, &length, "jpeg", nullptr, "quality", JPEG_QUALITY, nullptr);
    // The length is passed explicitly since JPEG data can contain zero bytes. The encoded text is
    // a separate string, so the JPEG buffer can be freed right after.
    std::string text = tolk::base64_encode(std::string_view(jpeg, length));
    g_free(jpeg);
    g_object_unref(pixbuf);
    cairo_surface_destroy(surface);
    // Covers the pixbuf conversion and the releases as well as JPEG and base64.
    double encode = ms_since(encode_start);
    auto hand_start = Clock::now();
    b->recorder->frame(std::move(text), Clock::now());
    double hand = ms_since(hand_start);
    // Runs from the snapshot request to here, so it includes the encode and hand-over times that
    // are also listed on their own.
    b->capture_ms.push_back(ms_since(b->started));
    b->encode_ms.push_back(encode);
    b->hand_ms.push_back(hand);
    (void)snapshot;
    // The next snapshot is requested only once this frame is finished, so one is in flight at a
    // time and started belongs to it alone.
    next(b);
}

void next(Bench* b)
{
    // taken counts requests, not results, but next runs again only after a frame is handed over.
    // At 150 frames the 150th callback brings it here with nothing pending.
    if (b->taken == b->frames) {
        report("capture per frame", b->capture_ms);
        report("  of it JPEG + base64", b->encode_ms);
        report("  of it writer hand-over", b->hand_ms);
        auto convert_start = Clock::now();
        auto done = b->recorder->finish("bench");
        if (!done) {
            std::fprintf(stderr, "%s\n", done.error().text().c_str());
            std::exit(1);
        }
        std::printf("finish (index + ffmpeg)   %.0f ms for %d frames -> %s\n", ms_since(convert_start), b->frames,
            done->movie.c_str());
        // Lets gtk_main return, which ends the program through main.
        gtk_main_quit();
        return;
    }
    b->taken += 1;
    b->started = Clock::now();
    webkit_web_view_get_snapshot(b->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        on_snapshot, b);
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    // The signal fires for several stages of a load, and only the last one may start the chain.
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    // Let the page's animation start before the first shot.
    g_timeout_add(300, [](gpointer d) -> gboolean {
        next(static_cast<Bench*>(d));
        // One shot only: a repeating timer would start another chain of snapshots on the same
        // Bench every 300 ms.
        return G_SOURCE_REMOVE;
    }, data);
}

} // namespace

int main(int argc, char** argv)
{
    tolk::rt::init_process();
    gtk_init(&argc, &argv);
    Bench b;
    b.frames = argc > 1 ? std::atoi(argv[1]) : 150;
    auto dir = std::filesystem::temp_directory_path() / "tolk-recording-bench";
    // Clears what an earlier run left, so the recorder starts without old frames.
    std::filesystem::remove_all(dir);
    auto rec = tolk::browser::movie::Recorder::start(dir, "frames");
    if (!rec) {
        std::fprintf(stderr, "%s\n", rec.error().text().c_str());
        return 1;
    }
    b.recorder = std::move(*rec);
    // Renders the widgets off screen, though GTK still needs a display to connect to.
    GtkWidget* window = gtk_offscreen_window_new();
    b.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_widget_set_size_request(GTK_WIDGET(b.view), WIDTH, HEIGHT);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(b.view));
    gtk_widget_show_all(window);
    // Connected before the load begins, so the finished event cannot be missed.
    g_signal_connect(b.view, "load-changed", G_CALLBACK(on_load), &b);
    webkit_web_view_load_html(b.view, PAGE, "http://127.0.0.1/");
    gtk_main();
    return 0;
}
