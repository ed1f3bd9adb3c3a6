// The web view: the two schemes, the navigation lock, the bridge's message
// handler with reply, event delivery and file drops.
#include "command/dispatch.h"
#include "command/registry.h"
#include "shell/internal.h"
#include "shell/page_preload.h"
#include "shell/rendering.h"
#include "update/updater.h"
#include "base/marks.h"
#include "base/memory.h"
#include "base/utf8.h"
#include "json/json.h"
#include "json/value.h"
#include "rt/runtime.h"

#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace tolk::shell::detail {

namespace {

// Link clicks that would leave the app go to the system's handler: a
// primary click without Alt or Meta on an anchor with an http(s), mailto
// or tel address that targets "_blank" or is held with Ctrl or Shift. One
// the desktop does not open comes back to the page as "shell:open_url_failed".
constexpr char const* LINK_CLICK_SCRIPT = R"JS((() => {
  document.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = event.composedPath().find((node) => node instanceof HTMLAnchorElement && node.href);
    if (!anchor) return;
    if (anchor.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let protocol;
    try { protocol = new URL(anchor.href).protocol; } catch { return; }
    if (!["http:", "https:", "mailto:", "tel:"].includes(protocol)) return;
    event.preventDefault();
    const url = anchor.href;
    window.webkit.messageHandlers.tolk.postMessage({ cmd: "shell:open_url", args: { url } }).then((text) => {
      const answer = JSON.parse(text);
      if ("err" in answer && window.__tolk_event) window.__tolk_event("shell:open_url_failed", { url, reason: String(answer.err) });
    });
  });
})();)JS";

bool is_app_uri(std::string_view uri)
{
    return uri == APP_ORIGIN || (uri.starts_with(APP_ORIGIN) && uri.size() > APP_ORIGIN.size()
        && (uri[APP_ORIGIN.size()] == '/' || uri[APP_ORIGIN.size()] == '?' || uri[APP_ORIGIN.size()] == '#'));
}

void finish_error(WebKitURISchemeRequest* request, GIOErrorEnum code, std::string const& message)
{
    GError* error = g_error_new_literal(G_IO_ERROR, code, message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void finish(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, std::string const& mime,
    std::string const& csp)
{
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(APP_ORIGIN).c_str());
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    if (!csp.empty())
        soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void on_app_request(WebKitURISchemeRequest* request, gpointer)
{
    base::startup_mark(std::string("serve ") + webkit_uri_scheme_request_get_path(request));
    auto answer = answer_app_request(shell().options.assets, webkit_uri_scheme_request_get_uri(request));
    if (!answer) {
        finish_error(request, G_IO_ERROR_NOT_FOUND, "no such file in the app");
        return;
    }
    auto* held = new std::string(std::move(answer->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), answer->mime, answer->csp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer)
{
    auto path = asset_request_path(webkit_uri_scheme_request_get_uri(request));
    if (!path) {
        finish_error(request, G_IO_ERROR_INVALID_ARGUMENT, path.error().text());
        return;
    }
    auto fd = open_scoped_file(path.value(), asset_scope_roots(g_get_home_dir()));
    if (!fd) {
        finish_error(request, G_IO_ERROR_PERMISSION_DENIED, fd.error().text());
        return;
    }
    struct stat st {};
    ::fstat(fd.value(), &st);
    char head[32];
    ssize_t n = ::pread(fd.value(), head, sizeof head, 0);
    std::string mime = file_mime_type(path.value(), std::string_view(head, n > 0 ? n : 0));
    GInputStream* stream = g_unix_input_stream_new(fd.value(), TRUE);
    finish(request, stream, st.st_size, mime, {});
    g_object_unref(stream);
}

// Only the app's own pages stay in the view. Leaving addresses open in the
// system browser when the user asked for them (a gesture) and the opener's
// scope allows them; everything else, frames included, is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    WebKitNavigationAction* action
        = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION
        && (is_app_uri(uri) || uri == "about:blank" || uri == "about:srcdoc")) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (webkit_navigation_action_is_user_gesture(action)) {
        auto opened = open_url_in_scope(uri);
        if (!opened) {
            std::fprintf(stderr, "[navigation] %s\n", opened.error().text().c_str());
            deliver_event("shell:open_url_failed",
                "{\"url\":" + json::encode(uri) + ",\"reason\":" + json::encode(opened.error().text()) + "}");
        }
    }
    return TRUE;
}

void on_load_marks(WebKitWebView*, WebKitLoadEvent event, gpointer)
{
    constexpr char const* NAMES[] = { "load started", "load redirected", "load committed", "load finished" };
    base::startup_mark(NAMES[event]);
}

// The first frames the window draws of the page, for the start-up marks.
gboolean on_first_draws(GtkWidget*, cairo_t*, gpointer)
{
    static int drawn = 0;
    if (drawn < 20)
        base::startup_mark("view drawn " + std::to_string(++drawn));
    return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer)
{
    return nullptr; // new windows were turned away (or opened outside) by the policy
}

// Built in the answer's own buffer: a listing can be megabytes.
std::string reply_text(bool ok, std::string json)
{
    json.insert(0, ok ? "{\"ok\":" : "{\"err\":");
    json += '}';
    return json;
}

struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;

    PendingReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    ~PendingReply()
    {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    void send(std::string const& text)
    {
        // From bytes, not a C string: that path converted every character to
        // UTF-16 first, a third of a second on the main thread for a listing
        // of 50,000 sessions. JSON text holds no NUL, so nothing is cut.
        GBytes* bytes = g_bytes_new_static(text.data(), text.size());
        JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
        g_bytes_unref(bytes);
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer)
{
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    auto refuse = [&](std::string const& text) {
        pending->send(reply_text(false, json::encode(text)));
        return TRUE;
    };
    // The call's text is parsed once, in place, and its document goes on to
    // the command as it is: a long argument costs no further copies.
    char* raw = jsc_value_to_json(value, 0);
    std::string text = raw ? raw : "null";
    g_free(raw);
    auto doc = json::parse_owned(std::move(text));
    json::Value const* cmd = doc && doc->root().is_object() ? doc->root().find("cmd") : nullptr;
    if (!cmd || !cmd->is_string())
        return refuse("a call needs a command name");
    std::string_view name = cmd->as_string(); // in `doc`
    json::Value const* args = doc->root().find("args");

    // Only the app's own page may call: the policy keeps others out of the
    // view, this keeps a page that slipped in from reaching the commands.
    char const* page = webkit_web_view_get_uri(shell().view);
    if (!page || !is_app_uri(page))
        return refuse("Command " + excerpt(name) + " not allowed by ACL");

    if (name.starts_with("shell:")) {
        if (!is_facility(name))
            return refuse("Command " + excerpt(name) + " not allowed by ACL");
        call_facility(name, args, [pending](bool ok, std::string json) { pending->send(reply_text(ok, json)); });
        return TRUE;
    }
    base::startup_mark("call " + std::string(name));
    doc->descend(args ? *args : json::Value {});
    command::CallArgs call { std::move(doc).value() };
    bool handled = command::dispatch(name, std::move(call), [pending, mark = "answer " + std::string(name)](command::Reply answer) {
        // Task commands answer from a pool thread; the reply goes out on the main one.
        rt::post_main([pending, mark, answer = std::move(answer)]() mutable {
            std::size_t bytes = answer.json.size();
            pending->send(reply_text(answer.ok, std::move(answer.json)));
            base::startup_mark(mark);
            base::release_after_transient(bytes);
        });
    });
    if (!handled)
        return refuse(command::not_found_text(name));
    return TRUE;
}

// WebKit's own drop handling gives the page no paths: the view takes file
// drops itself and hands the paths over as events.
bool offers_uris(GdkDragContext* context)
{
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
        gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
        bool match = g_strcmp0(name, "text/uri-list") == 0;
        g_free(name);
        if (match)
            return true;
    }
    return false;
}

bool DRAG_INSIDE = false;

void drag_event(char const* kind, std::vector<std::string> const& paths = {})
{
    deliver_event("shell:drag_drop", std::string("{\"kind\":\"") + kind + "\",\"paths\":" + json::encode(paths) + "}");
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer)
{
    if (!offers_uris(context))
        return FALSE;
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    drag_event(DRAG_INSIDE ? "over" : "enter");
    DRAG_INSIDE = true;
    return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer)
{
    if (!offers_uris(context))
        return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    if (DRAG_INSIDE)
        drag_event("leave");
    DRAG_INSIDE = false;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer)
{
    if (!offers_uris(context))
        return FALSE;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint time, gpointer)
{
    if (!offers_uris(context))
        return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
        for (gchar** u = uris; *u; ++u) {
            if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
                paths.emplace_back(path);
                g_free(path);
            }
        }
        g_strfreev(uris);
    }
    DRAG_INSIDE = false;
    drag_event("drop", paths);
    gtk_drag_finish(context, TRUE, FALSE, time);
}

// The page draws its own tooltips: the engine's are redrawn only when the
// pointer moves, so one stayed on screen after its control was gone. The
// view's class handler would show it; the emission stops before it runs.
gboolean on_query_tooltip(GtkWidget* widget, gint, gint, gboolean, GtkTooltip*, gpointer)
{
    g_signal_stop_emission_by_name(widget, "query-tooltip");
    return FALSE;
}

// WebKit's own page menu offers Back, Forward, Stop and Reload; a reload
// drops the user out of the task onto a fresh page. The page's menus open
// from its own controls, so the engine's never shows.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
{
    return TRUE;
}

// A little after the page has loaded (its first list is drawn by then),
// start-up is over: the read-only pages only it read go back
// (base/memory.h).
constexpr guint START_UP_PAGES_AFTER_LOAD_S = 2;

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer)
{
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_load_changed), nullptr);
    g_timeout_add_seconds(START_UP_PAGES_AFTER_LOAD_S, [](gpointer) -> gboolean {
        base::release_start_up_pages();
        return G_SOURCE_REMOVE;
    }, nullptr);
}

// The page's process extension (page_extension.cpp) lies in lib/tolk
// beside the program's folder (build/src/lib/tolk, /usr/lib/tolk) or, for
// an unpacked update archive, under the program's own. Without it the
// page's process just keeps its start-up's pages.
constexpr char const* PAGE_EXTENSION = "tolk-page.so";

std::filesystem::path page_extension_dir()
{
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {};
    return update::page_extension_dir(exe.parent_path());
}

std::string user_dir(char const* base)
{
    return (std::filesystem::path(base) / "com.halvek.tolk" / "webkit").string();
}

} // namespace

WebKitWebView* create_view(Shell& s)
{
    // Persistent: the page keeps its preferences in local storage.
    std::string data_dir = user_dir(g_get_user_data_dir());
    std::string cache_dir = user_dir(g_get_user_cache_dir());
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    if (auto dir = page_extension_dir(); !dir.empty() && std::filesystem::is_regular_file(dir / PAGE_EXTENSION)) {
        webkit_web_context_set_web_extensions_directory(context, dir.c_str());
        // the library the extension loads bound to itself first, or none
        std::string self_bound = page_self_bound_library(prepare_rendering() == Rendering::Software);
        webkit_web_context_set_web_extensions_initialization_user_data(context, g_variant_new_string(self_bound.c_str()));
    }

    std::string app_scheme(APP_SCHEME), asset_scheme(ASSET_SCHEME);
    webkit_web_context_register_uri_scheme(context, app_scheme.c_str(), on_app_request, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(context, asset_scheme.c_str(), on_asset_request, nullptr, nullptr);
    // Secure and CORS-enabled, or crypto.subtle, the clipboard and fetches
    // between the two schemes fail.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (auto const& scheme : { app_scheme, asset_scheme }) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "tolk", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::tolk", G_CALLBACK(on_message), nullptr);
    WebKitUserScript* links = webkit_user_script_new(LINK_CLICK_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, links);
    webkit_user_script_unref(links);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(context);
    g_object_unref(content);

    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    if (prepare_rendering() == Rendering::Software)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_marks), nullptr);
    g_signal_connect(view, "draw", G_CALLBACK(on_first_draws), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(view, "query-tooltip", G_CALLBACK(on_query_tooltip), nullptr);
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), nullptr);
    (void)s;
    return view;
}

void deliver_event(std::string_view name, std::string const& payload_json)
{
    auto& s = shell();
    if (!s.view)
        return;
    // The payload is JSON from our own encoder, which is valid script text.
    std::string script = "window.__tolk_event && window.__tolk_event(" + json::encode(std::string(name)) + ", " + payload_json + ");";
    webkit_web_view_evaluate_javascript(s.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
}

} // namespace tolk::shell::detail
