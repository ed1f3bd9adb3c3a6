#pragma once
// The browser host of the window, on WebKitGTK: one web view per tab, shown
// in a GtkFixed that lies over the main window's page, the other tabs in
// offscreen windows of their own, where they keep rendering and take input.
#include "browser/host.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string_view>

namespace tolk::browser {

// Creates the host over `layer` and installs it. `front` is the front end's
// view, which gets the keyboard focus back when a focused tab is hidden.
// `software_rendering`: the display has no GPU, and the tabs draw without
// GL compositing as the window's own page does. Main thread, once per
// process; the host lives until the process ends.
Host& install_webkit_host(GtkFixed* layer, GtkWidget* front, bool software_rendering = false);

// A session id names its profile directory: letters, digits, '-' and '_',
// at most 128 of them.
bool valid_session_id(std::string_view session_id);
// ~/.tolk/browser/<session id>; none for an invalid id or without a home.
std::optional<std::filesystem::path> profile_dir(std::string const& session_id);

// The tab's view, for tests and benchmarks; main thread.
WebKitWebView* view_of(std::int32_t tab);

} // namespace tolk::browser
