/*
 * Keeps suspended tasks in arrival order and moves each one out into a Wakeups, which resumes it
 * after the mutex is free.
 */
#include "rt/wait_queue.h"
#include <algorithm>

namespace tolk::rt::detail {

bool WaitQueue::wake_one(Wakeups& wakeups, std::error_code ec)
{
    if (waiters.empty())
        return false;
    wakeups.add(std::move(waiters.front().second), ec);
    waiters.pop_front();
    return true;
}

void WaitQueue::wake_all(Wakeups& wakeups, std::error_code ec)
{
    while (wake_one(wakeups, ec)) { }
}

std::uint64_t WaitQueue::enqueue(std::unique_ptr<WaitOpBase> op)
{
    // Ids are not reused, so a late cancel cannot hit a newer waiter.
    auto id = next_id++;
    waiters.emplace_back(id, std::move(op));
    return id;
}

void WaitQueue::cancel(std::uint64_t id)
{
    Wakeups wakeups;
    // Taken here, so the caller must not already hold it.
    std::lock_guard lock(mutex());
    auto found = std::find_if(waiters.begin(), waiters.end(), [id](auto const& w) { return w.first == id; });
    if (found == waiters.end())
        return;
    wakeups.add(std::move(found->second), asio::error::operation_aborted);
    waiters.erase(found);
}

} // namespace tolk::rt::detail
