#pragma once
// The main window and its web view, for tests and benchmarks that drive them.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tolk::shell {

GtkWindow* main_window();
WebKitWebView* main_view();
// Lies over the main view, the size of its page; the browser host places
// its tab views in it. Input outside its children reaches the page below.
GtkFixed* browser_layer();

} // namespace tolk::shell
