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
};

struct TabState {
    std::string url;
    std::string title;
    bool loading = false;
};

// The session's tabs in its tab order; empty when it has none.
std::vector<TabInfo> tabs_of(std::string const& session_id);
std::optional<std::int32_t> active_id(std::string const& session_id);
// Copied under the lock of the tab table; none for an unknown tab.
std::optional<TabState> tab_state(std::int32_t tab);

// Posts `op` to the main thread; fails with NOT_AVAILABLE while no window
// hosts the browser.
Ok on_main(std::function<void()> op);

// Makes a hidden tab's view render off screen, so input reaches it.
void reveal(std::int32_t tab);

// Opens `url` in the session's active tab or a new one; waits up to 10 s
// for the main thread's answer.
rt::Task<Ok> browser_open(std::string session_id, std::string url, bool new_tab);
// "back", "forward" or "reload" of the active tab; returns once posted.
Ok browser_nav(std::string const& session_id, std::string const& action);
Ok browser_close(std::string const& session_id, std::int32_t tab);
Ok browser_activate(std::string const& session_id, std::int32_t tab);

// The DevTools message road. `send_devtools` hands one compact JSON message
// {"id","method","params"} to a tab (main thread); its answer comes back,
// on the main thread, through the one observer: (tab, message id, success,
// result bytes). A message that cannot be delivered is answered as a
// failure with the reason as {"message": ...}.
using DevToolsObserver = std::function<void(std::int32_t tab, std::int32_t message_id, bool success, std::string result)>;
void set_devtools_observer(DevToolsObserver observer);
void send_devtools(std::int32_t tab, std::int32_t message_id, std::string message);

// The console lines the tab's page wrote, oldest first, at most 200:
// (is error, text).
std::vector<std::pair<bool, std::string>> console_of(std::int32_t tab);

// Closes every tab of a session (the session was stopped or deleted).
void close_session(std::string const& session_id);

} // namespace tolk::browser
