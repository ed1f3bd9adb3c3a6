/*
 * Builds the locks from one counting semaphore: the mutex is a semaphore with a single permit, and
 * the read-write lock is that mutex in front of READ_SLOTS permits. The count changes only under
 * the wait queue's mutex. Dropping a guard destroys its permits, and each comes back through
 * release_one.
 */
#include "rt/sync.h"

namespace tolk::rt {

Task<Semaphore::Permit> Semaphore::acquire()
{
    // A release hands its permit to the first waiter directly (release_one),
    // so a newcomer takes one only when nobody is queued.
    auto ec = co_await detail::wait_until(queue, [this] {
        if (permits == 0 || !queue->empty())
            return false;
        --permits;
        return true;
    });
    if (ec)
        throw std::system_error(ec);
    co_return Permit(this);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire()
{
    std::lock_guard lock(queue->mutex());
    if (permits == 0 || !queue->empty())
        return std::nullopt;
    --permits;
    return Permit(this);
}

std::size_t Semaphore::available()
{
    std::lock_guard lock(queue->mutex());
    return permits;
}

std::size_t Semaphore::waiting()
{
    std::lock_guard lock(queue->mutex());
    return queue->size();
}

void Semaphore::release_one()
{
    detail::Wakeups wakeups;
    std::lock_guard lock(queue->mutex());
    // A woken waiter inherits the permit, so the count rises only when nobody was queued.
    if (!queue->wake_one(wakeups))
        ++permits;
}

Task<AsyncMutex::Guard> AsyncMutex::lock()
{
    co_return Guard(co_await permits.acquire());
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock()
{
    auto permit = permits.try_acquire();
    if (!permit)
        return std::nullopt;
    return Guard(std::move(*permit));
}

Task<AsyncRwLock::ReadGuard> AsyncRwLock::read()
{
    // Held only until a slot is taken, so readers overlap once inside.
    auto passing = co_await gate.lock();
    co_return ReadGuard(co_await slots.acquire());
}

Task<AsyncRwLock::WriteGuard> AsyncRwLock::write()
{
    auto passing = co_await gate.lock();
    std::vector<Semaphore::Permit> all;
    all.reserve(READ_SLOTS);
    // With 10 readers inside, 54 permits come at once and the rest as those readers leave. The
    // gate keeps two writers from each holding part of the slots and waiting forever.
    for (std::size_t i = 0; i < READ_SLOTS; ++i)
        all.push_back(co_await slots.acquire());
    co_return WriteGuard(std::move(all));
}

} // namespace tolk::rt
