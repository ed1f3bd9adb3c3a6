#pragma once
// The main window and its web view, for tests and benchmarks that drive them.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tolk::shell {

GtkWindow* main_window();
WebKitWebView* main_view();

} // namespace tolk::shell
