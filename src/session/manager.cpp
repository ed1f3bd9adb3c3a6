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

LeavingMark::LeavingMark(SlotRef slot, Leaving why) : slot(std::move(slot)), why(why)
{
    (why == Leaving::Deleted ? this->slot->deleting : this->slot->moving).fetch_add(1);
}

LeavingMark::~LeavingMark()
{
    (why == Leaving::Deleted ? slot->deleting : slot->moving).fetch_sub(1);
}

void LeavingMark::deleted()
{
    // Before the mark goes: a prompt reads the count first, then the marks.
    slot->deletions.fetch_add(1);
}

std::uint64_t deletions_seen(Slot const& slot)
{
    return slot.deletions.load();
}

std::optional<Fail> refused_prompt(Slot const& slot, std::uint64_t seen, std::string const& id)
{
    if (slot.deleting.load() > 0)
        return Fail("session " + id + " is being deleted");
    if (slot.deletions.load() != seen)
        return Fail("session " + id + " was deleted");
    if (slot.moving.load() > 0)
        return Fail("the worktree of session " + id + " is being removed; send again once it is gone");
    return std::nullopt;
}

SessionManager& manager()
{
    // Never destroyed: the process ends without running destructors, and
    // tasks may still hold slots then.
    static auto* the_manager = new SessionManager;
    return *the_manager;
}

} // namespace tolk::session
