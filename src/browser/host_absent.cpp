// The host of a build without its window: no session has tabs, and every
// request answers that the browser is not available.
#include "browser/host.h"

namespace tolk::browser {

std::vector<TabInfo> tabs_of(std::string const&) { return {}; }
std::optional<std::int32_t> active_id(std::string const&) { return std::nullopt; }
std::optional<TabState> tab_state(std::int32_t) { return std::nullopt; }
Ok on_main(std::function<void()>) { return Fail(std::string(NOT_AVAILABLE)); }
void reveal(std::int32_t) { }

rt::Task<Ok> browser_open(std::string, std::string, bool)
{
    co_return Fail(std::string(NOT_AVAILABLE));
}

Ok browser_nav(std::string const&, std::string const&)
{
    return Fail(std::string(NOT_AVAILABLE));
}
Ok browser_close(std::string const&, std::int32_t)
{
    return Fail(std::string(NOT_AVAILABLE));
}
Ok browser_activate(std::string const&, std::int32_t)
{
    return Fail(std::string(NOT_AVAILABLE));
}

void set_devtools_observer(DevToolsObserver) { }
void send_devtools(std::int32_t, std::int32_t, std::string) { }
std::vector<std::pair<bool, std::string>> console_of(std::int32_t) { return {}; }
void close_session(std::string const&) { }

} // namespace tolk::browser
