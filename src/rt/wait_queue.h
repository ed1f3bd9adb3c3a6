#pragma once
// The one waiting primitive the locks, cells, channels and join handles are
// built on: a FIFO of suspended tasks, woken from any thread, each wait
// cancellable through asio's per-operation cancellation.
#include "rt/callable.h"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace tolk::rt {
asio::io_context& io();
}

namespace tolk::rt::detail {

struct WaitOpBase {
    virtual ~WaitOpBase() = default;
    // Resumes the waiter with `ec` on its own executor (posted, never inline).
    virtual void complete(std::error_code ec) = 0;
};

// Waiters woken under a lock are resumed when this goes, after the lock:
// declare it before the lock_guard. A resumed task may destroy the lock's
// owner at once, so nothing may touch it after the resume.
class Wakeups {
public:
    Wakeups() = default;
    Wakeups(Wakeups const&) = delete;
    Wakeups& operator=(Wakeups const&) = delete;
    ~Wakeups()
    {
        for (auto& [op, ec] : ops)
            op->complete(ec);
    }
    void add(std::unique_ptr<WaitOpBase> op, std::error_code ec) { ops.emplace_back(std::move(op), ec); }

private:
    std::vector<std::pair<std::unique_ptr<WaitOpBase>, std::error_code>> ops;
};

class WaitQueue {
public:
    WaitQueue() : lock_ptr(std::make_shared<std::mutex>()) {}
    // Queues that share one mutex, so one owner's state is guarded once.
    explicit WaitQueue(std::shared_ptr<std::mutex> shared) : lock_ptr(std::move(shared)) {}

    // Guards this queue and whatever state its owner keeps beside it.
    std::mutex& mutex() { return *lock_ptr; }

    // These four need mutex() held.
    bool wake_one(Wakeups& wakeups, std::error_code ec = {});
    void wake_all(Wakeups& wakeups, std::error_code ec = {});
    bool empty() const { return waiters.empty(); }
    std::size_t size() const { return waiters.size(); }
    std::uint64_t enqueue(std::unique_ptr<WaitOpBase> op);

    // Takes mutex(). A waiter already woken is left alone.
    void cancel(std::uint64_t id);

private:
    std::shared_ptr<std::mutex> lock_ptr;
    std::deque<std::pair<std::uint64_t, std::unique_ptr<WaitOpBase>>> waiters;
    std::uint64_t next_id = 1;
};

template<class Handler>
struct WaitOp final : WaitOpBase {
    explicit WaitOp(Handler h) : handler(std::move(h)) {}
    void complete(std::error_code ec) override
    {
        auto ex = asio::get_associated_executor(handler, io().get_executor());
        asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
    Handler handler;
};

struct WaitCancel {
    std::weak_ptr<WaitQueue> queue;
    std::uint64_t id;
    void operator()(asio::cancellation_type)
    {
        if (auto q = queue.lock())
            q->cancel(id);
    }
};

// Suspends until woken. Under the queue's mutex `ready()` is asked first:
// true ends the wait at once with no error. Gives the code handed to
// wake_one/wake_all, or operation_aborted when the wait was cancelled.
template<class Ready>
asio::awaitable<std::error_code> wait_until(std::shared_ptr<WaitQueue> queue, Ready ready)
{
    require_trivially_copyable_callable<Ready>();
    auto token = asio::experimental::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(std::error_code)>(
        [&queue, &ready](auto handler) {
            // Our own reference: once the waiter resumes (on another thread)
            // this coroutine's frame, `queue` with it, may be gone.
            std::shared_ptr<WaitQueue> q = queue;
            auto slot = asio::get_associated_cancellation_slot(handler);
            Wakeups wakeups;
            std::lock_guard lock(q->mutex());
            auto op = std::make_unique<WaitOp<decltype(handler)>>(std::move(handler));
            if (ready()) {
                wakeups.add(std::move(op), {});
                return;
            }
            auto id = q->enqueue(std::move(op));
            if (slot.is_connected())
                slot.template emplace<WaitCancel>(WaitCancel { q, id });
        },
        token);
    co_return ec;
}

} // namespace tolk::rt::detail
