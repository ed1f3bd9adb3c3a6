#pragma once
// The window's browser host, shared by the files that implement it:
//   webkit_host.cpp       construction, hand-overs to the main thread, the DevTools road
//   webkit_tabs.cpp       tabs, their table and sessions' profiles
//   webkit_pages.cpp      the views' signals: loads, titles, icons, popups
//   webkit_placement.cpp  placement in the window, zoom, emulated device metrics
//   webkit_input.cpp      shortcuts before the page, synthesised mouse and keys
//   webkit_capture.cpp    layout metrics and screenshots (a recording's frames)
//   webkit_scripts.cpp    page scripts, their messages, the console, the picker
// Private to them: the rest of the program sees browser/host.h and
// browser/webkit_host.h. Every GTK and WebKit call runs on the main thread;
// the tab table is locked because the automation reads it from the
// runtime's threads.
#include "browser/webkit_host.h"

#include "json/nlohmann.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolk::browser::webkit {

using nlohmann::json;

// A tab that was never placed renders at this size.
constexpr int DEFAULT_WIDTH = 800;
constexpr int DEFAULT_HEIGHT = 600;
constexpr std::string_view REFUSED = "the page refused the command";
constexpr std::string_view CLOSED = "the tab closed before answering";

struct Metrics {
    int width = 0;
    int height = 0;
    double scale = 1.0;
};

struct Tab {
    std::int32_t id = 0;
    std::string session;
    WebKitWebView* view = nullptr;
    GtkWidget* offscreen = nullptr; // the window a hidden tab renders in
    // The tab whose user content carries this tab's page messages: its own
    // id, or for a popup its opener's group. Messages name their tab; one
    // of another group is not taken.
    std::int32_t group = 0;
    // A popup holds its opener's user content, through which its page
    // posts, for as long as it lives.
    WebKitUserContentManager* shared_content = nullptr;
    std::string favicon; // a data: URL, "" when the page has none
    std::string url;
    std::string title;
    bool loading = true;
    // A load asked for that the view has not reported as begun yet.
    bool load_asked = false;
    // The finished document's title, read from the page: WebKit reports a
    // title only at its next rendering update, often after the load ended,
    // so an answer right after a load would lack it. The tab counts as
    // loading until the read is answered; `loads` tells a late answer.
    std::string document_title;
    bool reading_title = false;
    // From a load's start to its finish: WebKit reports is-loading false
    // just before it signals the finish, where the title read begins.
    bool load_open = false;
    std::uint64_t loads = 0;
    bool can_go_back = false;
    bool can_go_forward = false;
    std::optional<std::string> error;
    // The address of the load that failed, until the engine's error page
    // for it starts loading: that load keeps the error.
    std::string failed_uri;
    // The load under way was redirected: its failure is the redirect's
    // target's, and the page shown stays, as when an open fails at once.
    bool redirected = false;
    std::string started_uri;
    std::deque<std::pair<bool, std::string>> console;
    bool picking = false;
    double zoom_level = 0.0;
    std::optional<Metrics> metrics;
    guint32 last_press = 0;
    guint32 clock = 0;
    guint buttons = 0;
};

// Always queued, whatever thread calls.
void invoke_main(std::function<void()> op);

std::string js_string(JSCValue* value);

struct PngSink {
    std::string bytes;
};

cairo_status_t png_write(void* closure, unsigned char const* data, unsigned int length);

// The failure of a load from `url` the engine refuses for its port (the
// browsers' list of ports of other protocols, such as 1 and 6000), in the
// words of a refused connection; none for any other address.
std::optional<std::string> refused_port(char const* url);

class WebKitHost;
// The one host, set when it is installed.
extern WebKitHost* HOST;

class WebKitHost final : public Host {
public:
    WebKitHost(GtkFixed* layer, GtkWidget* front, bool software) : m_layer(layer), m_front(front), m_software(software) { }

    // ---- reads, any thread ----

    std::vector<TabInfo> tabs_of(std::string const& session_id) override;
    std::optional<std::int32_t> active_id(std::string const& session_id) override;
    std::optional<TabState> tab_state(std::int32_t tab) override;
    std::vector<std::pair<bool, std::string>> console_of(std::int32_t tab) override;

    // ---- hand-overs, any thread ----

    Ok on_main(std::function<void()> op) override;
    void reveal(std::int32_t tab) override;
    rt::Task<Ok> browser_open(std::string session_id, std::string url, bool new_tab) override;
    Ok browser_nav(std::string const& session_id, std::string const& action) override;
    Ok browser_close(std::string const& session_id, std::int32_t tab) override;
    Ok browser_activate(std::string const& session_id, std::int32_t tab) override;
    void set_devtools_observer(DevToolsObserver observer) override;
    void send_devtools(std::int32_t tab, std::int32_t message_id, std::string message) override;
    void close_session(std::string const& session_id) override;

    // ---- the front end's commands, main thread ----

    void load(Tab* t, std::string const& url);
    Ok open_here(std::string const& session_id, std::string const& url, bool new_tab) override;
    Ok browser_layout(std::string const& session_id, Layout layout) override;
    std::vector<TabInfo> browser_move(std::string const& session_id, std::int32_t tab, std::uint32_t to) override;
    Ok browser_pick(std::string const& session_id, bool start) override;
    Ok browser_devtools(std::string const& session_id) override;
    WebKitWebView* view(std::int32_t tab);

private:
    void run(std::function<void()> op);
    Tab* find_locked(std::int32_t id);
    Tab* find(std::int32_t id);
    Tab* active_tab(std::string const& session_id);
    void set_active(std::string const& session_id, std::optional<std::int32_t> id);
    void emit_tabs(std::string const& session_id, std::vector<TabInfo> const& rows);
    void publish(std::string const& session_id);

    // ---- tabs ----

    Result<WebKitWebContext*> context_of(std::string const& session_id);
    Result<std::int32_t> create_tab(std::string const& session_id, WebKitWebView* related);
    void close_tab(std::int32_t id);

    // ---- placement ----

    void size_offscreen(Tab& t, int width, int height);
    std::pair<int, int> emulated_size(Tab const& t, int width, int height);
    void move_widget(GtkWidget* widget, GtkWidget* into);
    void apply_layout() override;

    // ---- page signals ----

    static void on_details(WebKitWebView* view, GParamSpec* spec, gpointer key);
    void update(std::int32_t id, WebKitWebView* view);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer key);
    void read_title(std::int32_t id, WebKitWebView* view);
    static void on_favicon(WebKitWebView* view, GParamSpec*, gpointer key);
    static std::string favicon_url(cairo_surface_t* icon);
    static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer key);
    static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction*, gpointer key);
    static void on_close(WebKitWebView*, gpointer key);
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer key);
    std::int32_t sender(std::int32_t key, json const& message);
    void script_message(std::int32_t key, JSCValue* value);
    static std::optional<nlohmann::ordered_json> picked(json const& in);
    void emit_pick(std::string const& session, std::string const& element_json);

    // ---- keys before the page ----

    static gboolean on_key_press(WebKitWebView* view, GdkEventKey* event, gpointer key);
    gboolean shortcut(std::int32_t id, WebKitWebView* view, GdkEventKey* event);
    void zoom(std::int32_t id, std::string_view action);
    void apply_zoom(Tab& t);
    static void open_inspector(WebKitWebView* view);
    static void run_script(WebKitWebView* view, std::string const& source);

    // ---- the DevTools road ----

    void answer(std::int32_t tab, std::int32_t message_id, bool success, std::string result);
    void fail(std::int32_t tab, std::int32_t message_id, std::string_view message);

    // An asynchronous step's context: the view stays referenced until the
    // answer, so a tab closed meanwhile answers that it closed.
    struct Call {
        WebKitHost* host;
        std::int32_t tab;
        std::int32_t message_id;
        WebKitWebView* view;
        json params;
        std::function<void(Call&, JSCValue*, GError*)> then;
        int polls = 0;
        ~Call() { g_object_unref(view); }
    };

    void dispatch(std::int32_t tab, std::int32_t message_id, std::string const& message);
    Call* call(Tab& t, std::int32_t message_id, json params, std::function<void(Call&, JSCValue*, GError*)> then);
    static void js_done(GObject* source, GAsyncResult* result, gpointer data);
    void run_js(Call* c, char const* body, GVariant* args, char const* world = nullptr);
    static GVariant* string_argument(char const* name, std::string const& value);

    enum class Try : std::uint8_t { Check, Expression, Program, OwnWorld };

    void evaluate(Tab& t, std::int32_t message_id, json const& params, Try step = Try::Check);
    guint32 event_time(Tab& t);
    static GdkModifierType modifiers(int mask);
    void mouse(Tab& t, std::int32_t message_id, json const& params);
    static guint keyval_of(std::string const& key, int key_code);
    void key(Tab& t, std::int32_t message_id, json const& params);
    void send_confirmed(Tab& t, std::int32_t message_id, GdkEvent* event, char const* seen);
    static void poll_seen(Call* c);
    void layout_metrics(Tab& t, std::int32_t message_id);

    struct Clip {
        double x = 0, y = 0, width = 0, height = 0, scale = 1;
    };

    void screenshot(Tab& t, std::int32_t message_id, json const& params);
    void snapshot(std::int32_t tab, std::int32_t message_id, json const& params, std::optional<Clip> clip, bool full);
    static Result<std::string> encode(cairo_surface_t* surface, json const& params, std::optional<Clip> clip, double zoom);
    void device_metrics(Tab& t, std::int32_t message_id, json const& params);
    void clear_device_metrics(Tab& t, std::int32_t message_id);
    void resize(Tab& t);
    void wait_for_width(Tab& t, std::int32_t message_id);
    static void poll_width(Call* c);

    GtkFixed* m_layer;
    GtkWidget* m_front;
    bool m_software;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Tab>> m_tabs;
    std::map<std::string, std::int32_t> m_active;
    std::optional<std::pair<std::string, Layout>> m_layout;
    std::shared_ptr<DevToolsObserver> m_observer;
    // Main thread only.
    std::map<std::string, WebKitWebContext*> m_contexts;
    std::int32_t m_next_id = 1;
    bool m_synthesising = false;
};

} // namespace tolk::browser::webkit
