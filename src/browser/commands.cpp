// The front end's browser commands: thin bindings over the installed host.
#include "browser/commands.h"

#include "command/registry.h"

namespace tolk {
// Maps the fields to the names the front end reads, such as canGoBack for can_go_back. It has to
// stand before the code that encodes a TabInfo, and a renamed key changes both the command answers
// and tabs_json().
template<>
inline constexpr auto json::RECORD<browser::TabInfo> = json::record("TabInfo",
    json::required("id", &browser::TabInfo::id),
    json::required("url", &browser::TabInfo::url),
    json::required("title", &browser::TabInfo::title),
    json::required("favicon", &browser::TabInfo::favicon),
    json::required("loading", &browser::TabInfo::loading),
    json::required("active", &browser::TabInfo::active),
    json::required("canGoBack", &browser::TabInfo::can_go_back),
    json::required("canGoForward", &browser::TabInfo::can_go_forward),
    json::optional("error", &browser::TabInfo::error));
} // namespace tolk

namespace tolk::browser {

namespace {

// host() is looked up on each call, so commands bound before the window installs its host reach
// that host once it is there.
Result<void> pick_command(std::string session_id, bool start) { return host().browser_pick(session_id, start); }
Result<void> devtools_command(std::string session_id) { return host().browser_devtools(session_id); }
Result<void> layout_command(std::string session_id, double x, double y, double width, double height, bool visible)
{
    return host().browser_layout(session_id, Layout { .x = x, .y = y, .width = width, .height = height, .visible = visible });
}
// The action isn't checked here: the host takes a word it doesn't know as a plain reload.
Result<void> nav_command(std::string session_id, std::string action) { return host().browser_nav(session_id, action); }
Result<std::vector<TabInfo>> move_command(std::string session_id, std::int32_t id, std::uint32_t to)
{
    return host().browser_move(session_id, id, to);
}
Result<void> close_command(std::string session_id, std::int32_t id) { return host().browser_close(session_id, id); }
Result<void> activate_command(std::string session_id, std::int32_t id)
{
    return host().browser_activate(session_id, id);
}
Result<std::vector<TabInfo>> tabs_command(std::string session_id) { return host().tabs_of(session_id); }
// Uses open_here() because this already runs on the main thread; browser_open() is a task that
// waits for that thread's answer.
Result<void> open_command(std::string session_id, std::string url, bool new_tab)
{
    return host().open_here(session_id, url, new_tab);
}

} // namespace

std::string tabs_json(std::vector<TabInfo> const& tabs) { return json::encode(tabs); }

// All of these are bound with main and none as a task, so a host call that blocks would hold up
// the window.
void bind_commands(command::Registry& r)
{
    r.main<&pick_command>("browser_pick");
    r.main<&devtools_command>("browser_devtools");
    r.main<&layout_command>("browser_layout");
    r.main<&nav_command>("browser_nav");
    r.main<&move_command>("browser_move");
    r.main<&close_command>("browser_close");
    r.main<&activate_command>("browser_activate");
    r.main<&tabs_command>("browser_tabs");
    r.main<&open_command>("browser_open");
}

} // namespace tolk::browser
