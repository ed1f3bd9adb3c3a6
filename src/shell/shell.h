#pragma once
// The desktop shell: GTK on the main thread, one window "main" with a web
// view showing the packed front end, the bridge between its page and the
// command dispatcher, menus, quit handling and notifications.
#include "base/fail.h"
#include "shell/assets.h"

#include <functional>
#include <string>

namespace tolk::shell {

struct Options {
    AssetTable assets;
    // Runs once on the main thread when the loop is ready.
    std::function<void()> setup;
    // Ends the process; the default flushes stdio and _exits without
    // running destructors (tasks may still hold the pools).
    std::function<void(int status)> exit;
    // Opens an address outside the app in the system's handler; the default
    // uses the desktop's default application. Only called inside the scope.
    // Fails with the desktop's reason (no default browser, say).
    std::function<Result<void>(std::string const& url)> open_external;
    // Called with the WebKitWebView* before the page loads (benchmarks).
    std::function<void(void* web_view)> on_view;
    // Runs on the main thread once the page's load is asked and the
    // environment put back, before the window is put together: work the
    // page's first asks wait for starts here.
    std::function<void()> page_asked;
};

// One application per home (~/.tolk): the first start takes the lock and
// listens for later ones; a later start asks it to show its window (Other)
// and should end, or finds it silent (Silent: it holds the lock but does
// not answer). Call before start(); the listener runs in the GLib main loop.
enum class Instance { First, Other, Silent };
Result<Instance> claim_instance();

// Initialises GTK, installs the main poster and the event sink, creates the
// window and starts loading the page. Main thread, once per process.
void start(Options options);
// start, then the GTK main loop; returns only if the exit hook returns.
int run(Options options);

// Any thread: writes the window state, then ends through the exit hook.
void request_exit();
// Any thread: un-minimises, shows and focuses the main window.
void activate_window();

// The names the page may call directly, beside the back end's commands.
extern char const* const SHELL_FACILITIES[];

} // namespace tolk::shell
