#pragma once
// Shared by the shell's own files; includes GTK and WebKit.
#include "shell/resources.h"
#include "shell/shell.h"
#include "base/fail.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolk::json {
class Value;
}

namespace tolk::shell::detail {

struct Geometry {
    int width = 1200;
    int height = 800;
    std::optional<int> x;
    std::optional<int> y;
};

struct Shell {
    Options options;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    GtkFixed* browser_layer = nullptr; // over the view, for the browser's tab views
    Geometry normal;        // last size and position while neither maximised nor full screen
    bool maximized = false;
    bool fullscreen = false;
    bool prefer_dark_initial = false;
    // The theme the page last set ("light", "dark"; none: the system's), kept
    // beside the window's size: the next start draws its first frame in it.
    std::optional<std::string> theme;
    bool exiting = false;
};

Shell& shell();

// webview.cpp
WebKitWebView* create_view(Shell& s);
void deliver_event(std::string_view name, std::string const& payload_json);

// facilities.cpp: the page's direct calls ("shell:…"). `respond` runs once
// on the main thread with the reply's JSON ({"ok":..} / {"err":..} body).
using Respond = std::function<void(bool ok, std::string json)>;
bool is_facility(std::string_view name);
void call_facility(std::string_view name, json::Value const* args, Respond respond);
// The opener's scope: mailto:, tel:, http://, https://.
Result<void> open_url_in_scope(std::string const& url);

// clipboard.cpp: pastes into the composer read the X clipboard through GTK.
void install_clipboard_reader();

// app_icons.cpp: draws the icons of the applications the agents list.
void install_app_icons();

// x_errors.cpp: an X error that no trap claims is logged, not fatal.
void keep_x_errors_nonfatal();

// window.cpp
std::filesystem::path window_state_path();
void save_window_state();
// The page set the window's theme: remembered for the next start's first frame.
void keep_theme(std::optional<std::string> theme);

} // namespace tolk::shell::detail
