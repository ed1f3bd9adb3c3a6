// The browser host's tabs: their table, opening and closing, sessions'
// profiles.
#include "browser/webkit_host_impl.h"

#include "base/user_home.h"
#include "browser/commands.h"
#include "browser/webkit_scripts.h"
#include "command/emit.h"
#include "rt/channel.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace tolk::browser {

namespace {

// The longest session id that becomes a directory name.
constexpr std::size_t SESSION_ID_MAX = 128;

} // namespace

// Accepts 1 to 128 characters, each an ASCII letter, digit, hyphen or underscore. The id becomes
// one directory name in profile_dir, so dots and slashes must stay out: "run-7_a" passes, while
// "../x" fails at its first character. g_ascii_isalnum ignores the locale, so bytes of non-ASCII
// letters are refused as well.
bool valid_session_id(std::string_view session_id)
{
    // all_of is true for an empty range, so the empty id needs its own test; without it the
    // profile path would be the shared "browser" directory itself.
    if (session_id.empty() || session_id.size() > SESSION_ID_MAX)
        return false;
    return std::all_of(session_id.begin(), session_id.end(),
        [](char c) { return g_ascii_isalnum(c) || c == '-' || c == '_'; });
}

// Only builds the path and creates nothing on disk. An empty result means either a bad id or no
// home directory; context_of asks valid_session_id again to tell the two apart in its message.
std::optional<std::filesystem::path> profile_dir(std::string const& session_id)
{
    if (!valid_session_id(session_id))
        return std::nullopt;
    auto home = user_home_dir();
    if (!home)
        return std::nullopt;
    return *home / ".tolk" / "browser" / session_id;
}

namespace webkit {

namespace {

// browser_open waits this long for the main thread.
constexpr auto OPEN_ANSWER_LIMIT = std::chrono::seconds(10);

} // namespace

// Returns copies in table order, so the caller can use the rows without holding m_mutex. active_id
// takes that mutex itself and therefore runs before the lock here.
std::vector<TabInfo> WebKitHost::tabs_of(std::string const& session_id)
{
    auto active = active_id(session_id);
    std::lock_guard lock(m_mutex);
    std::vector<TabInfo> rows;
    for (auto const& t : m_tabs) {
        if (t->session != session_id)
            continue;
        // Comparing an empty optional with an id gives false, so a session without an active tab
        // gets rows that are all inactive.
        rows.push_back(TabInfo { .id = t->id, .url = t->url, .title = t->title, .active = active == t->id,
            .favicon = t->favicon, .loading = t->loading, .can_go_back = t->can_go_back,
            .can_go_forward = t->can_go_forward, .error = t->error });
    }
    return rows;
}

std::optional<std::int32_t> WebKitHost::active_id(std::string const& session_id)
{
    std::lock_guard lock(m_mutex);
    auto it = m_active.find(session_id);
    if (it == m_active.end())
        return std::nullopt;
    return it->second;
}

// Looks the tab up by id alone, whatever its session, and copies the fields out under the lock. An
// unknown id gives an empty result.
std::optional<TabState> WebKitHost::tab_state(std::int32_t tab)
{
    std::lock_guard lock(m_mutex);
    Tab* t = find_locked(tab);
    if (!t)
        return std::nullopt;
    return TabState { .url = t->url, .title = t->title, .loading = t->loading, .error = t->error };
}

// Hands the work to open_here on the main thread and waits for its answer or the time limit,
// whichever comes first. Running out of time does not cancel the queued call, so the page may
// still open after the failure was returned. The parameters are taken by value because the
// coroutine outlives the caller's full expression.
rt::Task<Ok> WebKitHost::browser_open(std::string session_id, std::string url, bool new_tab)
{
    // Shared by this coroutine and the queued lambda, so an answer sent after the time limit still
    // has a live channel to go to.
    auto answer = std::make_shared<rt::Channel<Ok>>();
    invoke_main([this, answer, session_id, url, new_tab] { answer->try_send(open_here(session_id, url, new_tab)); });
    // Index 0 means the receive finished before the sleep. It can finish without a value, so the
    // value is tested too before it is moved out.
    auto won = co_await rt::race(answer->receive(), rt::sleep(OPEN_ANSWER_LIMIT));
    if (won.index() == 0 && std::get<0>(won))
        co_return std::move(*std::get<0>(won));
    co_return Fail("Chromium did not answer");
}

// Reports Ok even when the session has no active tab and nothing happens. An action that matches
// none of the four words, an empty one included, does a plain reload. The lambda copies both
// strings, so it does not depend on the caller's references.
Ok WebKitHost::browser_nav(std::string const& session_id, std::string const& action)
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

// The session must match as well as the id, so one session cannot close another's tab. A mismatch
// or an unknown id is ignored and still answers Ok.
Ok WebKitHost::browser_close(std::string const& session_id, std::int32_t tab)
{
    run([this, session_id, tab] {
        Tab* t = find(tab);
        if (t && t->session == session_id)
            close_tab(tab);
    });
    return Ok();
}

Ok WebKitHost::browser_activate(std::string const& session_id, std::int32_t tab)
{
    run([this, session_id, tab] {
        Tab* t = find(tab);
        if (!t || t->session != session_id)
            return;
        // Must come before publish, which reads the active id back from m_active to mark the row.
        set_active(session_id, tab);
        apply_layout();
        gtk_widget_grab_focus(GTK_WIDGET(t->view));
        publish(session_id);
    });
    return Ok();
}

void WebKitHost::close_session(std::string const& session_id)
{
    run([this, session_id] {
        // The ids are gathered first because close_tab takes m_mutex itself and erases from
        // m_tabs, which would break a loop running over the table. Each close publishes, so
        // closing three tabs sends three lists, the last one empty. The session's entry in
        // m_contexts stays.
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

// The view reports the load as begun only later, from the main loop; a
// waiter that looks in between would take the old page as loaded. An
// earlier load's failure is not this one's.
void WebKitHost::load(Tab* t, std::string const& url)
{
    // t must not be null. The state below is written after this call, so it also overrides
    // whatever the call itself caused to be set, and it is written under the lock because tabs_of
    // and tab_state read it there.
    webkit_web_view_load_uri(t->view, url.c_str());
    std::lock_guard lock(m_mutex);
    t->loading = true;
    t->load_asked = true;
    t->error.reset();
    t->failed_uri.clear();
}

std::optional<std::string> refused_port(char const* url)
{
    // Measured on the engine: a view told to load from one of these ports
    // replaces its page with about:blank and reports no failure (a redirect
    // to one fails with the engine's own policy error). The list is the
    // Fetch standard's bad ports, which is the engine's, port for port.
    static constexpr std::uint16_t REFUSED[] = { 0, 1, 7, 9, 11, 13, 15, 17, 19, 20, 21, 22, 23, 25, 37, 42, 43,
        53, 69, 77, 79, 87, 95, 101, 102, 103, 104, 109, 110, 111, 113, 115, 117, 119, 123, 135, 137, 139, 143, 161,
        179, 389, 427, 465, 512, 513, 514, 515, 526, 530, 531, 532, 540, 548, 554, 556, 563, 587, 601, 636, 989, 990,
        993, 995, 1719, 1720, 1723, 2049, 3659, 4045, 4190, 5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669,
        6679, 6697, 10080 };
    GUri* uri = url ? g_uri_parse(url, G_URI_FLAGS_PARSE_RELAXED, nullptr) : nullptr;
    if (!uri)
        return std::nullopt;
    std::optional<std::string> refused;
    char const* scheme = g_uri_get_scheme(uri);
    // GLib gives -1 when the URL names no port, which the range test below lets through as not
    // refused. Port 0 is a real entry in the list, hence the comparison with >= 0.
    int port = g_uri_get_port(uri);
    bool web = scheme && (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0);
    if (web && port >= 0 && std::find(std::begin(REFUSED), std::end(REFUSED), port) != std::end(REFUSED)) {
        char const* host = g_uri_get_host(uri);
        refused = "Could not connect to " + std::string(host ? host : "") + ": Not allowed to use restricted network port "
            + std::to_string(port);
    }
    // The scheme and host strings belong to uri, so this comes after the message has copied the
    // host.
    g_uri_unref(uri);
    return refused;
}

// Runs on the main thread. Without new_tab the session's active tab is reused; if there is none, a
// tab is created just as if new_tab had been set.
Ok WebKitHost::open_here(std::string const& session_id, std::string const& url, bool new_tab)
{
    // Refused before the view gets it, so the page shown stays.
    if (auto refused = refused_port(url.c_str()))
        return Fail(std::move(*refused));
    if (!new_tab) {
        if (Tab* t = active_tab(session_id)) {
            load(t, url);
            return Ok();
        }
    }
    auto created = create_tab(session_id, nullptr);
    if (!created)
        return created.error();
    // create_tab has put the tab in the table and only this thread closes tabs, so find returns
    // it. The new tab has already been published once, before its load starts.
    load(find(*created), url);
    return Ok();
}

// `to` is a position among the session's own tabs, while m_tabs mixes all sessions. With A1 B1 A2
// A3 and A1 moved to 1, erasing leaves B1 A2 A3, own is {1, 2}, and A1 goes in at index 2: B1 A2
// A1 A3, so A1 is second among the A tabs. An unknown tab moves nothing, but the list is still
// emitted and returned.
std::vector<TabInfo> WebKitHost::browser_move(std::string const& session_id, std::int32_t tab, std::uint32_t to)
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
            // A session's only tab returns to where it was. A position past the end means just
            // after the session's last tab: with own {1, 2} and to 5, the index is 3.
            std::size_t at = own.empty() ? from : to < own.size() ? own[to] : own.back() + 1;
            m_tabs.insert(m_tabs.begin() + static_cast<std::ptrdiff_t>(at), std::move(moved));
        }
    }
    auto rows = tabs_of(session_id);
    emit_tabs(session_id, rows);
    return rows;
}

// The pointer is borrowed: no reference is added for the caller, and close_tab drops the one the
// table holds.
WebKitWebView* WebKitHost::view(std::int32_t tab)
{
    Tab* t = find(tab);
    return t ? t->view : nullptr;
}

// The caller must hold m_mutex. The table stores unique_ptrs, so the returned pointer survives
// reordering and growth of the vector, but not the tab's removal.
Tab* WebKitHost::find_locked(std::int32_t id)
{
    for (auto& t : m_tabs)
        if (t->id == id)
            return t.get();
    return nullptr;
}

// Main thread: the table changes only there, so a pointer found here
// stays valid until this thread closes the tab.
Tab* WebKitHost::find(std::int32_t id)
{
    std::lock_guard lock(m_mutex);
    return find_locked(id);
}

// Bound to the main thread like find, since the pointer is used after the lock is released.
Tab* WebKitHost::active_tab(std::string const& session_id)
{
    auto id = active_id(session_id);
    return id ? find(*id) : nullptr;
}

// No id erases the entry instead of storing an empty one, which is what makes active_id answer
// with nothing. Callers publish the change themselves.
void WebKitHost::set_active(std::string const& session_id, std::optional<std::int32_t> id)
{
    std::lock_guard lock(m_mutex);
    if (id)
        m_active[session_id] = *id;
    else
        m_active.erase(session_id);
}

void WebKitHost::emit_tabs(std::string const& session_id, std::vector<TabInfo> const& rows)
{
    // The id goes through the JSON encoder because the payload is joined as text, where a raw
    // quote would break it.
    command::emit_json("browser_tabs", "{\"sessionId\":" + json(session_id).dump() + ",\"tabs\":" + tabs_json(rows) + "}");
}

// Must be called without m_mutex held, since tabs_of locks it.
void WebKitHost::publish(std::string const& session_id)
{
    emit_tabs(session_id, tabs_of(session_id));
}

// Builds a session's context on first use and returns the same one afterwards. The map keeps the
// reference, so callers must not unref the result. m_contexts is used here without m_mutex, so
// calls belong on the main thread.
Result<WebKitWebContext*> WebKitHost::context_of(std::string const& session_id)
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
    // The context holds its own reference to the manager.
    g_object_unref(manager);
    // Tabs show their page's icon; without a database WebKit loads none.
    webkit_web_context_set_favicon_database_directory(context, icons.c_str());
    // WebKit requires this before the context starts its first web process, so it is set before
    // any view is created.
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
Result<std::int32_t> WebKitHost::create_tab(std::string const& session_id, WebKitWebView* related)
{
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Scripts are added before the view exists, so its first document already runs them at
    // document start.
    WebKitUserScript* script = webkit_user_script_new(scripts::CONSOLE, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // Runs in a script world of its own: it sees the same DOM, but page scripts cannot reach its
    // variables.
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
    // The view holds the content manager from here on, which keeps the pointer valid for the
    // signal connection further down.
    g_object_unref(content);
    // A new widget's reference is floating; sinking it makes it the table's own, so the view
    // survives being taken out of a container. close_tab releases it.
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
    // A tab starts a group under its own id, and a popup takes over its opener's. If tab 3 opens 5
    // and 5 opens 8, all three are in group 3.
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
    // Handlers receive the id, not a Tab pointer: the content manager's handler stays connected
    // after close_tab, and an id cannot dangle. close_tab uses the same value to find the view's
    // handlers.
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
        // The row and the active id change under one lock. The move empties `tab`, which is why
        // its id was copied earlier. The block ends before publish, which locks again.
        std::lock_guard lock(m_mutex);
        m_tabs.push_back(std::move(tab));
        m_active[session_id] = id;
    }
    apply_layout();
    publish(session_id);
    return id;
}

// Takes the tab out of the table under the lock, then dismantles its widgets without it. An id
// that is not in the table does nothing, so a second close is harmless.
void WebKitHost::close_tab(std::int32_t id)
{
    // Keeps the Tab alive to the end of the function, since its session and view are still needed
    // after the erase.
    std::unique_ptr<Tab> closing;
    std::optional<std::int32_t> successor;
    {
        std::lock_guard lock(m_mutex);
        auto it = std::find_if(m_tabs.begin(), m_tabs.end(), [&](auto const& t) { return t->id == id; });
        if (it == m_tabs.end())
            return;
        closing = std::move(*it);
        m_tabs.erase(it);
        // The successor is the session's last remaining tab in table order, not the closed tab's
        // neighbour. With tabs 1, 2, 3, 4 and 2 active, closing 2 activates 4. It is used only
        // when the closed tab was the active one.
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
    // Focus is handed on while the view is still in its window; m_front may be null, and then it
    // is left alone.
    if (gtk_widget_has_focus(widget) && m_front)
        gtk_widget_grab_focus(m_front);
    // Done before the widget is dismantled, so no signal raised on the way reaches a handler with
    // an id that has left the table.
    g_signal_handlers_disconnect_by_data(closing->view, GINT_TO_POINTER(id));
    // The user content's handler stays: a popup's page posts through its
    // opener's, which lives on with the popup (shared_content).
    if (GtkWidget* parent = gtk_widget_get_parent(widget))
        gtk_container_remove(GTK_CONTAINER(parent), widget);
    // Destroying a GTK container destroys its children, so the view was removed from its parent
    // first.
    gtk_widget_destroy(closing->offscreen);
    // Releases the reference create_tab sank.
    g_object_unref(closing->view);
    if (closing->shared_content)
        g_object_unref(closing->shared_content);
    apply_layout();
    publish(closing->session);
}

} // namespace webkit

} // namespace tolk::browser
