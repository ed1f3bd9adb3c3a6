#pragma once
// Locks and cells for tasks on the I/O pool. Waiting suspends the task,
// never a thread; every wait can be cancelled (by rt::timeout, say), and a
// cancelled lock() throws asio's operation_aborted system_error.
#include "base/fail.h"
#include "rt/async.h"
#include <atomic>
#include <cstddef>
#include <optional>
#include <vector>

namespace tolk::rt {

// Counting permits, handed out first come first served: a release goes
// straight to the longest waiter, so a stream of newcomers cannot starve it.
class Semaphore {
public:
    class Permit {
    public:
        Permit() = default;
        explicit Permit(Semaphore* owner) : owner(owner) {}
        Permit(Permit&& other) noexcept : owner(std::exchange(other.owner, nullptr)) {}
        Permit& operator=(Permit&& other) noexcept
        {
            if (this != &other) {
                release();
                owner = std::exchange(other.owner, nullptr);
            }
            return *this;
        }
        ~Permit() { release(); }
        void release()
        {
            if (owner)
                std::exchange(owner, nullptr)->release_one();
        }
        explicit operator bool() const { return owner != nullptr; }

    private:
        Semaphore* owner = nullptr;
    };

    explicit Semaphore(std::size_t permits) : permits(permits) {}
    Semaphore(Semaphore const&) = delete;
    Semaphore& operator=(Semaphore const&) = delete;

    Task<Permit> acquire();
    std::optional<Permit> try_acquire();
    std::size_t available();
    // Tasks queued in acquire().
    std::size_t waiting();
    // Hands back a permit taken without a Permit guard (or adds one).
    void release_one();

private:
    std::shared_ptr<detail::WaitQueue> queue = std::make_shared<detail::WaitQueue>();
    std::size_t permits; // guarded by queue->mutex()
};

// FIFO-fair mutual exclusion for tasks.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(Semaphore::Permit permit) : permit(std::move(permit)) {}
        void unlock() { permit.release(); }
        explicit operator bool() const { return bool(permit); }

    private:
        Semaphore::Permit permit;
    };

    Task<Guard> lock();
    std::optional<Guard> try_lock();
    // Tasks queued in lock().
    std::size_t waiting() { return permits.waiting(); }

private:
    Semaphore permits { 1 };
};

// Many readers or one writer. A waiting writer holds the gate, so readers
// that come after it wait behind it instead of starving it.
class AsyncRwLock {
public:
    // Readers at once; a writer takes them all.
    static constexpr std::size_t READ_SLOTS = 64;

    class ReadGuard {
    public:
        ReadGuard() = default;
        explicit ReadGuard(Semaphore::Permit permit) : permit(std::move(permit)) {}

    private:
        Semaphore::Permit permit;
    };
    class WriteGuard {
    public:
        WriteGuard() = default;
        explicit WriteGuard(std::vector<Semaphore::Permit> permits) : permits(std::move(permits)) {}

    private:
        std::vector<Semaphore::Permit> permits;
    };

    Task<ReadGuard> read();
    Task<WriteGuard> write();

private:
    AsyncMutex gate;
    Semaphore slots { READ_SLOTS };
};

// A value made once, on first need, by an asynchronous initialiser. Callers
// that arrive while it runs wait for it and share its outcome; a failed
// initialiser (a Fail, or an exception) leaves the cell empty so the next
// caller tries again.
template<class T>
class OnceCell {
public:
    // The value once filled, else null. Never blocks.
    T const* get() const { return filled.load(std::memory_order_acquire) ? &*value : nullptr; }

    // `init` is a trivially copyable callable (see rt/callable.h) returning
    // Task<Result<T>>. Gives a copy of the value.
    template<class F>
    Task<Result<T>> get_or_try_init(F init)
    {
        detail::require_trivially_copyable_callable<F>();
        if (auto const* ready = get())
            co_return *ready;
        auto guard = co_await init_lock.lock();
        if (auto const* ready = get())
            co_return *ready;
        Result<T> made = co_await init();
        if (!made)
            co_return std::move(made).error();
        value.emplace(std::move(*made));
        filled.store(true, std::memory_order_release);
        co_return *value;
    }

    // `init` is a trivially copyable callable returning Task<T>.
    template<class F>
    Task<T> get_or_init(F init)
    {
        detail::require_trivially_copyable_callable<F>();
        if (auto const* ready = get())
            co_return *ready;
        auto guard = co_await init_lock.lock();
        if (auto const* ready = get())
            co_return *ready;
        value.emplace(co_await init());
        filled.store(true, std::memory_order_release);
        co_return *value;
    }

private:
    AsyncMutex init_lock;
    std::optional<T> value; // written once, under init_lock, before `filled`
    std::atomic<bool> filled { false };
};

} // namespace tolk::rt
