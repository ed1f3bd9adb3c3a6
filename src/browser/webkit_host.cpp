// The WebKitGTK browser host. Every GTK and WebKit call runs on the main
// thread; the tab table is locked because the automation reads it from the
// runtime's threads.
#include "browser/webkit_host.h"

#include "base/base64.h"
#include "base/user_home.h"
#include "browser/commands.h"
#include "browser/webkit_scripts.h"
#include "command/emit.h"
#include "json/nlohmann.h"
#include "rt/channel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace tolk::browser {

namespace {

using nlohmann::json;

// What a page may keep in the console store; the oldest go first.
constexpr std::size_t CONSOLE_LINES = 200;
// The longest session id that becomes a directory name.
constexpr std::size_t SESSION_ID_MAX = 128;
// A tab that was never placed renders at this size.
constexpr int DEFAULT_WIDTH = 800;
constexpr int DEFAULT_HEIGHT = 600;
// Zoom levels as the shortcuts step them; a level is a power of ZOOM_BASE.
constexpr double ZOOM_MIN = -5.0;
constexpr double ZOOM_MAX = 7.0;
constexpr double ZOOM_BASE = 1.2;
// browser_open waits this long for the main thread.
constexpr auto OPEN_ANSWER_LIMIT = std::chrono::seconds(10);
// A device-metrics change reaches the page's layout asynchronously; the
// answer waits for innerWidth to read the new width, at most this often and
// this long.
constexpr int RESIZE_POLL_MS = 16;
constexpr int RESIZE_POLL_LIMIT = 120;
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
// Tab icons travel in every tab list event: drawn at most this many pixels wide.
constexpr int FAVICON_PIXELS = 32;
constexpr std::string_view REFUSED = "the page refused the command";
constexpr std::string_view GONE = "that tab is gone";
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
    std::deque<std::pair<bool, std::string>> console;
    bool picking = false;
    double zoom_level = 0.0;
    std::optional<Metrics> metrics;
    guint32 last_press = 0;
    guint32 clock = 0;
    guint buttons = 0;
};

guint32 now_ms() { return static_cast<guint32>(g_get_monotonic_time() / 1000); }

// Set when the host is installed, on the main thread. GLib's ownership of
// the default context is no test: between iterations no thread owns it, and
// g_main_context_invoke then runs the work on the calling thread.
std::thread::id MAIN_THREAD;

bool on_main_thread() { return std::this_thread::get_id() == MAIN_THREAD; }

// Always queued, whatever thread calls.
void invoke_main(std::function<void()> op)
{
    auto* heap = new std::function<void()>(std::move(op));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string js_string(JSCValue* value)
{
    if (!value || !jsc_value_is_string(value))
        return {};
    char* text = jsc_value_to_string(value);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

struct PngSink {
    std::string bytes;
};

cairo_status_t png_write(void* closure, unsigned char const* data, unsigned int length)
{
    static_cast<PngSink*>(closure)->bytes.append(reinterpret_cast<char const*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

class WebKitHost;
WebKitHost* HOST = nullptr;

class WebKitHost final : public Host {
public:
    WebKitHost(GtkFixed* layer, GtkWidget* front, bool software) : m_layer(layer), m_front(front), m_software(software) { }

    // ---- reads, any thread ----

    std::vector<TabInfo> tabs_of(std::string const& session_id) override
    {
        auto active = active_id(session_id);
        std::lock_guard lock(m_mutex);
        std::vector<TabInfo> rows;
        for (auto const& t : m_tabs) {
            if (t->session != session_id)
                continue;
            rows.push_back(TabInfo { .id = t->id, .url = t->url, .title = t->title, .active = active == t->id,
                .favicon = t->favicon, .loading = t->loading, .can_go_back = t->can_go_back,
                .can_go_forward = t->can_go_forward, .error = t->error });
        }
        return rows;
    }

    std::optional<std::int32_t> active_id(std::string const& session_id) override
    {
        std::lock_guard lock(m_mutex);
        auto it = m_active.find(session_id);
        if (it == m_active.end())
            return std::nullopt;
        return it->second;
    }

    std::optional<TabState> tab_state(std::int32_t tab) override
    {
        std::lock_guard lock(m_mutex);
        Tab* t = find_locked(tab);
        if (!t)
            return std::nullopt;
        return TabState { .url = t->url, .title = t->title, .loading = t->loading };
    }

    std::vector<std::pair<bool, std::string>> console_of(std::int32_t tab) override
    {
        std::lock_guard lock(m_mutex);
        Tab* t = find_locked(tab);
        if (!t)
            return {};
        std::vector<std::pair<bool, std::string>> lines(t->console.begin(), t->console.end());
        t->console.clear();
        return lines;
    }

    // ---- hand-overs, any thread ----

    Ok on_main(std::function<void()> op) override
    {
        run(std::move(op));
        return Ok();
    }

    void reveal(std::int32_t tab) override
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

    rt::Task<Ok> browser_open(std::string session_id, std::string url, bool new_tab) override
    {
        auto answer = std::make_shared<rt::Channel<Ok>>();
        invoke_main([this, answer, session_id, url, new_tab] { answer->try_send(open_here(session_id, url, new_tab)); });
        auto won = co_await rt::race(answer->receive(), rt::sleep(OPEN_ANSWER_LIMIT));
        if (won.index() == 0 && std::get<0>(won))
            co_return std::move(*std::get<0>(won));
        co_return Fail("Chromium did not answer");
    }

    Ok browser_nav(std::string const& session_id, std::string const& action) override
    {
        run([this, session_id, action] {
            Tab* t = active_tab(session_id);
            if (!t)
                return;
            if (action == "back")
                webkit_web_view_go_back(t->view);
            else if (action == "forward")
                webkit_web_view_go_forward(t->view);
            else if (action == "stop")
                webkit_web_view_stop_loading(t->view);
            else if (action == "hard_reload")
                webkit_web_view_reload_bypass_cache(t->view);
            else
                webkit_web_view_reload(t->view);
        });
        return Ok();
    }

    Ok browser_close(std::string const& session_id, std::int32_t tab) override
    {
        run([this, session_id, tab] {
            Tab* t = find(tab);
            if (t && t->session == session_id)
                close_tab(tab);
        });
        return Ok();
    }

    Ok browser_activate(std::string const& session_id, std::int32_t tab) override
    {
        run([this, session_id, tab] {
            Tab* t = find(tab);
            if (!t || t->session != session_id)
                return;
            set_active(session_id, tab);
            apply_layout();
            gtk_widget_grab_focus(GTK_WIDGET(t->view));
            publish(session_id);
        });
        return Ok();
    }

    void set_devtools_observer(DevToolsObserver observer) override
    {
        std::lock_guard lock(m_mutex);
        m_observer = std::make_shared<DevToolsObserver>(std::move(observer));
    }

    void send_devtools(std::int32_t tab, std::int32_t message_id, std::string message) override
    {
        run([this, tab, message_id, message = std::move(message)] { dispatch(tab, message_id, message); });
    }

    void close_session(std::string const& session_id) override
    {
        run([this, session_id] {
            std::vector<std::int32_t> ids;
            {
                std::lock_guard lock(m_mutex);
                for (auto const& t : m_tabs)
                    if (t->session == session_id)
                        ids.push_back(t->id);
            }
            for (auto id : ids)
                close_tab(id);
        });
    }

    // ---- the front end's commands, main thread ----

    // The view reports the load as begun only later, from the main loop; a
    // waiter that looks in between would take the old page as loaded.
    void load(Tab* t, std::string const& url)
    {
        webkit_web_view_load_uri(t->view, url.c_str());
        std::lock_guard lock(m_mutex);
        t->loading = true;
        t->load_asked = true;
    }

    Ok open_here(std::string const& session_id, std::string const& url, bool new_tab) override
    {
        if (!new_tab) {
            if (Tab* t = active_tab(session_id)) {
                load(t, url);
                return Ok();
            }
        }
        auto created = create_tab(session_id, nullptr);
        if (!created)
            return created.error();
        load(find(*created), url);
        return Ok();
    }

    Ok browser_layout(std::string const& session_id, Layout layout) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_layout = { session_id, layout };
        }
        run([this] { apply_layout(); });
        return Ok();
    }

    std::vector<TabInfo> browser_move(std::string const& session_id, std::int32_t tab, std::uint32_t to) override
    {
        {
            std::lock_guard lock(m_mutex);
            auto it = std::find_if(m_tabs.begin(), m_tabs.end(),
                [&](auto const& t) { return t->id == tab && t->session == session_id; });
            if (it != m_tabs.end()) {
                std::size_t from = static_cast<std::size_t>(it - m_tabs.begin());
                auto moved = std::move(*it);
                m_tabs.erase(it);
                std::vector<std::size_t> own;
                for (std::size_t i = 0; i < m_tabs.size(); ++i)
                    if (m_tabs[i]->session == session_id)
                        own.push_back(i);
                std::size_t at = own.empty() ? from : to < own.size() ? own[to] : own.back() + 1;
                m_tabs.insert(m_tabs.begin() + static_cast<std::ptrdiff_t>(at), std::move(moved));
            }
        }
        auto rows = tabs_of(session_id);
        emit_tabs(session_id, rows);
        return rows;
    }

    Ok browser_pick(std::string const& session_id, bool start) override
    {
        run([this, session_id, start] {
            Tab* t = active_tab(session_id);
            if (!t)
                return;
            t->picking = start;
            run_script(t->view, start ? std::string(scripts::PICKER) + "(" + std::to_string(t->id) + ")" : scripts::PICKER_STOP);
        });
        return Ok();
    }

    Ok browser_devtools(std::string const& session_id) override
    {
        run([this, session_id] {
            if (Tab* t = active_tab(session_id))
                open_inspector(t->view);
        });
        return Ok();
    }

    WebKitWebView* view(std::int32_t tab)
    {
        Tab* t = find(tab);
        return t ? t->view : nullptr;
    }

private:
    // Runs at once on the main thread, else queued there.
    void run(std::function<void()> op)
    {
        if (on_main_thread())
            op();
        else
            invoke_main(std::move(op));
    }

    Tab* find_locked(std::int32_t id)
    {
        for (auto& t : m_tabs)
            if (t->id == id)
                return t.get();
        return nullptr;
    }

    // Main thread: the table changes only there, so a pointer found here
    // stays valid until this thread closes the tab.
    Tab* find(std::int32_t id)
    {
        std::lock_guard lock(m_mutex);
        return find_locked(id);
    }

    Tab* active_tab(std::string const& session_id)
    {
        auto id = active_id(session_id);
        return id ? find(*id) : nullptr;
    }

    void set_active(std::string const& session_id, std::optional<std::int32_t> id)
    {
        std::lock_guard lock(m_mutex);
        if (id)
            m_active[session_id] = *id;
        else
            m_active.erase(session_id);
    }

    void emit_tabs(std::string const& session_id, std::vector<TabInfo> const& rows)
    {
        command::emit_json("browser_tabs", "{\"sessionId\":" + json(session_id).dump() + ",\"tabs\":" + tabs_json(rows) + "}");
    }

    void publish(std::string const& session_id) { emit_tabs(session_id, tabs_of(session_id)); }

    // ---- tabs ----

    Result<WebKitWebContext*> context_of(std::string const& session_id)
    {
        auto it = m_contexts.find(session_id);
        if (it != m_contexts.end())
            return it->second;
        auto dir = profile_dir(session_id);
        if (!dir)
            return Fail(valid_session_id(session_id) ? "no home directory for the browser profile"
                                                     : "invalid session id " + json(session_id).dump());
        std::string data = (*dir / "data").string(), cache = (*dir / "cache").string(), icons = (*dir / "favicons").string();
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        // Without a file of its own the cookie jar lives only in memory.
        webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
            (*dir / "cookies.sqlite").c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
        WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        // Tabs show their page's icon; without a database WebKit loads none.
        webkit_web_context_set_favicon_database_directory(context, icons.c_str());
        webkit_web_context_set_sandbox_enabled(context, TRUE);
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
        // Kept for the life of the process: a second data manager on the same
        // directories while the first one's network process still writes them
        // would race it.
        m_contexts.emplace(session_id, context);
        return context;
    }

    // Creates a tab (a popup when `related` is given, sharing its opener's
    // process and profile), makes it the session's active tab and places it.
    Result<std::int32_t> create_tab(std::string const& session_id, WebKitWebView* related)
    {
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        WebKitUserScript* script = webkit_user_script_new(scripts::CONSOLE, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        script = webkit_user_script_new_for_world(scripts::INPUT_SEEN, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, scripts::WORLD, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);

        WebKitWebView* view = nullptr;
        if (related) {
            view = WEBKIT_WEB_VIEW(
                g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", content, nullptr));
        } else {
            auto context = context_of(session_id);
            if (!context) {
                g_object_unref(content);
                return std::move(context).error();
            }
            view = WEBKIT_WEB_VIEW(
                g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", *context, "user-content-manager", content, nullptr));
        }
        g_object_unref(content);
        g_object_ref_sink(view);
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_developer_extras(settings, TRUE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
        if (m_software)
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

        auto tab = std::make_unique<Tab>();
        tab->id = m_next_id++;
        tab->session = session_id;
        tab->view = view;
        tab->group = tab->id;
        if (related) {
            std::lock_guard lock(m_mutex);
            for (auto const& t : m_tabs)
                if (t->view == related)
                    tab->group = t->group;
            // The opener's user content, which WebKit gives the popup's page.
            tab->shared_content = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(webkit_web_view_get_user_content_manager(related)));
        }
        tab->offscreen = gtk_offscreen_window_new();
        std::int32_t id = tab->id;
        gpointer key = GINT_TO_POINTER(id);
        gtk_container_add(GTK_CONTAINER(tab->offscreen), GTK_WIDGET(view));
        gtk_widget_set_size_request(GTK_WIDGET(view), DEFAULT_WIDTH, DEFAULT_HEIGHT);
        gtk_widget_show_all(tab->offscreen);

        // Connected before the name is registered, so no message is missed.
        g_signal_connect(content, "script-message-received::tolk", G_CALLBACK(on_script_message), key);
        webkit_user_content_manager_register_script_message_handler(content, "tolk");
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), key);
        g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), key);
        g_signal_connect(view, "notify::uri", G_CALLBACK(on_details), key);
        g_signal_connect(view, "notify::title", G_CALLBACK(on_details), key);
        g_signal_connect(view, "notify::is-loading", G_CALLBACK(on_details), key);
        g_signal_connect(view, "notify::favicon", G_CALLBACK(on_favicon), key);
        g_signal_connect(view, "create", G_CALLBACK(on_create), key);
        g_signal_connect(view, "close", G_CALLBACK(on_close), key);
        g_signal_connect(view, "key-press-event", G_CALLBACK(on_key_press), key);
        {
            std::lock_guard lock(m_mutex);
            m_tabs.push_back(std::move(tab));
            m_active[session_id] = id;
        }
        apply_layout();
        publish(session_id);
        return id;
    }

    void close_tab(std::int32_t id)
    {
        std::unique_ptr<Tab> closing;
        std::optional<std::int32_t> successor;
        {
            std::lock_guard lock(m_mutex);
            auto it = std::find_if(m_tabs.begin(), m_tabs.end(), [&](auto const& t) { return t->id == id; });
            if (it == m_tabs.end())
                return;
            closing = std::move(*it);
            m_tabs.erase(it);
            for (auto r = m_tabs.rbegin(); r != m_tabs.rend(); ++r)
                if ((*r)->session == closing->session) {
                    successor = (*r)->id;
                    break;
                }
            auto active = m_active.find(closing->session);
            if (active != m_active.end() && active->second == id) {
                if (successor)
                    active->second = *successor;
                else
                    m_active.erase(active);
            }
        }
        if (closing->picking)
            emit_pick(closing->session, "null");
        GtkWidget* widget = GTK_WIDGET(closing->view);
        if (gtk_widget_has_focus(widget) && m_front)
            gtk_widget_grab_focus(m_front);
        g_signal_handlers_disconnect_by_data(closing->view, GINT_TO_POINTER(id));
        // The user content's handler stays: a popup's page posts through its
        // opener's, which lives on with the popup (shared_content).
        if (GtkWidget* parent = gtk_widget_get_parent(widget))
            gtk_container_remove(GTK_CONTAINER(parent), widget);
        gtk_widget_destroy(closing->offscreen);
        g_object_unref(closing->view);
        if (closing->shared_content)
            g_object_unref(closing->shared_content);
        apply_layout();
        publish(closing->session);
    }

    // ---- placement ----

    void size_offscreen(Tab& t, int width, int height)
    {
        gtk_widget_set_size_request(GTK_WIDGET(t.view), width, height);
        gtk_window_resize(GTK_WINDOW(t.offscreen), width, height);
    }

    // The view's size in widget pixels: the emulated metrics when set.
    std::pair<int, int> emulated_size(Tab const& t, int width, int height)
    {
        if (!t.metrics)
            return { width, height };
        int w = t.metrics->width > 0 ? static_cast<int>(std::lround(t.metrics->width * t.metrics->scale)) : width;
        int h = t.metrics->height > 0 ? static_cast<int>(std::lround(t.metrics->height * t.metrics->scale)) : height;
        return { w, h };
    }

    void move_widget(GtkWidget* widget, GtkWidget* into)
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
    void apply_layout() override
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

    // ---- page signals ----

    static void on_details(WebKitWebView* view, GParamSpec* spec, gpointer key)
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

    void update(std::int32_t id, WebKitWebView* view)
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

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer key)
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
        // The new document learns its tab, so its console lines reach it
        // (a popup's go through its opener's handler). Again when loaded,
        // in case the first came before the document's own script.
        if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED)
            run_script(view, std::string(scripts::TELL_TAB) + std::to_string(id) + ")");
        if (event == WEBKIT_LOAD_FINISHED)
            HOST->read_title(id, view);
        HOST->update(id, view);
    }

    void read_title(std::int32_t id, WebKitWebView* view)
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

    static void on_favicon(WebKitWebView* view, GParamSpec*, gpointer key)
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
    static std::string favicon_url(cairo_surface_t* icon)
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

    static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer key)
    {
        bool cancelled = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
        {
            std::lock_guard lock(HOST->m_mutex);
            if (Tab* t = HOST->find_locked(GPOINTER_TO_INT(key))) {
                t->load_asked = false;
                // A load the user or a new navigation cancelled is no error.
                if (!cancelled) {
                    t->error = error && error->message ? error->message : "";
                    t->failed_uri = failing_uri ? failing_uri : "";
                }
            }
        }
        HOST->update(GPOINTER_TO_INT(key), view);
        return FALSE;
    }

    static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction*, gpointer key)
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

    static void on_close(WebKitWebView*, gpointer key)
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

    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer key)
    {
        HOST->script_message(GPOINTER_TO_INT(key), webkit_javascript_result_get_js_value(result));
    }

    // The tab a page message belongs to: the tab it names when that tab is
    // of the handler's group (`key`), else the handler's own tab.
    std::int32_t sender(std::int32_t key, json const& message)
    {
        if (auto it = message.find("tab"); it != message.end() && it->is_number_integer()) {
            std::lock_guard lock(m_mutex);
            Tab* named = find_locked(it->get<std::int32_t>());
            Tab* own = find_locked(key);
            if (named && named->group == (own ? own->group : key))
                return named->id;
        }
        return key;
    }

    void script_message(std::int32_t key, JSCValue* value)
    {
        if (!jsc_value_is_object(value))
            return;
        char* text = jsc_value_to_json(value, 0);
        if (!text)
            return;
        json message = json::parse(text, nullptr, false);
        g_free(text);
        if (!message.is_object())
            return;
        std::int32_t id = sender(key, message);
        if (auto it = message.find("console"); it != message.end()) {
            if (!it->is_array() || it->size() != 2 || !(*it)[0].is_boolean() || !(*it)[1].is_string())
                return;
            std::lock_guard lock(m_mutex);
            Tab* t = find_locked(id);
            if (!t)
                return;
            if (t->console.size() >= CONSOLE_LINES)
                t->console.pop_front();
            t->console.emplace_back((*it)[0].get<bool>(), (*it)[1].get<std::string>());
            return;
        }
        if (auto it = message.find("pick"); it != message.end()) {
            std::string session;
            {
                std::lock_guard lock(m_mutex);
                Tab* t = find_locked(id);
                // A page posting a pick while no picker is armed is ignored.
                if (!t || !std::exchange(t->picking, false))
                    return;
                session = t->session;
            }
            auto element = picked(*it);
            emit_pick(session, element ? element->dump() : "null");
        }
    }

    // The picked element in the front end's form; none for null or a
    // description that lacks a field.
    static std::optional<nlohmann::ordered_json> picked(json const& in)
    {
        if (!in.is_object())
            return std::nullopt;
        for (char const* key : { "url", "title", "selector", "tag", "text" })
            if (!in.contains(key) || !in[key].is_string())
                return std::nullopt;
        if (!in.contains("attrs") || !in["attrs"].is_object() || !in.contains("rect") || !in["rect"].is_object()
            || !in.contains("styles") || !in["styles"].is_object())
            return std::nullopt;
        nlohmann::ordered_json out;
        for (char const* key : { "url", "title", "selector", "tag", "text" })
            out[key] = in[key];
        out["attrs"] = nlohmann::ordered_json::object();
        for (auto const& [name, value] : in["attrs"].items())
            if (value.is_string())
                out["attrs"][name] = value;
        for (char const* key : { "x", "y", "width", "height" }) {
            if (!in["rect"].contains(key) || !in["rect"][key].is_number())
                return std::nullopt;
            // Written as floats, 12.0 for a whole 12, as the front end reads them.
            out["rect"][key] = in["rect"][key].get<double>();
        }
        for (char const* key : { "color", "background", "font" }) {
            if (!in["styles"].contains(key) || !in["styles"][key].is_string())
                return std::nullopt;
            out["styles"][key] = in["styles"][key];
        }
        return out;
    }

    void emit_pick(std::string const& session, std::string const& element_json)
    {
        command::emit_json("browser_pick", "{\"sessionId\":" + json(session).dump() + ",\"element\":" + element_json + "}");
    }

    // ---- keys before the page ----

    static gboolean on_key_press(WebKitWebView* view, GdkEventKey* event, gpointer key)
    {
        if (HOST->m_synthesising)
            return FALSE;
        return HOST->shortcut(GPOINTER_TO_INT(key), view, event);
    }

    // Ctrl is the shortcut modifier on Linux; Super stands in for the
    // separate Control key the shortcuts also name.
    gboolean shortcut(std::int32_t id, WebKitWebView* view, GdkEventKey* event)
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

    void zoom(std::int32_t id, std::string_view action)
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

    void apply_zoom(Tab& t)
    {
        // Emulated device scale takes the zoom while it lasts: WebKitGTK has
        // no device-scale setting, and zoom gives its layout.
        double factor = t.metrics ? t.metrics->scale : std::pow(ZOOM_BASE, t.zoom_level);
        webkit_web_view_set_zoom_level(t.view, factor);
    }

    static void open_inspector(WebKitWebView* view)
    {
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
        webkit_web_inspector_show(inspector);
        // Its own window, never docked into the page's area.
        webkit_web_inspector_detach(inspector);
    }

    static void run_script(WebKitWebView* view, std::string const& source)
    {
        webkit_web_view_evaluate_javascript(view, source.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    // ---- the DevTools road ----

    void answer(std::int32_t tab, std::int32_t message_id, bool success, std::string result)
    {
        std::shared_ptr<DevToolsObserver> observer;
        {
            std::lock_guard lock(m_mutex);
            observer = m_observer;
        }
        if (observer && *observer)
            (*observer)(tab, message_id, success, std::move(result));
    }

    void fail(std::int32_t tab, std::int32_t message_id, std::string_view message)
    {
        answer(tab, message_id, false, json { { "message", message } }.dump());
    }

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

    void dispatch(std::int32_t tab, std::int32_t message_id, std::string const& message)
    {
        Tab* t = find(tab);
        if (!t)
            return fail(tab, message_id, GONE);
        json parsed = json::parse(message, nullptr, false);
        if (!parsed.is_object() || !parsed.contains("method") || !parsed["method"].is_string())
            return fail(tab, message_id, REFUSED);
        std::string method = parsed["method"].get<std::string>();
        json params = parsed.contains("params") && parsed["params"].is_object() ? parsed["params"] : json::object();
        if (method == "Runtime.evaluate")
            return evaluate(*t, message_id, params);
        if (method == "Input.dispatchMouseEvent")
            return mouse(*t, message_id, params);
        if (method == "Input.dispatchKeyEvent")
            return key(*t, message_id, params);
        if (method == "Input.insertText") {
            std::string text = params.value("text", "");
            // WebKit's InsertText of "" inserts a line break into a textarea;
            // an empty text inserts nothing.
            if (!text.empty())
                webkit_web_view_execute_editing_command_with_argument(t->view, "InsertText", text.c_str());
            // The command reaches the page before any script sent after it:
            // one round trip answers once the text is in.
            Call* c = call(*t, message_id, {}, [](Call& c, JSCValue*, GError*) { c.host->answer(c.tab, c.message_id, true, "{}"); });
            return run_js(c, "return 0;", nullptr, scripts::WORLD);
        }
        if (method == "Page.captureScreenshot")
            return screenshot(*t, message_id, params);
        if (method == "Page.getLayoutMetrics")
            return layout_metrics(*t, message_id);
        if (method == "Emulation.setDeviceMetricsOverride")
            return device_metrics(*t, message_id, params);
        if (method == "Emulation.clearDeviceMetricsOverride")
            return clear_device_metrics(*t, message_id);
        fail(tab, message_id, REFUSED);
    }

    Call* call(Tab& t, std::int32_t message_id, json params, std::function<void(Call&, JSCValue*, GError*)> then)
    {
        return new Call { this, t.id, message_id, WEBKIT_WEB_VIEW(g_object_ref(t.view)), std::move(params), std::move(then) };
    }

    static void js_done(GObject* source, GAsyncResult* result, gpointer data)
    {
        std::unique_ptr<Call> c(static_cast<Call*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!c->host->find(c->tab)) {
            c->host->fail(c->tab, c->message_id, CLOSED);
        } else {
            c->then(*c, value, error);
        }
        if (value)
            g_object_unref(value);
        g_clear_error(&error);
    }

    // Runs an async function body in the page (in `world`, the page's own
    // when null); `args` are its named arguments.
    void run_js(Call* c, char const* body, GVariant* args, char const* world = nullptr)
    {
        webkit_web_view_call_async_javascript_function(c->view, body, -1, args, world, nullptr, nullptr, js_done, c);
    }

    static GVariant* string_argument(char const* name, std::string const& value)
    {
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert(&dict, name, "s", value.c_str());
        return g_variant_dict_end(&dict);
    }

    enum class Try : std::uint8_t { Check, Expression, Program, OwnWorld };

    // Not through the page's eval: a page whose Content-Security-Policy
    // forbids it would refuse every script. WebKit compiles the expression
    // itself; statements go through eval, in the host's own world when the
    // page forbids it there (see EVALUATE_PROGRAM).
    void evaluate(Tab& t, std::int32_t message_id, json const& params, Try step = Try::Check)
    {
        std::string expression = params.value("expression", "");
        json request = { { "expression", expression }, { "awaitPromise", params.value("awaitPromise", false) },
            { "returnByValue", params.value("returnByValue", false) } };
        Call* c = call(t, message_id, params, [step](Call& c, JSCValue* value, GError* error) {
            if (step == Try::Check) {
                bool expression = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
                if (Tab* t = c.host->find(c.tab))
                    return c.host->evaluate(*t, c.message_id, c.params, expression ? Try::Expression : Try::Program);
                return c.host->fail(c.tab, c.message_id, CLOSED);
            }
            if (step == Try::Expression && error && std::string_view(error->message).find("SyntaxError") != std::string_view::npos)
                if (Tab* t = c.host->find(c.tab))
                    return c.host->evaluate(*t, c.message_id, c.params, Try::Program);
            if (error || !value || !jsc_value_is_string(value))
                return c.host->fail(c.tab, c.message_id, error ? error->message : REFUSED);
            std::string text = js_string(value);
            json answer = json::parse(text, nullptr, false);
            if (step == Try::Program && answer.is_object() && answer.contains("__tolk_no_eval"))
                if (Tab* t = c.host->find(c.tab))
                    return c.host->evaluate(*t, c.message_id, c.params, Try::OwnWorld);
            if (answer.is_object() && answer.contains("__refused"))
                return c.host->fail(c.tab, c.message_id, answer["__refused"].get<std::string>());
            c.host->answer(c.tab, c.message_id, true, text);
        });
        if (step == Try::Check)
            return run_js(c, scripts::IS_EXPRESSION, string_argument("expression", expression), scripts::WORLD);
        GVariant* args = string_argument("__tolk_request", request.dump());
        std::string body = scripts::EVALUATE_PRELUDE;
        if (step == Try::Expression)
            return run_js(c, (body + scripts::EVALUATE_EXPRESSION_HEAD + expression + scripts::EVALUATE_EXPRESSION_TAIL).c_str(), args);
        run_js(c, (body + scripts::EVALUATE_PROGRAM).c_str(), args, step == Try::OwnWorld ? scripts::WORLD : nullptr);
    }

    guint32 event_time(Tab& t)
    {
        t.clock = std::max(t.clock + 1, now_ms());
        return t.clock;
    }

    static GdkModifierType modifiers(int mask)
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

    void mouse(Tab& t, std::int32_t message_id, json const& params)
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
    static guint keyval_of(std::string const& key, int key_code)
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

    void key(Tab& t, std::int32_t message_id, json const& params)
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
    void send_confirmed(Tab& t, std::int32_t message_id, GdkEvent* event, char const* seen)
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

    static void poll_seen(Call* c)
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

    void layout_metrics(Tab& t, std::int32_t message_id)
    {
        Call* c = call(t, message_id, {}, [](Call& c, JSCValue* value, GError* error) {
            json m = json::parse(js_string(value), nullptr, false);
            if (error || !m.is_object())
                return c.host->fail(c.tab, c.message_id, error ? error->message : REFUSED);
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

    struct Clip {
        double x = 0, y = 0, width = 0, height = 0, scale = 1;
    };

    void screenshot(Tab& t, std::int32_t message_id, json const& params)
    {
        std::optional<Clip> clip;
        if (params.contains("clip") && params["clip"].is_object()) {
            json const& c = params["clip"];
            auto num = [&](char const* key, double fallback) {
                return c.contains(key) && c[key].is_number() ? c[key].get<double>() : fallback;
            };
            clip = Clip { num("x", 0), num("y", 0), num("width", 0), num("height", 0), num("scale", 1) };
        }
        bool beyond = params.value("captureBeyondViewport", false);
        if (clip && !beyond) {
            // A clip is in page coordinates; the visible snapshot starts at
            // the scroll position.
            Call* c = call(t, message_id, params, [clip](Call& c, JSCValue* value, GError* error) {
                json m = json::parse(js_string(value), nullptr, false);
                if (error || !m.is_object())
                    return c.host->fail(c.tab, c.message_id, error ? error->message : REFUSED);
                Clip shifted = *clip;
                shifted.x -= m["pageX"].get<double>();
                shifted.y -= m["pageY"].get<double>();
                c.host->snapshot(c.tab, c.message_id, c.params, shifted, false);
            });
            return run_js(c, scripts::METRICS, nullptr);
        }
        snapshot(t.id, message_id, params, clip, beyond);
    }

    void snapshot(std::int32_t tab, std::int32_t message_id, json const& params, std::optional<Clip> clip, bool full)
    {
        Tab* t = find(tab);
        if (!t)
            return fail(tab, message_id, CLOSED);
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
                std::unique_ptr<Shot> s(static_cast<Shot*>(data));
                GError* error = nullptr;
                cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (!surface) {
                    s->host->fail(s->tab, s->message_id, s->host->find(s->tab) ? (error ? error->message : REFUSED) : CLOSED);
                    g_clear_error(&error);
                    return;
                }
                // Encoded beside the main thread: a recording's frames (2880x1800
                // and JPEG at 30 a second) kept it busy, and every other step of
                // the browser and the window waited behind them.
                std::thread([s = std::move(s), surface] {
                    auto encoded = encode(surface, s->params, s->clip, s->zoom);
                    cairo_surface_destroy(surface);
                    std::string data = encoded ? json { { "data", base64_encode(*encoded) } }.dump() : std::string();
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

    static Result<std::string> encode(cairo_surface_t* surface, json const& params, std::optional<Clip> clip, double zoom)
    {
        int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
        cairo_surface_t* image = surface;
        bool owned = false;
        if (clip) {
            // The clip in the snapshot's pixels; the output is scaled by the
            // clip's scale.
            double scale = clip->scale > 0 ? clip->scale : 1.0;
            int out_w = std::max(1, static_cast<int>(std::lround(clip->width * scale * zoom)));
            int out_h = std::max(1, static_cast<int>(std::lround(clip->height * scale * zoom)));
            image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, out_w, out_h);
            owned = true;
            cairo_t* cr = cairo_create(image);
            cairo_set_source_rgb(cr, 1, 1, 1);
            cairo_paint(cr);
            cairo_scale(cr, scale, scale);
            cairo_set_source_surface(cr, surface, -clip->x * zoom, -clip->y * zoom);
            cairo_paint(cr);
            cairo_destroy(cr);
            width = out_w;
            height = out_h;
        }
        std::string format = params.value("format", "png");
        PngSink sink;
        Result<std::string> out = Fail("no image came back");
        if (format == "jpeg") {
            GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(image, 0, 0, width, height);
            if (pixbuf) {
                int quality = std::clamp(params.value("quality", 80), 0, 100);
                std::string q = std::to_string(quality);
                gchar* buffer = nullptr;
                gsize size = 0;
                if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "jpeg", nullptr, "quality", q.c_str(), nullptr))
                    out = std::string(buffer, size);
                g_free(buffer);
                g_object_unref(pixbuf);
            }
        } else if (cairo_surface_write_to_png_stream(image, png_write, &sink) == CAIRO_STATUS_SUCCESS) {
            out = std::move(sink.bytes);
        }
        if (owned)
            cairo_surface_destroy(image);
        return out;
    }

    void device_metrics(Tab& t, std::int32_t message_id, json const& params)
    {
        double scale = params.value("deviceScaleFactor", 0.0);
        t.metrics = Metrics { .width = params.value("width", 0), .height = params.value("height", 0),
            .scale = scale > 0 ? scale : 1.0 };
        resize(t);
        wait_for_width(t, message_id);
    }

    void clear_device_metrics(Tab& t, std::int32_t message_id)
    {
        t.metrics.reset();
        resize(t);
        apply_layout();
        answer(t.id, message_id, true, "{}");
    }

    void resize(Tab& t)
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
    void wait_for_width(Tab& t, std::int32_t message_id)
    {
        if (!t.metrics || t.metrics->width <= 0)
            return answer(t.id, message_id, true, "{}");
        Call* c = call(t, message_id, json { { "width", t.metrics->width } }, nullptr);
        poll_width(c);
    }

    static void poll_width(Call* c)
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

} // namespace

bool valid_session_id(std::string_view session_id)
{
    if (session_id.empty() || session_id.size() > SESSION_ID_MAX)
        return false;
    return std::all_of(session_id.begin(), session_id.end(),
        [](char c) { return g_ascii_isalnum(c) || c == '-' || c == '_'; });
}

std::optional<std::filesystem::path> profile_dir(std::string const& session_id)
{
    if (!valid_session_id(session_id))
        return std::nullopt;
    auto home = user_home_dir();
    if (!home)
        return std::nullopt;
    return *home / ".tolk" / "browser" / session_id;
}

Host& install_webkit_host(GtkFixed* layer, GtkWidget* front, bool software_rendering)
{
    if (!HOST) {
        MAIN_THREAD = std::this_thread::get_id();
        HOST = new WebKitHost(layer, front, software_rendering); // lives until the process ends
    }
    install_host(HOST);
    return *HOST;
}

WebKitWebView* view_of(std::int32_t tab) { return HOST ? HOST->view(tab) : nullptr; }

} // namespace tolk::browser
