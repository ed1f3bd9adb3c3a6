// The host of a program without the window: no session has tabs, and every
// request answers that the browser is not available.
#include "browser/host.h"

#include <atomic>

namespace tolk::browser {

namespace {

// The methods that refuse all build their failure here, so a caller gets the same text from each.
Fail absent() { return Fail(std::string(NOT_AVAILABLE)); }

// Queries answer empty, commands fail with absent(), and the void methods do nothing, so callers
// need no check for a missing window.
struct Absent final : Host {
    std::vector<TabInfo> tabs_of(std::string const&) override { return {}; }
    std::optional<std::int32_t> active_id(std::string const&) override { return std::nullopt; }
    std::optional<TabState> tab_state(std::int32_t) override { return std::nullopt; }
    // The function is dropped without being run; the returned failure is the only sign of it.
    Ok on_main(std::function<void()>) override { return absent(); }
    void reveal(std::int32_t) override { }
    rt::Task<Ok> browser_open(std::string, std::string, bool) override { co_return absent(); }
    Ok browser_nav(std::string const&, std::string const&) override { return absent(); }
    Ok browser_close(std::string const&, std::int32_t) override { return absent(); }
    Ok browser_activate(std::string const&, std::int32_t) override { return absent(); }
    void set_devtools_observer(DevToolsObserver) override { }
    void send_devtools(std::int32_t, std::int32_t, std::string) override { }
    std::vector<std::pair<bool, std::string>> console_of(std::int32_t) override { return {}; }
    void close_session(std::string const&) override { }
};

Absent ABSENT;
std::atomic<Host*> INSTALLED { nullptr };

} // namespace

// Defined on Host and not overridden in Absent, so Absent answers with these bodies too.
Ok Host::open_here(std::string const&, std::string const&, bool) { return absent(); }
Ok Host::browser_layout(std::string const&, Layout) { return absent(); }
std::vector<TabInfo> Host::browser_move(std::string const& session_id, std::int32_t, std::uint32_t)
{
    // Nothing is moved; the caller gets the list as it stands, which is empty for Absent.
    return tabs_of(session_id);
}
Ok Host::browser_pick(std::string const&, bool) { return absent(); }
Ok Host::browser_devtools(std::string const&) { return absent(); }

Host& host()
{
    // Pairs with the release store in install_host(): a thread that sees the pointer also sees the
    // host it points to fully built.
    Host* h = INSTALLED.load(std::memory_order_acquire);
    return h ? *h : ABSENT;
}

// Only the pointer is kept, so the host must outlive its use; null brings ABSENT back.
void install_host(Host* installed) { INSTALLED.store(installed, std::memory_order_release); }

} // namespace tolk::browser
