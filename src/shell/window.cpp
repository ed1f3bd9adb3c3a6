// The main window: creation from the fixed configuration, its saved state,
// the header-bar menu, close requests and the exit path.
#include "base/marks.h"
#include "command/emit.h"
#include "shell/internal.h"
#include "shell/quit.h"
#include "shell/page_preload.h"
#include "shell/rendering.h"
#include "json/codec.h"
#include "rt/runtime.h"
#include "store/home.h"
#include "workspace/files.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tolk::shell {

struct SavedWindow {
    int width = 0;
    int height = 0;
    std::optional<int> x;
    std::optional<int> y;
    bool maximized = false;
    bool fullscreen = false;
};

struct WindowStateFile {
    std::optional<SavedWindow> main;
    std::optional<std::string> theme;
};

} // namespace tolk::shell

namespace tolk {
template<>
inline constexpr auto json::RECORD<shell::SavedWindow> = json::record("SavedWindow",
    json::required("width", &shell::SavedWindow::width),
    json::required("height", &shell::SavedWindow::height),
    json::optional_omitted("x", &shell::SavedWindow::x),
    json::optional_omitted("y", &shell::SavedWindow::y),
    json::defaulted("maximized", &shell::SavedWindow::maximized),
    json::defaulted("fullscreen", &shell::SavedWindow::fullscreen));

template<>
inline constexpr auto json::RECORD<shell::WindowStateFile> = json::record("WindowStateFile",
    json::optional("main", &shell::WindowStateFile::main),
    json::optional_omitted("theme", &shell::WindowStateFile::theme));
} // namespace tolk

namespace tolk::shell {

namespace {

constexpr int DEFAULT_WIDTH = 1200;
constexpr int DEFAULT_HEIGHT = 800;
constexpr int MIN_WIDTH = 720;
constexpr int MIN_HEIGHT = 480;
constexpr char const* APP_IDENTIFIER = "com.halvek.tolk";

gboolean run_posted(gpointer data)
{
    auto* fn = static_cast<std::function<void()>*>(data);
    (*fn)();
    delete fn;
    return G_SOURCE_REMOVE;
}

void post_to_gtk(std::function<void()> fn)
{
    // g_main_context_invoke would run at once when called on the main
    // thread; post_main promises "later", so always queue.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), nullptr);
}

// Wayland keeps window positions to itself: gtk_window_move is ignored and
// the position reads 0,0, so it is neither saved nor restored there.
bool positions_work()
{
    GdkDisplay* display = gdk_display_get_default();
    return display && std::string_view(G_OBJECT_TYPE_NAME(display)) == "GdkX11Display";
}

std::optional<WindowStateFile> read_window_state()
{
    auto text = store::sync::read_json_text(detail::window_state_path());
    if (!text || !text.value())
        return std::nullopt;
    auto file = json::decode<WindowStateFile>(*text.value());
    if (!file)
        return std::nullopt;
    return std::move(file.value());
}

// The dark theme's page background (the default theme's), for the frames
// before the page paints: the view's own is white.
constexpr GdkRGBA DARK_PAGE { .red = 0.039, .green = 0.039, .blue = 0.039, .alpha = 1.0 };

// Before the window's first frame: a stored dark theme never shows light,
// neither GTK's header bar nor the view before the page paints.
void draw_in_stored_theme(detail::Shell& s)
{
    if (!s.theme)
        return;
    bool dark = *s.theme == "dark";
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", gboolean(dark), nullptr);
    if (dark)
        webkit_web_view_set_background_color(s.view, &DARK_PAGE);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer)
{
    quit::request();
    return TRUE; // the window stays; the front end answers the quit request
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer)
{
    auto& s = detail::shell();
    if (!s.maximized && !s.fullscreen) {
        gtk_window_get_size(s.window, &s.normal.width, &s.normal.height);
        if (positions_work()) {
            int x = 0, y = 0;
            gtk_window_get_position(s.window, &x, &y);
            s.normal.x = x;
            s.normal.y = y;
        }
    }
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer)
{
    auto& s = detail::shell();
    s.maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    bool fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
    if (fullscreen != s.fullscreen) {
        s.fullscreen = fullscreen;
        detail::deliver_event("shell:resized", std::string("{\"fullscreen\":") + (fullscreen ? "true" : "false") + "}");
    }
    return FALSE;
}

void on_active(GObject*, GParamSpec*, gpointer)
{
    bool active = gtk_window_is_active(detail::shell().window);
    detail::deliver_event("shell:focus", active ? "true" : "false");
}

void on_size_allocate(GtkWidget*, GdkRectangle*, gpointer)
{
    static int last_width = -1, last_height = -1;
    auto& s = detail::shell();
    int width = gtk_widget_get_allocated_width(GTK_WIDGET(s.view));
    int height = gtk_widget_get_allocated_height(GTK_WIDGET(s.view));
    if (width == last_width && height == last_height)
        return;
    last_width = width;
    last_height = height;
    detail::deliver_event("shell:resized", std::string("{\"fullscreen\":") + (s.fullscreen ? "true" : "false") + "}");
}

void toggle_fullscreen()
{
    auto& s = detail::shell();
    if (s.fullscreen)
        gtk_window_unfullscreen(s.window);
    else
        gtk_window_fullscreen(s.window);
}

// The icon ships in the packed front end; no icon theme here knows "tolk",
// so naming it gave the About dialog a broken image. It is read as a PNG
// drawn from icon.svg at this size: the SVG loader brought librsvg into
// the window's process, some 6 MB resident for one picture.
constexpr std::string_view APP_ICON_KEY = "/icon-128.png";
constexpr int ABOUT_ICON_SIZE = 128;

GdkPixbuf* app_icon(int size)
{
    auto const& assets = detail::shell().options.assets;
    auto const* row = find_asset(assets, APP_ICON_KEY);
    if (!row)
        return nullptr;
    auto bytes = asset_bytes(assets, *row);
    if (!bytes)
        return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    gdk_pixbuf_loader_set_size(loader, size, size);
    GError* error = nullptr;
    bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<guchar const*>(bytes->data()), bytes->size(), &error)
        && gdk_pixbuf_loader_close(loader, &error);
    GdkPixbuf* pixbuf = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf)
        g_object_ref(pixbuf);
    else
        std::fprintf(stderr, "[app icon err] %s\n", error ? error->message : "no image");
    g_clear_error(&error);
    g_object_unref(loader);
    return pixbuf;
}

void show_about()
{
    auto& s = detail::shell();
    GdkPixbuf* logo = app_icon(ABOUT_ICON_SIZE);
    gtk_show_about_dialog(s.window, "program-name", "Tolk", "version", TOLK_VERSION, "logo", logo, nullptr);
    if (logo)
        g_object_unref(logo);
}

// The Edit items and the engine's editing commands they run.
struct EditItem {
    char const* id;
    char const* label;
    char const* accel;
    char const* command;
};
constexpr EditItem EDIT_ITEMS[] = {
    { "undo", "Undo", "<Primary>z", WEBKIT_EDITING_COMMAND_UNDO },
    { "redo", "Redo", "<Primary><Shift>z", WEBKIT_EDITING_COMMAND_REDO },
    { "cut", "Cut", "<Primary>x", WEBKIT_EDITING_COMMAND_CUT },
    { "copy", "Copy", "<Primary>c", WEBKIT_EDITING_COMMAND_COPY },
    { "paste", "Paste", "<Primary>v", WEBKIT_EDITING_COMMAND_PASTE },
    { "select_all", "Select All", "<Primary>a", WEBKIT_EDITING_COMMAND_SELECT_ALL },
};

// The web view that last had the keyboard (the app's page or a browser
// tab): the menu's popover takes the focus while it is open, so the Edit
// items act on the view the user was in. Cleared when that view goes.
WebKitWebView* EDIT_TARGET = nullptr;

void on_set_focus(GtkWindow*, GtkWidget* widget, gpointer)
{
    if (!widget || !WEBKIT_IS_WEB_VIEW(widget) || WEBKIT_WEB_VIEW(widget) == EDIT_TARGET)
        return;
    if (EDIT_TARGET)
        g_object_remove_weak_pointer(G_OBJECT(EDIT_TARGET), reinterpret_cast<gpointer*>(&EDIT_TARGET));
    EDIT_TARGET = WEBKIT_WEB_VIEW(widget);
    g_object_add_weak_pointer(G_OBJECT(EDIT_TARGET), reinterpret_cast<gpointer*>(&EDIT_TARGET));
}

void edit(char const* command)
{
    WebKitWebView* view = EDIT_TARGET ? EDIT_TARGET : detail::shell().view;
    if (view)
        webkit_web_view_execute_editing_command(view, command);
}

// Menu items by id, as the header-bar menu and the accelerators name them.
void menu_item(std::string_view id)
{
    for (auto const& item : EDIT_ITEMS)
        if (id == item.id)
            return edit(item.command);

    if (id == "check_update")
        command::emit_null("check_update_requested");
    else if (id == "quit")
        quit::request();
    else if (id == "fullscreen")
        toggle_fullscreen();
    else if (id == "about")
        show_about();
}

void on_action(GSimpleAction* action, GVariant*, gpointer)
{
    menu_item(g_action_get_name(G_ACTION(action)));
}

GtkWidget* build_header_bar(GtkWindow* window)
{
    GSimpleActionGroup* actions = g_simple_action_group_new();
    std::vector<char const*> ids { "about", "check_update", "fullscreen", "quit" };
    for (auto const& item : EDIT_ITEMS)
        ids.push_back(item.id);
    for (char const* id : ids) {
        GSimpleAction* action = g_simple_action_new(id, nullptr);
        g_signal_connect(action, "activate", G_CALLBACK(on_action), nullptr);
        g_action_map_add_action(G_ACTION_MAP(actions), G_ACTION(action));
        g_object_unref(action);
    }
    g_signal_connect(window, "set-focus", G_CALLBACK(on_set_focus), nullptr);
    gtk_widget_insert_action_group(GTK_WIDGET(window), "win", G_ACTION_GROUP(actions));
    g_object_unref(actions);

    GMenu* menu = g_menu_new();
    GMenu* first = g_menu_new();
    g_menu_append(first, "About Tolk", "win.about");
    g_menu_append(first, "Check for Updates…", "win.check_update");
    // The keys are shown, not bound: the page gets them as it always did
    // (its paste reads pictures and files off the clipboard itself).
    GMenu* edit_menu = g_menu_new();
    GMenu* history = g_menu_new();
    GMenu* clipboard = g_menu_new();
    for (auto const& item : EDIT_ITEMS) {
        GMenuItem* entry = g_menu_item_new(item.label, (std::string("win.") + item.id).c_str());
        g_menu_item_set_attribute(entry, "accel", "s", item.accel);
        g_menu_append_item(std::string_view(item.id) == "undo" || std::string_view(item.id) == "redo" ? history : clipboard, entry);
        g_object_unref(entry);
    }
    g_menu_append_section(edit_menu, nullptr, G_MENU_MODEL(history));
    g_menu_append_section(edit_menu, nullptr, G_MENU_MODEL(clipboard));
    g_object_unref(history);
    g_object_unref(clipboard);
    GMenu* editing = g_menu_new();
    g_menu_append_submenu(editing, "Edit", G_MENU_MODEL(edit_menu));
    g_object_unref(edit_menu);
    GMenu* view = g_menu_new();
    GMenuItem* full = g_menu_item_new("Full Screen", "win.fullscreen");
    g_menu_item_set_attribute(full, "accel", "s", "F11");
    g_menu_append_item(view, full);
    g_object_unref(full);
    GMenu* last = g_menu_new();
    GMenuItem* quit_item = g_menu_item_new("Quit Tolk", "win.quit");
    g_menu_item_set_attribute(quit_item, "accel", "s", "<Primary>q");
    g_menu_append_item(last, quit_item);
    g_object_unref(quit_item);
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(first));
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(editing));
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(view));
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(last));
    g_object_unref(first);
    g_object_unref(editing);
    g_object_unref(view);
    g_object_unref(last);

    GtkWidget* button = gtk_menu_button_new();
    gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(button), G_MENU_MODEL(menu));
    gtk_button_set_image(GTK_BUTTON(button), gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
    g_object_unref(menu);

    GtkWidget* header = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
    gtk_header_bar_pack_end(GTK_HEADER_BAR(header), button);
    gtk_widget_show_all(header);

    // Accelerators act before the web view sees the key, like the menu's.
    GtkAccelGroup* accels = gtk_accel_group_new();
    gtk_accel_group_connect(accels, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0),
        g_cclosure_new(G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType) -> gboolean {
            menu_item("quit");
            return TRUE;
        }),
            nullptr, nullptr));
    gtk_accel_group_connect(accels, GDK_KEY_F11, GdkModifierType(0), GtkAccelFlags(0),
        g_cclosure_new(G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType) -> gboolean {
            menu_item("fullscreen");
            return TRUE;
        }),
            nullptr, nullptr));
    gtk_window_add_accel_group(window, accels);
    g_object_unref(accels);
    return header;
}

void default_exit(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

Result<void> default_open_external(std::string const& url)
{
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::fprintf(stderr, "[open url err] %s\n", error->message);
        Fail fail(error->message);
        g_error_free(error);
        return fail;
    }
    return {};
}

} // namespace

namespace detail {

Shell& shell()
{
    static Shell* const SHELL = new Shell; // lives until _exit
    return *SHELL;
}

std::filesystem::path window_state_path()
{
    return std::filesystem::path(g_get_user_config_dir()) / APP_IDENTIFIER / ".window-state.json";
}

void save_window_state()
{
    auto& s = shell();
    if (!s.window)
        return;
    SavedWindow saved { .width = s.normal.width, .height = s.normal.height, .x = s.normal.x, .y = s.normal.y,
        .maximized = s.maximized, .fullscreen = s.fullscreen };
    auto path = window_state_path();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    auto written = store::sync::write_atomic(path, json::encode(WindowStateFile { .main = saved, .theme = s.theme }));
    if (!written)
        std::fprintf(stderr, "[window state save err] %s\n", written.error().text().c_str());
}

void keep_theme(std::optional<std::string> theme)
{
    auto& s = shell();
    if (theme == s.theme)
        return;
    s.theme = std::move(theme);
    save_window_state();
}

} // namespace detail

void start(Options options)
{
    auto& s = detail::shell();
    if (!options.exit)
        options.exit = default_exit;
    if (!options.open_external)
        options.open_external = default_open_external;
    s.options = std::move(options);

    // Decided in main already; here for programs that start the shell alone.
    prepare_rendering();
    prepare_page_preload();
    gtk_init(nullptr, nullptr);
    base::startup_mark("gtk ready");
    detail::keep_x_errors_nonfatal();
    release_display_probe();
    g_set_prgname("tolk");
    g_set_application_name("Tolk");
    rt::set_main_poster(post_to_gtk);
    command::set_event_sink([](std::string_view name, std::string const& payload) {
        rt::post_main([name = std::string(name), payload] { detail::deliver_event(name, payload); });
    });
    // Loading starts the page's processes, the longest step of start-up:
    // begun before the window itself is put together (icons, header bar,
    // saved size), which the page's process does not wait for.
    // The system's own preference, before a stored theme changes it: the page's
    // "follow the system" goes back to it.
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &s.prefer_dark_initial, nullptr);
    auto saved_file = read_window_state();
    s.theme = saved_file ? saved_file->theme : std::nullopt;
    if (s.theme && *s.theme != "dark" && *s.theme != "light")
        s.theme.reset();
    s.view = detail::create_view(s);
    draw_in_stored_theme(s);
    restore_egl_vendors();
    if (s.options.on_view)
        s.options.on_view(s.view);
    webkit_web_view_load_uri(s.view, (std::string(APP_ORIGIN) + "/index.html").c_str());
    restore_gl_environment();
    restore_page_preload();
    base::startup_mark("page asked");
    if (s.options.page_asked)
        s.options.page_asked();
    detail::install_app_icons();
    detail::install_clipboard_reader();
    // A project's video lies outside the asset scope: the viewer's answer
    // is what lets the page load it.
    workspace::files::set_allow_local_file([](std::string const& canonical) -> Result<void> {
        allow_asset_file(canonical);
        return {};
    });

    s.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(s.window, "Tolk");
    gtk_window_set_titlebar(s.window, build_header_bar(s.window));
    if (GdkPixbuf* icon = app_icon(ABOUT_ICON_SIZE)) {
        gtk_window_set_icon(s.window, icon);
        g_object_unref(icon);
    }

    auto saved = saved_file ? saved_file->main : std::nullopt;
    int width = saved ? std::max(saved->width, MIN_WIDTH) : DEFAULT_WIDTH;
    int height = saved ? std::max(saved->height, MIN_HEIGHT) : DEFAULT_HEIGHT;
    gtk_window_set_default_size(s.window, width, height);
    s.normal.width = width;
    s.normal.height = height;
    if (saved && saved->x && saved->y && positions_work()) {
        gtk_window_move(s.window, *saved->x, *saved->y);
        s.normal.x = saved->x;
        s.normal.y = saved->y;
    }
    if (saved && saved->maximized)
        gtk_window_maximize(s.window);
    if (saved && saved->fullscreen)
        gtk_window_fullscreen(s.window);

    // The page area, not the whole window, keeps the configured minimum.
    gtk_widget_set_size_request(GTK_WIDGET(s.view), MIN_WIDTH, MIN_HEIGHT);
    // The browser's tab views lie over the page in a layer that lets input
    // through where it has no child.
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(s.view));
    s.browser_layer = GTK_FIXED(gtk_fixed_new());
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), GTK_WIDGET(s.browser_layer));
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), GTK_WIDGET(s.browser_layer), TRUE);
    gtk_container_add(GTK_CONTAINER(s.window), overlay);

    g_signal_connect(s.window, "delete-event", G_CALLBACK(on_delete), nullptr);
    g_signal_connect(s.window, "configure-event", G_CALLBACK(on_configure), nullptr);
    g_signal_connect(s.window, "window-state-event", G_CALLBACK(on_window_state), nullptr);
    g_signal_connect(s.window, "notify::is-active", G_CALLBACK(on_active), nullptr);
    g_signal_connect(s.view, "size-allocate", G_CALLBACK(on_size_allocate), nullptr);

    gtk_widget_show_all(GTK_WIDGET(s.window));
    gtk_widget_grab_focus(GTK_WIDGET(s.view));
    base::startup_mark("window shown");

    if (s.options.setup) {
        rt::post_main([] {
            auto& sh = detail::shell();
            if (sh.options.setup)
                sh.options.setup();
            base::startup_mark("set up");
        });
    }
}

int run(Options options)
{
    start(std::move(options));
    gtk_main();
    return 0;
}

void request_exit()
{
    rt::post_main([] {
        auto& s = detail::shell();
        if (s.exiting)
            return;
        s.exiting = true;
        detail::save_window_state();
        s.options.exit(0);
    });
}

void activate_window()
{
    rt::post_main([] {
        auto& s = detail::shell();
        if (!s.window)
            return;
        gtk_window_deiconify(s.window);
        gtk_widget_show(GTK_WIDGET(s.window));
        gtk_window_present(s.window);
    });
}

} // namespace tolk::shell

#include "shell/window.h"

namespace tolk::shell {

GtkWindow* main_window() { return detail::shell().window; }
WebKitWebView* main_view() { return detail::shell().view; }
GtkFixed* browser_layer() { return detail::shell().browser_layer; }

} // namespace tolk::shell
