/*
 * Appends session events to their logs and keeps failed ones in a queue per session. A caller
 * finds the session's backlog in a shared map, takes its async mutex, and writes the queued events
 * before anything newer. The first event held starts a background task that retries until the
 * queue is empty or the session is dropped. The map's own lock is held only for short lookups,
 * never across a co_await.
 */
#include "store/held_log.h"

#include "rt/async.h"
#include "rt/sync.h"
#include "store/session_log.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace tolk::store {

namespace {

struct Backlog {
    // Held across each write, so one session's lines go out one at a time.
    rt::AsyncMutex mutex;
    // Guarded by `mutex`.
    std::deque<AgentEvent> events;
    // True while a retry task exists for this backlog, so there is at most one.
    bool retrying = false;
    // Never set back to false: it tells those who got this backlog before drop_held unlinked it
    // that the session is gone.
    bool dropped = false;
    // events.size(), readable without the mutex.
    std::atomic<std::size_t> held { 0 };

    // Call after each change to events, with the mutex held, or the lock-free readers see an old
    // size.
    void count() { held.store(events.size(), std::memory_order_relaxed); }
};

// One entry per session that has logged since start-up. Never destroyed:
// retries may still be in flight when the process ends.
struct Backlogs {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<Backlog>> by_session; // guarded by `lock`
};

Backlogs& backlogs()
{
    static auto* all = new Backlogs;
    return *all;
}

std::shared_ptr<Backlog> backlog_of(std::string const& session_id)
{
    auto& all = backlogs();
    std::lock_guard guard(all.lock);
    // A new id gets a null slot, filled under the same lock, so two first callers share one
    // backlog.
    auto& slot = all.by_session[session_id];
    if (!slot)
        slot = std::make_shared<Backlog>();
    return slot;
}

// Oldest first, up to the first line the log refuses; its failure.
asio::awaitable<std::optional<Fail>> write_front(Backlog& backlog, std::string const& session_id)
{
    while (!backlog.events.empty()) {
        auto written = co_await append_session_event(session_id, backlog.events.front());
        if (!written)
            co_return std::move(written).error();
        // Removed only after the write succeeded, so a failure leaves this event at the front for
        // the next try.
        backlog.events.pop_front();
        backlog.count();
    }
    co_return std::nullopt;
}

asio::awaitable<void> retry_until_written(std::string session_id, std::shared_ptr<Backlog> backlog)
{
    for (;;) {
        // Sleeps before taking the mutex, so appends are not blocked during the wait.
        co_await rt::sleep(HELD_RETRY_INTERVAL);
        auto guard = co_await backlog->mutex.lock();
        if (backlog->dropped) {
            backlog->retrying = false;
            co_return;
        }
        // Read before the write empties the queue; it can be 0 when an append or write_held got
        // there first.
        auto count = backlog->events.size();
        auto failed = co_await write_front(*backlog, session_id);
        if (!failed) {
            // Cleared under the mutex, so the next event held sees false and starts a new task.
            backlog->retrying = false;
            std::fprintf(stderr, "[session log] %s: %zu held events written\n", session_id.c_str(), count);
            co_return;
        }
    }
}

} // namespace

asio::awaitable<LogOutcome> append_in_order(std::string session_id, AgentEvent event, OnFailure on_failure)
{
    auto backlog = backlog_of(session_id);
    auto guard = co_await backlog->mutex.lock();
    if (backlog->dropped)
        co_return LogOutcome { .state = LogState::Refused, .error = Fail("the session was deleted"), .began_holding = false };
    // Read before write_front changes the queue: with two events held, both now written and the
    // new one failing, this is still false.
    bool began = backlog->events.empty();
    std::optional<Fail> failed = co_await write_front(*backlog, session_id);
    if (!failed) {
        // Copied: a write that fails keeps the event.
        auto written = co_await append_session_event(session_id, event);
        if (written)
            co_return LogOutcome {};
        failed = std::move(written).error();
    }
    // Only the new event is refused; those already held stay queued.
    if (on_failure == OnFailure::Refuse)
        co_return LogOutcome { .state = LogState::Refused, .error = std::move(failed), .began_holding = false };
    backlog->events.push_back(std::move(event));
    backlog->count();
    if (!backlog->retrying) {
        backlog->retrying = true;
        rt::spawn(retry_until_written(session_id, backlog), "held log retry err");
    }
    co_return LogOutcome { .state = LogState::Held, .error = std::move(failed), .began_holding = began };
}

asio::awaitable<bool> write_held(std::string session_id)
{
    auto backlog = backlog_of(session_id);
    auto guard = co_await backlog->mutex.lock();
    co_await write_front(*backlog, session_id);
    co_return backlog->events.empty();
}

asio::awaitable<std::size_t> held_count(std::string session_id)
{
    auto backlog = backlog_of(session_id);
    auto guard = co_await backlog->mutex.lock();
    co_return backlog->events.size();
}

asio::awaitable<void> drop_held(std::string session_id)
{
    auto backlog = backlog_of(session_id);
    auto guard = co_await backlog->mutex.lock();
    backlog->events.clear();
    backlog->count();
    backlog->dropped = true;
    auto& all = backlogs();
    // Taken while holding the backlog's mutex; no function here waits for that mutex under the map
    // lock, so the two cannot deadlock.
    std::lock_guard map_guard(all.lock);
    // The entry may already be a newer backlog for the same id, which must stay.
    if (auto it = all.by_session.find(session_id); it != all.by_session.end() && it->second == backlog)
        all.by_session.erase(it);
}

std::size_t sessions_holding_lines()
{
    auto& all = backlogs();
    std::lock_guard guard(all.lock);
    std::size_t holding = 0;
    for (auto const& [id, backlog] : all.by_session)
        holding += backlog->held.load(std::memory_order_relaxed) > 0;
    return holding;
}

asio::awaitable<std::vector<std::string>> write_all_held()
{
    // The pointers are copied out because the writes suspend, and they keep each backlog alive if
    // it is dropped meanwhile.
    std::vector<std::pair<std::string, std::shared_ptr<Backlog>>> holding;
    {
        auto& all = backlogs();
        std::lock_guard guard(all.lock);
        for (auto const& [id, backlog] : all.by_session)
            if (backlog->held.load(std::memory_order_relaxed) > 0)
                holding.emplace_back(id, backlog);
    }
    std::vector<std::string> left;
    for (auto& [id, backlog] : holding) {
        auto guard = co_await backlog->mutex.lock();
        if (co_await write_front(*backlog, id))
            left.push_back(id);
    }
    co_return left;
}

} // namespace tolk::store
