#pragma once
// A multi-producer, multi-consumer queue between tasks. Unlike asio's
// channels, values sent before close() are still received after it.
#include "rt/async.h"
#include <cstddef>
#include <deque>
#include <optional>

namespace tolk::rt {

template<class T>
class Channel {
public:
    static constexpr std::size_t UNBOUNDED = 0;

    // `capacity` values may wait unread; UNBOUNDED never makes a sender wait.
    explicit Channel(std::size_t capacity = UNBOUNDED) : capacity(capacity) {}
    Channel(Channel const&) = delete;
    Channel& operator=(Channel const&) = delete;

    // False when the channel is closed or full.
    bool try_send(T value)
    {
        detail::Wakeups wakeups;
        std::lock_guard lock(*mutex);
        if (closed || full())
            return false;
        push(std::move(value), wakeups);
        return true;
    }

    // Waits for room. False when the channel is (or becomes) closed.
    Task<bool> send(T value)
    {
        for (;;) {
            bool sent = false, refused = false;
            // Woken receivers are resumed by `wakeups` at the end of this
            // iteration, after wait_until dropped the lock.
            detail::Wakeups wakeups;
            auto ec = co_await detail::wait_until(senders, [&] {
                if (closed)
                    return refused = true;
                if (full())
                    return false;
                push(std::move(value), wakeups);
                return sent = true;
            });
            if (ec && ec != asio::error::broken_pipe)
                throw std::system_error(ec);
            if (sent)
                co_return true;
            if (refused || ec)
                co_return false;
        }
    }

    // The next value; none once the channel is closed and drained.
    Task<std::optional<T>> receive()
    {
        for (;;) {
            std::optional<T> got;
            bool ended = false;
            detail::Wakeups wakeups;
            auto ec = co_await detail::wait_until(receivers, [&] {
                if (!items.empty()) {
                    got.emplace(pop(wakeups));
                    return true;
                }
                return ended = closed;
            });
            if (ec && ec != asio::error::broken_pipe)
                throw std::system_error(ec);
            if (got)
                co_return got;
            if (ended)
                co_return std::nullopt;
            // Woken, but another receiver took the value first: wait again.
        }
    }

    std::optional<T> try_receive()
    {
        detail::Wakeups wakeups;
        std::lock_guard lock(*mutex);
        if (items.empty())
            return std::nullopt;
        return pop(wakeups);
    }

    // Refuses further sends; receivers drain what is queued, then get none.
    void close()
    {
        detail::Wakeups wakeups;
        std::lock_guard lock(*mutex);
        closed = true;
        receivers->wake_all(wakeups, asio::error::broken_pipe);
        senders->wake_all(wakeups, asio::error::broken_pipe);
    }

    bool is_closed() const
    {
        std::lock_guard lock(*mutex);
        return closed;
    }

    std::size_t size() const
    {
        std::lock_guard lock(*mutex);
        return items.size();
    }

private:
    bool full() const { return capacity != UNBOUNDED && items.size() >= capacity; }
    void push(T value, detail::Wakeups& wakeups)
    {
        items.push_back(std::move(value));
        receivers->wake_one(wakeups);
    }
    T pop(detail::Wakeups& wakeups)
    {
        T value = std::move(items.front());
        items.pop_front();
        senders->wake_one(wakeups);
        return value;
    }

    std::size_t capacity;
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<detail::WaitQueue> receivers = std::make_shared<detail::WaitQueue>(mutex);
    std::shared_ptr<detail::WaitQueue> senders = std::make_shared<detail::WaitQueue>(mutex);
    // guarded by *mutex
    std::deque<T> items;
    bool closed = false;
};

} // namespace tolk::rt
