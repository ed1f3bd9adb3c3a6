// Load waits, new tabs, captures and the shutter handshake with the front
// end, which hides its overlays before the page is photographed.
#include "browser/automation/parts.h"

#include "json/nlohmann.h"
#include "rt/wait_queue.h"

#include <algorithm>

namespace tolk::browser::automation {

std::atomic<std::uint64_t> SHUTTER_SHOT { 0 };
std::atomic<bool> SHUTTER_OPEN { false };
std::atomic<std::uint64_t> SHUTTER_ACK { 0 };

namespace {

// Woken, all at once, after every acknowledgement.
std::shared_ptr<rt::detail::WaitQueue>& shutter_ready()
{
    static auto* queue = new std::shared_ptr<rt::detail::WaitQueue>(std::make_shared<rt::detail::WaitQueue>());
    return *queue;
}

using Clock = std::chrono::steady_clock;

} // namespace

rt::AsyncMutex& capturing()
{
    static auto* mutex = new rt::AsyncMutex();
    return *mutex;
}

rt::Task<Result<void>> wait_loaded(std::int32_t tab)
{
    auto start = Clock::now();
    bool seen = false;
    for (;;) {
        if (Clock::now() - start >= LOAD_LIMIT)
            co_return Fail("the page is still loading after 20s");
        auto state = host().tab_state(tab);
        if (!state)
            co_return Result<void> {}; // a closed tab counts as loaded
        if (state->loading)
            seen = true;
        else if (seen || Clock::now() - start > LOAD_GRACE)
            co_return Result<void> {};
        co_await rt::sleep(POLL_EVERY);
    }
}

rt::Task<Result<std::int32_t>> new_tab(std::string session_id, std::vector<std::int32_t> known)
{
    auto start = Clock::now();
    for (;;) {
        for (auto const& row : host().tabs_of(session_id))
            if (std::find(known.begin(), known.end(), row.id) == known.end())
                co_return row.id;
        if (Clock::now() - start > NEW_TAB_LIMIT)
            co_return Fail("Chromium did not open a tab");
        co_await rt::sleep(POLL_EVERY);
    }
}

rt::Task<Result<std::string>> grab(std::int32_t tab)
{
    // Built before the await: g++ 12 miscompiles a braced list of string
    // literals inside a co_await expression ("array used as initializer").
    json::Json params(nlohmann::json { { "format", "jpeg" }, { "quality", 90 } });
    auto answer = co_await cdp(tab, "Page.captureScreenshot", std::move(params));
    if (!answer)
        co_return std::move(answer).error();
    nlohmann::json const& a = answer->get();
    if (a.is_object() && a.contains("data") && a["data"].is_string())
        co_return a["data"].get<std::string>();
    co_return Fail("no image came back");
}

void acknowledge(std::uint64_t shot)
{
    rt::detail::Wakeups wakeups;
    std::lock_guard lock(shutter_ready()->mutex());
    std::uint64_t seen = SHUTTER_ACK.load();
    // A late acknowledgement of an earlier shot never lowers it.
    while (seen < shot && !SHUTTER_ACK.compare_exchange_weak(seen, shot)) { }
    shutter_ready()->wake_all(wakeups);
}

namespace {

rt::Task<void> until_acknowledged(std::uint64_t shot)
{
    std::shared_ptr<rt::detail::WaitQueue> queue = shutter_ready();
    // The acknowledgement is read under the queue's lock, so one that lands
    // between the read and the wait still wakes this waiter.
    while (SHUTTER_ACK.load() < shot) {
        auto ec = co_await rt::detail::wait_until(queue, [shot] { return SHUTTER_ACK.load() >= shot; });
        if (ec)
            co_return;
    }
}

} // namespace

rt::Task<void> await_shutter(std::uint64_t shot)
{
    (void)co_await rt::timeout(SHUTTER_ACK_LIMIT, until_acknowledged(shot));
}

rt::Task<std::uint64_t> shutter(std::string const& session_id)
{
    std::uint64_t shot = SHUTTER_SHOT.fetch_add(1) + 1;
    SHUTTER_OPEN.store(true);
    emit_shooting(session_id, true, shot);
    co_await await_shutter(shot);
    co_await rt::sleep(SETTLE);
    SHUTTER_OPEN.store(false);
    co_return shot;
}

Result<void> browser_shutter_ready(std::uint64_t shot)
{
    return host().on_main([shot] { acknowledge(shot); });
}

rt::Task<Result<std::string>> browser_snapshot(std::string session_id)
{
    rt::AsyncMutex::Guard guard;
    if (!SHUTTER_OPEN.load()) {
        // While a shutter is open its capture waits for the front end, which
        // is what asks here: taking the lock then would wait on ourselves.
        auto taken = co_await rt::timeout(SNAPSHOT_LOCK_LIMIT, capturing().lock());
        if (!taken)
            co_return Fail("a screenshot is in progress");
        guard = std::move(*taken);
    }
    auto id = host().active_id(session_id);
    if (!id)
        co_return Fail(std::string(NO_TAB));
    std::int32_t tab = *id;
    auto size = co_await eval(tab, "({ w: innerWidth, h: innerHeight })");
    if (!size)
        co_return std::move(size).error();
    auto layout = co_await cdp(tab, "Page.getLayoutMetrics", json::Json::object());
    if (!layout)
        co_return std::move(layout).error();
    auto member = [](nlohmann::json const& j, nlohmann::json::json_pointer const& at) {
        return j.contains(at) ? j[at] : nlohmann::json();
    };
    nlohmann::json const& metrics = layout->get();
    nlohmann::json clip {
        { "x", member(metrics, nlohmann::json::json_pointer("/cssVisualViewport/pageX")) },
        { "y", member(metrics, nlohmann::json::json_pointer("/cssVisualViewport/pageY")) },
        { "width", member(size->get(), nlohmann::json::json_pointer("/w")) },
        { "height", member(size->get(), nlohmann::json::json_pointer("/h")) },
        { "scale", 1 },
    };
    nlohmann::json params { { "format", "jpeg" }, { "quality", 60 }, { "optimizeForSpeed", true }, { "clip", std::move(clip) } };
    auto shot = co_await cdp(tab, "Page.captureScreenshot", json::Json(std::move(params)));
    if (!shot)
        co_return std::move(shot).error();
    nlohmann::json const& a = shot->get();
    if (a.is_object() && a.contains("data") && a["data"].is_string())
        co_return "data:image/jpeg;base64," + a["data"].get<std::string>();
    co_return Fail("no image came back");
}

} // namespace tolk::browser::automation
