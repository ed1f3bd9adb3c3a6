#include "session/manager.h"

#include "session/neighbours.h"

namespace tolk::session {

rt::Task<SlotRef> SessionManager::slot(std::string id)
{
    auto guard = co_await lock.lock();
    auto [it, inserted] = slots.try_emplace(std::move(id), nullptr);
    if (inserted)
        it->second = std::make_shared<Slot>();
    co_return it->second;
}

rt::Task<std::optional<SlotRef>> SessionManager::existing(std::string id)
{
    auto guard = co_await lock.lock();
    auto it = slots.find(id);
    if (it == slots.end())
        co_return std::nullopt;
    co_return it->second;
}

rt::Task<std::optional<Session>> SessionManager::take(std::string id, Descendants descendants)
{
    auto found = co_await existing(std::move(id));
    if (!found)
        co_return std::nullopt;
    SlotRef slot = *found;
    auto guard = co_await lock_for_stop(slot, descendants);
    std::optional<Session> taken = std::exchange(slot->session, std::nullopt);
    guard.unlock();
    co_return taken;
}

rt::Task<Result<void>> SessionManager::settle(std::string id)
{
    Result<void> stopped;
    auto taken = co_await take(id, Descendants::Killed);
    if (taken)
        stopped = co_await Session::kill_tree(std::move(*taken));
    neighbours::close_browser(id);
    co_return stopped;
}

SessionManager& manager()
{
    // Never destroyed: the process ends without running destructors, and
    // tasks may still hold slots then.
    static auto* the_manager = new SessionManager;
    return *the_manager;
}

} // namespace tolk::session
