#pragma once
// The browser host: each session's tabs, one web view per tab, and the
// DevTools-style message road the automation drives them by. Everything that
// touches a view runs on the main thread; these functions post there.
#include "base/fail.h"
#include "rt/async.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolk::browser {

// The answer of a build, or a moment, without a browser. Failures here are
// plain texts: a Fail whose one message the caller shows as it stands.
inline constexpr std::string_view NOT_AVAILABLE = "Chromium is not available in this build";

struct TabInfo {
    std::int32_t id = 0;
    std::string url;
    std::string title;
    bool active = false;
    std::string favicon;
    bool loading = false;
    bool can_go_back = false;
    bool can_go_forward = false;
    std::optional<std::string> error;
};

// The placement of the page area over the main window, in the window's
// units, top-left origin, as the front end reports it.
struct Layout {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool visible = false;
};

struct TabState {
    std::string url;
    std::string title;
    bool loading = false;
    // The last load's failure, as the engine words it; none once a load is
    // asked for again.
    std::optional<std::string> error;
};

using DevToolsObserver = std::function<void(std::int32_t tab, std::int32_t message_id, bool success, std::string result)>;

class Host {
public:
    virtual ~Host() = default;

    // The session's tabs in its tab order; empty when it has none.
    virtual std::vector<TabInfo> tabs_of(std::string const& session_id) = 0;
    virtual std::optional<std::int32_t> active_id(std::string const& session_id) = 0;
    // Copied under the lock of the tab table; none for an unknown tab.
    virtual std::optional<TabState> tab_state(std::int32_t tab) = 0;

    // Posts `op` to the main thread; fails with NOT_AVAILABLE while no
    // window hosts the browser.
    virtual Ok on_main(std::function<void()> op) = 0;
    // Makes a hidden tab's view render off screen, so input reaches it.
    virtual void reveal(std::int32_t tab) = 0;
    // Places every view where the last reported layout has it again (after
    // an input step revealed one). Main thread.
    virtual void apply_layout() { }

    // Opens `url` in the session's active tab or a new one; waits up to
    // 10 s for the main thread's answer.
    virtual rt::Task<Ok> browser_open(std::string session_id, std::string url, bool new_tab) = 0;
    // "back", "forward", "stop", "hard_reload", anything else reloads the
    // active tab; returns once posted.
    virtual Ok browser_nav(std::string const& session_id, std::string const& action) = 0;
    virtual Ok browser_close(std::string const& session_id, std::int32_t tab) = 0;
    virtual Ok browser_activate(std::string const& session_id, std::int32_t tab) = 0;

    // The DevTools message road. `send_devtools` hands one compact JSON
    // message {"id","method","params"} to a tab (main thread); its answer
    // comes back, on the main thread, through the one observer: (tab,
    // message id, success, result bytes). A message that cannot be
    // delivered is answered as a failure with {"message": <reason>}.
    virtual void set_devtools_observer(DevToolsObserver observer) = 0;
    virtual void send_devtools(std::int32_t tab, std::int32_t message_id, std::string message) = 0;

    // Takes the console lines the tab's page wrote, oldest first, at most
    // 200: (is error, text). Each line is handed out once; a second call
    // answers only what was written since.
    virtual std::vector<std::pair<bool, std::string>> console_of(std::int32_t tab) = 0;

    // Closes every tab of a session (the session was stopped or deleted).
    virtual void close_session(std::string const& session_id) = 0;

    // The front end's commands, run on the main thread. Defaults answer as
    // the absent host does, so fakes need not implement them.
    // browser_open's work, answered at once.
    virtual Ok open_here(std::string const& session_id, std::string const& url, bool new_tab);
    // Stores the layout (even when placing fails) and places the views.
    virtual Ok browser_layout(std::string const& session_id, Layout layout);
    // Moves the tab to `to` among the session's tabs; the session's tabs.
    virtual std::vector<TabInfo> browser_move(std::string const& session_id, std::int32_t tab, std::uint32_t to);
    virtual Ok browser_pick(std::string const& session_id, bool start);
    virtual Ok browser_devtools(std::string const& session_id);
};

// The installed host: the window installs its own at start; until then (and
// in headless programs) an absent one answers. Tests install fakes.
Host& host();
// Not owned; nullptr restores the absent host.
void install_host(Host* installed);

} // namespace tolk::browser
