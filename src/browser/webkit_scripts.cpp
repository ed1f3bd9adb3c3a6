// The browser host's page scripts: messages from the page, the console,
// the element picker, evaluation and the inspector.
#include "browser/webkit_host_impl.h"

#include "browser/webkit_scripts.h"
#include "command/emit.h"

#include <algorithm>

namespace tolk::browser::webkit {

namespace {

// What a page may keep in the console store; the oldest go first.
constexpr std::size_t CONSOLE_LINES = 200;

} // namespace

std::vector<std::pair<bool, std::string>> WebKitHost::console_of(std::int32_t tab)
{
    std::lock_guard lock(m_mutex);
    Tab* t = find_locked(tab);
    if (!t)
        return {};
    std::vector<std::pair<bool, std::string>> lines(t->console.begin(), t->console.end());
    t->console.clear();
    return lines;
}

Ok WebKitHost::browser_pick(std::string const& session_id, bool start)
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

Ok WebKitHost::browser_devtools(std::string const& session_id)
{
    run([this, session_id] {
        if (Tab* t = active_tab(session_id))
            open_inspector(t->view);
    });
    return Ok();
}

void WebKitHost::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer key)
{
    HOST->script_message(GPOINTER_TO_INT(key), webkit_javascript_result_get_js_value(result));
}

// The tab a page message belongs to: the tab it names when that tab is
// of the handler's group (`key`), else the handler's own tab.
std::int32_t WebKitHost::sender(std::int32_t key, json const& message)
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

void WebKitHost::script_message(std::int32_t key, JSCValue* value)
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
std::optional<nlohmann::ordered_json> WebKitHost::picked(json const& in)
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

void WebKitHost::emit_pick(std::string const& session, std::string const& element_json)
{
    command::emit_json("browser_pick", "{\"sessionId\":" + json(session).dump() + ",\"element\":" + element_json + "}");
}

namespace {

// Set on an inspector from its opening until it has a window of its own.
constexpr char const* DETACH_WANTED = "tolk-detach-wanted";

gboolean detach_later(gpointer data)
{
    auto* inspector = WEBKIT_WEB_INSPECTOR(data);
    // Once only: a detach of tools already in their window opens another.
    if (webkit_web_inspector_is_attached(inspector))
        webkit_web_inspector_detach(inspector);
    g_object_unref(inspector);
    return G_SOURCE_REMOVE;
}

// Where the page is tall enough WebKit first shows the tools docked, without
// telling "attached", and takes them as attached only a moment after asking
// to dock them: they are detached as soon as it does, for a few seconds.
constexpr guint DOCK_POLL_MS = 50;
constexpr int DOCK_POLLS = 200;
constexpr char const* DOCK_POLLS_LEFT = "tolk-dock-polls-left";

gboolean detach_once_docked(gpointer data)
{
    auto* inspector = WEBKIT_WEB_INSPECTOR(data);
    int left = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(inspector), DOCK_POLLS_LEFT));
    if (webkit_web_inspector_is_attached(inspector)) {
        g_object_set_data(G_OBJECT(inspector), DETACH_WANTED, nullptr);
        webkit_web_inspector_detach(inspector);
    } else if (left > 0 && g_object_get_data(G_OBJECT(inspector), DETACH_WANTED)) {
        g_object_set_data(G_OBJECT(inspector), DOCK_POLLS_LEFT, GINT_TO_POINTER(left - 1));
        return G_SOURCE_CONTINUE;
    }
    g_object_set_data(G_OBJECT(inspector), DOCK_POLLS_LEFT, nullptr);
    g_object_unref(inspector);
    return G_SOURCE_REMOVE;
}

gboolean on_inspector_attach(WebKitWebInspector* inspector, gpointer)
{
    // the user docks them from their own toolbar
    if (!g_object_get_data(G_OBJECT(inspector), DETACH_WANTED) || g_object_get_data(G_OBJECT(inspector), DOCK_POLLS_LEFT))
        return FALSE;
    g_object_set_data(G_OBJECT(inspector), DOCK_POLLS_LEFT, GINT_TO_POINTER(DOCK_POLLS));
    g_timeout_add(DOCK_POLL_MS, detach_once_docked, g_object_ref(inspector));
    return FALSE; // WebKit docks them
}

void on_inspector_attached(WebKitWebInspector* inspector, GParamSpec*, gpointer)
{
    if (!webkit_web_inspector_is_attached(inspector) || !g_object_get_data(G_OBJECT(inspector), DETACH_WANTED))
        return;
    g_object_set_data(G_OBJECT(inspector), DETACH_WANTED, nullptr);
    // Not from inside WebKit's own attaching.
    g_idle_add(detach_later, g_object_ref(inspector));
}

gboolean on_inspector_window(WebKitWebInspector* inspector, gpointer)
{
    g_object_set_data(G_OBJECT(inspector), DETACH_WANTED, nullptr);
    return FALSE; // WebKit makes the window
}

} // namespace

void WebKitHost::open_inspector(WebKitWebView* view)
{
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    // The tools open in a window of their own, never docked under the page.
    // WebKit docks them when they first show and ignores a detach asked
    // before that: they are detached once docked. The user may dock them
    // again from their own toolbar.
    if (!g_object_get_data(G_OBJECT(inspector), "tolk-watched")) {
        g_object_set_data(G_OBJECT(inspector), "tolk-watched", GINT_TO_POINTER(1));
        g_signal_connect(inspector, "notify::attached", G_CALLBACK(on_inspector_attached), nullptr);
        g_signal_connect(inspector, "open-window", G_CALLBACK(on_inspector_window), nullptr);
        g_signal_connect(inspector, "attach", G_CALLBACK(on_inspector_attach), nullptr);
    }
    if (webkit_web_inspector_is_attached(inspector)) {
        webkit_web_inspector_detach(inspector);
    } else if (!webkit_web_inspector_get_web_view(inspector)) {
        g_object_set_data(G_OBJECT(inspector), DETACH_WANTED, GINT_TO_POINTER(1));
    }
    webkit_web_inspector_show(inspector);
}

void WebKitHost::run_script(WebKitWebView* view, std::string const& source)
{
    webkit_web_view_evaluate_javascript(view, source.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WebKitHost::js_done(GObject* source, GAsyncResult* result, gpointer data)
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
void WebKitHost::run_js(Call* c, char const* body, GVariant* args, char const* world)
{
    webkit_web_view_call_async_javascript_function(c->view, body, -1, args, world, nullptr, nullptr, js_done, c);
}

GVariant* WebKitHost::string_argument(char const* name, std::string const& value)
{
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, name, "s", value.c_str());
    return g_variant_dict_end(&dict);
}

// Not through the page's eval: a page whose Content-Security-Policy
// forbids it would refuse every script. WebKit compiles the expression
// itself; statements go through eval, in the host's own world when the
// page forbids it there (see EVALUATE_PROGRAM).
void WebKitHost::evaluate(Tab& t, std::int32_t message_id, json const& params, Try step)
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

} // namespace tolk::browser::webkit
