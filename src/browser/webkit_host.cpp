// The window's browser host on WebKitGTK: its construction, the hand-overs
// to the main thread and the DevTools road's dispatch.
#include "browser/webkit_host_impl.h"

#include "browser/webkit_scripts.h"

#include <thread>

namespace tolk::browser {

namespace webkit {

namespace {

constexpr std::string_view GONE = "that tab is gone";

// Set when the host is installed, on the main thread. GLib's ownership of
// the default context is no test: between iterations no thread owns it, and
// g_main_context_invoke then runs the work on the calling thread.
std::thread::id MAIN_THREAD;

bool on_main_thread() { return std::this_thread::get_id() == MAIN_THREAD; }

} // namespace

WebKitHost* HOST = nullptr;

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

cairo_status_t png_write(void* closure, unsigned char const* data, unsigned int length)
{
    static_cast<PngSink*>(closure)->bytes.append(reinterpret_cast<char const*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

Ok WebKitHost::on_main(std::function<void()> op)
{
    run(std::move(op));
    return Ok();
}

void WebKitHost::set_devtools_observer(DevToolsObserver observer)
{
    std::lock_guard lock(m_mutex);
    m_observer = std::make_shared<DevToolsObserver>(std::move(observer));
}

void WebKitHost::send_devtools(std::int32_t tab, std::int32_t message_id, std::string message)
{
    run([this, tab, message_id, message = std::move(message)] { dispatch(tab, message_id, message); });
}

// Runs at once on the main thread, else queued there.
void WebKitHost::run(std::function<void()> op)
{
    if (on_main_thread())
        op();
    else
        invoke_main(std::move(op));
}

void WebKitHost::answer(std::int32_t tab, std::int32_t message_id, bool success, std::string result)
{
    std::shared_ptr<DevToolsObserver> observer;
    {
        std::lock_guard lock(m_mutex);
        observer = m_observer;
    }
    if (observer && *observer)
        (*observer)(tab, message_id, success, std::move(result));
}

void WebKitHost::fail(std::int32_t tab, std::int32_t message_id, std::string_view message)
{
    answer(tab, message_id, false, json { { "message", message } }.dump());
}

void WebKitHost::dispatch(std::int32_t tab, std::int32_t message_id, std::string const& message)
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

WebKitHost::Call* WebKitHost::call(Tab& t, std::int32_t message_id, json params, std::function<void(Call&, JSCValue*, GError*)> then)
{
    return new Call { this, t.id, message_id, WEBKIT_WEB_VIEW(g_object_ref(t.view)), std::move(params), std::move(then) };
}

} // namespace webkit

Host& install_webkit_host(GtkFixed* layer, GtkWidget* front, bool software_rendering)
{
    if (!webkit::HOST) {
        webkit::MAIN_THREAD = std::this_thread::get_id();
        webkit::HOST = new webkit::WebKitHost(layer, front, software_rendering); // lives until the process ends
    }
    install_host(webkit::HOST);
    return *webkit::HOST;
}

WebKitWebView* view_of(std::int32_t tab) { return webkit::HOST ? webkit::HOST->view(tab) : nullptr; }

} // namespace tolk::browser
