// The running page recordings: the registry, the frame loop that films a tab
// about 30 times a second, and the winding down when one ends.
#include "browser/automation/parts.h"

#include "json/nlohmann.h"

#include <thread>

namespace tolk::browser::automation {

std::mutex& recording_mutex()
{
    static auto* mutex = new std::mutex();
    return *mutex;
}

std::map<std::string, Recording>& recordings()
{
    static auto* map = new std::map<std::string, Recording>();
    return *map;
}

std::optional<Viewport> parked(std::int32_t tab)
{
    std::lock_guard lock(recording_mutex());
    for (auto const& [session, r] : recordings())
        if (r.tab == tab)
            return r.viewport;
    return std::nullopt;
}

std::optional<std::pair<std::int32_t, Viewport>> recording_of(std::string const& session_id)
{
    std::lock_guard lock(recording_mutex());
    auto found = recordings().find(session_id);
    if (found == recordings().end())
        return std::nullopt;
    return std::pair { found->second.tab, found->second.viewport };
}

void set_paused(std::string const& session_id, bool paused)
{
    std::lock_guard lock(recording_mutex());
    auto found = recordings().find(session_id);
    if (found == recordings().end())
        return;
    found->second.paused = paused;
    if (paused)
        found->second.pauses += 1;
}

std::optional<Recording> take_recording(std::string const& session_id)
{
    std::lock_guard lock(recording_mutex());
    auto found = recordings().find(session_id);
    if (found == recordings().end())
        return std::nullopt;
    Recording r = std::move(found->second);
    recordings().erase(found);
    return r;
}

void drop_recording(std::string const& session_id)
{
    auto dropped = take_recording(session_id);
    if (!dropped)
        return;
    emit_recording(session_id, false);
    emit_shooting(session_id, false, dropped->shot);
    // The writer's discard waits for its thread and removes its files.
    std::thread([recorder = std::move(dropped->recorder)] { recorder->discard(); }).detach();
}

void tab_closed(std::int32_t tab)
{
    std::vector<std::pair<std::string, std::uint64_t>> ended;
    {
        std::lock_guard lock(recording_mutex());
        for (auto& [session, r] : recordings())
            if (r.tab == tab && !r.closed) {
                r.closed = true;
                ended.emplace_back(session, r.shot);
            }
    }
    for (auto const& [session, shot] : ended) {
        emit_recording(session, false);
        emit_shooting(session, false, shot);
    }
}

namespace {

enum class Tick { Film, Skip, End };

// Under the lock: whether this loop's recording is still there to film, and
// its pause count.
Tick look(std::string const& session_id, std::uint64_t shot, std::uint64_t& pauses)
{
    std::lock_guard lock(recording_mutex());
    auto found = recordings().find(session_id);
    if (found == recordings().end() || found->second.shot != shot || found->second.closed)
        return Tick::End;
    if (found->second.paused)
        return Tick::Skip;
    pauses = found->second.pauses;
    return Tick::Film;
}

rt::Task<void> frame_loop(std::string session_id, std::int32_t tab, std::uint64_t shot, std::uint64_t last)
{
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        std::uint64_t pauses = 0;
        Tick tick = look(session_id, shot, pauses);
        if (tick == Tick::End)
            co_return;
        // The host has no word for a closed tab but its absence.
        if (!host().tab_state(tab)) {
            tab_closed(tab);
            co_return;
        }
        if (tick == Tick::Film) {
            auto frame = co_await grab(tab);
            if (frame) {
                auto captured = std::chrono::steady_clock::now();
                std::uint64_t d = digest(*frame);
                if (d != last) {
                    std::lock_guard lock(recording_mutex());
                    auto found = recordings().find(session_id);
                    // A frame taken across a pause may carry the capture
                    // metrics of a screenshot: it stays out of the movie.
                    if (found != recordings().end() && found->second.shot == shot && found->second.pauses == pauses) {
                        found->second.recorder->frame(std::move(*frame), captured);
                        last = d;
                    }
                }
            }
        }
        // Ticks missed by a slow capture fire at once until caught up.
        next += FRAME_EVERY;
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

} // namespace

void film(std::string session_id, std::int32_t tab, std::uint64_t shot, std::uint64_t first_digest)
{
    rt::spawn(frame_loop(std::move(session_id), tab, shot, first_digest), "browser recording");
}

rt::Task<void> end_recording(std::string session_id, std::uint64_t shot, std::int32_t tab)
{
    (void)co_await cdp(tab, "Emulation.clearDeviceMetricsOverride", json::Json::object());
    // The views go back where the front end has them, even when the tab is gone.
    (void)host().on_main([] { host().apply_layout(); });
    co_await rt::sleep(SETTLE);
    emit_recording(session_id, false);
    emit_shooting(session_id, false, shot);
}

} // namespace tolk::browser::automation
