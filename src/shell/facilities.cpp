// The shell facilities the page calls directly, under names that begin with
// "shell:". The table is the whole allow-list: any other "shell:" name is
// refused as not allowed.
#include "shell/dialog.h"
#include "shell/internal.h"
#include "store/home.h"
#include "json/codec.h"
#include "json/value.h"

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <vector>

namespace tolk::shell {

// is_facility walks this list up to the nullptr, which must stay last. A name added here also
// needs its branch in call_facility, because that is where the reply is made.
char const* const SHELL_FACILITIES[] = { "shell:open_dialog", "shell:open_url", "shell:reveal", "shell:window_state",
    "shell:set_badge", "shell:set_theme", "shell:set_zoom", nullptr };

struct DialogArgs {
    std::optional<std::string> title;
    bool directory = false;
    bool multiple = false;
    std::optional<std::string> defaultPath;
};
struct UrlArgs {
    std::string url;
};
struct RevealArgs {
    std::vector<std::string> paths;
};
// A missing count hides the badge, just as zero or a negative number does.
struct BadgeArgs {
    std::optional<std::int64_t> count;
};
struct ThemeArgs {
    std::optional<std::string> theme;
};
struct ZoomArgs {
    double factor = 1.0;
};
struct WindowStateAnswer {
    bool focused = false;
    bool fullscreen = false;
};

} // namespace tolk::shell

namespace tolk {
// A specialisation of json::RECORD has to stand in a namespace that encloses json, so tolk::shell
// is closed for these and opened again below. They must come before read_args first uses them.
template<>
inline constexpr auto json::RECORD<shell::DialogArgs> = json::record("DialogArgs",
    json::optional_omitted("title", &shell::DialogArgs::title), json::defaulted("directory", &shell::DialogArgs::directory),
    json::defaulted("multiple", &shell::DialogArgs::multiple), json::optional_omitted("defaultPath", &shell::DialogArgs::defaultPath));
template<>
inline constexpr auto json::RECORD<shell::UrlArgs> = json::record("UrlArgs", json::required("url", &shell::UrlArgs::url));
template<>
inline constexpr auto json::RECORD<shell::RevealArgs> = json::record("RevealArgs", json::required("paths", &shell::RevealArgs::paths));
template<>
inline constexpr auto json::RECORD<shell::BadgeArgs> = json::record("BadgeArgs", json::optional_omitted("count", &shell::BadgeArgs::count));
template<>
inline constexpr auto json::RECORD<shell::ThemeArgs> = json::record("ThemeArgs", json::optional_omitted("theme", &shell::ThemeArgs::theme));
template<>
inline constexpr auto json::RECORD<shell::ZoomArgs> = json::record("ZoomArgs", json::required("factor", &shell::ZoomArgs::factor));
template<>
inline constexpr auto json::RECORD<shell::WindowStateAnswer> = json::record("WindowStateAnswer",
    json::required("focused", &shell::WindowStateAnswer::focused), json::required("fullscreen", &shell::WindowStateAnswer::fullscreen));
} // namespace tolk

namespace tolk::shell::detail {

namespace {

// Zoom factors outside this range make the page unusable and are a typo's result.
constexpr double MIN_ZOOM = 0.25;
constexpr double MAX_ZOOM = 5.0;

constexpr std::string_view OPENER_SCOPE[] = { "mailto:", "tel:", "http://", "https://" };

// Missing or null arguments are decoded as {}. When decoding fails, the error reply has already
// gone out through respond, so a caller that gets nullopt must not reply again.
template<class T>
std::optional<T> read_args(json::Value const* args, std::string_view name, Respond const& respond)
{
    static auto const EMPTY = json::parse("{}");
    auto decoded = json::decode_value<T>(args && !args->is_null() ? *args : EMPTY.value().root());
    if (!decoded) {
        respond(false, json::encode("invalid args for " + std::string(name) + ": " + decoded.error().text()));
        return std::nullopt;
    }
    return std::move(decoded).value();
}

void ok_null(Respond const& respond)
{
    respond(true, "null");
}

// Carries what the reply needs from open_dialog to on_dialog_response, as the signal's user data.
// Allocated with new there and deleted here by the handler's unique_ptr.
struct DialogCall {
    GtkFileChooserNative* dialog;
    bool multiple;
    Respond respond;
};

// The answer's shape follows the request, not the number of files: picking only /a/b.txt gives
// ["/a/b.txt"] when multiple was set and "/a/b.txt" when it was not. Cancelling gives null.
void on_dialog_response(GtkNativeDialog* native, gint response, gpointer data)
{
    std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
        for (GSList* f = files; f; f = f->next) {
            // GTK hands over both the list and its strings: each name is copied and then freed
            // here, since g_slist_free releases only the links.
            paths.emplace_back(static_cast<char*>(f->data));
            g_free(f->data);
        }
        g_slist_free(files);
    }
    // A native dialog belongs to no parent widget, so the reference from
    // gtk_file_chooser_native_new is what kept it alive until now.
    g_object_unref(native);
    // Not only a cancel ends here: GTK leaves out chosen files that have no local path, so an
    // accepted dialog can yield an empty list too.
    if (paths.empty())
        call->respond(true, "null");
    else if (call->multiple)
        call->respond(true, json::encode(paths));
    else
        call->respond(true, json::encode(paths.front()));
}

// The folder dialog's start when the page names none: GTK's own start is
// "Recent", where no folder is open to choose.
std::filesystem::path default_folder()
{
    // Without an app directory, or when the project list cannot be read, projects stays empty and
    // folder_dialog_start falls back to the user's home. A failed read never stops the dialog from
    // opening.
    auto home = store::sync::get_home_app_dir();
    std::vector<store::projects::Project> projects;
    if (home) {
        auto read = store::read_json_blocking<std::vector<store::projects::Project>>(*home / "projects.json");
        if (read)
            projects = std::move(read).value();
        else
            std::fprintf(stderr, "[folder dialog err] %s\n", read.error().text().c_str());
    }
    return folder_dialog_start(projects, g_get_home_dir());
}

// Returns as soon as the dialog is shown. The reply comes later from on_dialog_response, which by
// then owns respond.
void open_dialog(DialogArgs const& args, Respond respond)
{
    auto action = args.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* native = gtk_file_chooser_native_new(args.title ? args.title->c_str() : nullptr, shell().window, action, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(native), args.multiple);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    // An existing directory is opened itself. Anything else is taken as a file: for
    // /home/a/notes.txt the chooser goes to /home/a and selects notes.txt.
    if (args.defaultPath) {
        if (g_file_test(args.defaultPath->c_str(), G_FILE_TEST_IS_DIR))
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(native), args.defaultPath->c_str());
        else
            gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(native), args.defaultPath->c_str());
    } else if (args.directory) {
        // Only folder dialogs need this; a file dialog without a defaultPath keeps GTK's own
        // start.
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(native), default_folder().c_str());
    }
    auto* call = new DialogCall { native, args.multiple, std::move(respond) };
    g_signal_connect(native, "response", G_CALLBACK(on_dialog_response), call);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// Opens the folder that holds the path, even when the path is a directory itself: /home/a/docs
// opens /home/a. A relative path gives no URI, and then nothing is opened.
void open_folder(std::string const& path)
{
    gchar* parent = g_path_get_dirname(path.c_str());
    gchar* uri = g_filename_to_uri(parent, nullptr, nullptr);
    if (uri && !g_app_info_launch_default_for_uri(uri, nullptr, nullptr))
        std::fprintf(stderr, "[reveal err] cannot open %s\n", parent);
    g_free(uri);
    g_free(parent);
}

// The file manager selects the items when it speaks FileManager1; without
// one on the bus, the folder opens in whatever handles directories.
void reveal(std::vector<std::string> paths)
{
    // The fallbacks below use paths.front(), which needs at least one element.
    if (paths.empty())
        return;
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (auto const& p : paths) {
        gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
        if (uri)
            g_variant_builder_add(&uris, "s", uri);
        g_free(uri);
    }
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) {
        // On the normal path g_variant_new consumes the builder; here nothing has, so its memory
        // must be released by hand.
        g_variant_builder_clear(&uris);
        open_folder(paths.front());
        return;
    }
    // The answer arrives after reveal has returned and paths is gone, so the callback gets its own
    // copy of the first path and deletes it.
    auto* first = new std::string(paths.front());
    // The signature "(ass)" is the array of URIs followed by a startup id, left empty. The call is
    // asynchronous, so the main loop keeps running while the file manager gets up to 5000 ms to
    // answer.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::string> path(static_cast<std::string*>(data));
            GError* error = nullptr;
            GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (answer)
                g_variant_unref(answer);
            else {
                // Every failure lands here, a missing service as well as a timeout. The fallback
                // shows only the first item's folder, even if the paths lie in several.
                g_error_free(error);
                open_folder(*path);
            }
        },
        first);
    // Gives back only the reference from g_bus_get_sync; the pending call holds its own on the
    // connection.
    g_object_unref(bus);
}

// Docks that show counts listen for the LauncherEntry signal; others ignore it.
void set_badge(std::optional<std::int64_t> count)
{
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        return;
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // The count is sent even when hidden: 3 goes out as 3 and visible, while 0 or no count goes
    // out as 0 and not visible, which clears a number shown earlier.
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count.has_value() && *count > 0));
    // With no destination name the signal is broadcast to whoever listens. Nobody answers it, so
    // set_badge has no result to report.
    g_dbus_connection_emit_signal(bus, nullptr, "/com/halvek/tolk", "com.canonical.Unity.LauncherEntry", "Update",
        g_variant_new("(sa{sv})", "application://tolk.desktop", &props), nullptr);
    g_object_unref(bus);
}

} // namespace

Result<void> open_url_in_scope(std::string const& url)
{
    for (auto prefix : OPENER_SCOPE) {
        if (url.starts_with(prefix))
            return shell().options.open_external(url);
    }
    return Fail("Not allowed to open url " + url);
}

bool is_facility(std::string_view name)
{
    for (char const* const* f = SHELL_FACILITIES; *f; ++f) {
        if (name == *f)
            return true;
    }
    return false;
}

// Expects a name that is_facility accepts; no branch answers any other. Each branch sends one
// reply: read_args does it for bad arguments, open_dialog takes respond along for later, and the
// others reply before returning.
void call_facility(std::string_view name, json::Value const* args, Respond respond)
{
    auto& s = shell();
    if (name == "shell:open_dialog") {
        if (auto a = read_args<DialogArgs>(args, name, respond))
            open_dialog(*a, std::move(respond));
    } else if (name == "shell:open_url") {
        if (auto a = read_args<UrlArgs>(args, name, respond)) {
            auto opened = open_url_in_scope(a->url);
            if (opened)
                ok_null(respond);
            else
                respond(false, json::encode(opened.error().text()));
        }
    } else if (name == "shell:reveal") {
        if (auto a = read_args<RevealArgs>(args, name, respond)) {
            // The success reply does not wait for the file manager. A failure after this point
            // leads to the folder fallback or a log line, not to an error for the page.
            reveal(std::move(a->paths));
            ok_null(respond);
        }
    } else if (name == "shell:window_state") {
        respond(true, json::encode(WindowStateAnswer { .focused = bool(gtk_window_is_active(s.window)), .fullscreen = s.fullscreen }));
    } else if (name == "shell:set_badge") {
        if (auto a = read_args<BadgeArgs>(args, name, respond)) {
            set_badge(a->count);
            ok_null(respond);
        }
    } else if (name == "shell:set_theme") {
        if (auto a = read_args<ThemeArgs>(args, name, respond)) {
            // Any string other than "dark" counts as light; no theme at all goes back to the
            // preference held in prefer_dark_initial.
            gboolean dark = a->theme ? *a->theme == "dark" : s.prefer_dark_initial;
            // Every set reloads the theme and restyles the window, changed or
            // not: at start-up, where the page sets the theme it already has,
            // that held the replies behind it back.
            gboolean now = FALSE;
            g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &now, nullptr);
            if (bool(now) != bool(dark))
                g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
            // Only the two known names are remembered. Another string, say "sepia", shows as light
            // now but is stored as none, like a missing theme.
            keep_theme(a->theme && (*a->theme == "dark" || *a->theme == "light") ? a->theme : std::nullopt);
            ok_null(respond);
        }
    } else if (name == "shell:set_zoom") {
        if (auto a = read_args<ZoomArgs>(args, name, respond)) {
            // NaN compares false with both limits and would pass the range test alone, hence
            // isfinite. The limits themselves are accepted: 5.0 is set, 5.1 is refused.
            if (!std::isfinite(a->factor) || a->factor < MIN_ZOOM || a->factor > MAX_ZOOM) {
                respond(false, json::encode(std::string("zoom factor out of range")));
                return;
            }
            webkit_web_view_set_zoom_level(s.view, a->factor);
            ok_null(respond);
        }
    }
}

} // namespace tolk::shell::detail

namespace tolk::shell {

// If /work/b was selected last, the result is /work. When /work no longer exists the answer is
// home at once; the next most recent project is not tried.
std::filesystem::path folder_dialog_start(std::vector<store::projects::Project> const& projects, std::filesystem::path const& home)
{
    store::projects::Project const* last = nullptr;
    // The stamps are RFC 3339 in UTC, written by one clock: their text
    // order is their time order.
    for (auto const& p : projects)
        if (!last || p.lastSelected > last->lastSelected)
            last = &p;
    if (last) {
        // With an error_code, is_directory returns false for a path it cannot examine instead of
        // throwing, so that case also ends at home. A bare name such as "b" has an empty parent
        // and does the same.
        std::error_code ec;
        auto parent = std::filesystem::path(last->path).parent_path();
        if (!parent.empty() && std::filesystem::is_directory(parent, ec))
            return parent;
    }
    return home;
}

} // namespace tolk::shell
