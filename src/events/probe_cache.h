#pragma once
// What an agent program answered when probed, kept for a while: a table from
// text keys to values stamped with the time they were stored. Each call holds
// the mutex only for its own step.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolk {

template<class T>
class ProbeCache {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration FOREVER = Clock::duration::max();

    explicit ProbeCache(Clock::duration ttl) : ttl(ttl) {}

    // A copy of a live entry; a stale one is left in the table.
    std::optional<T> peek(std::string_view key) const
    {
        std::lock_guard guard(mutex);
        auto it = table.find(key);
        if (it == table.end() || !live(it->second.stored))
            return std::nullopt;
        return it->second.value;
    }

    void insert(std::string key, T value)
    {
        std::lock_guard guard(mutex);
        table.insert_or_assign(std::move(key), Entry { std::move(value), Clock::now() });
    }

    void forget()
    {
        std::lock_guard guard(mutex);
        table.clear();
    }

    void remove(std::string_view key)
    {
        std::lock_guard guard(mutex);
        if (auto it = table.find(key); it != table.end())
            table.erase(it);
    }

    // A live entry, else the value `probe()` yields (a Task<Result<T>>),
    // stored on success. The lock is not held while the probe runs: two
    // callers that miss together both probe and the later store wins. A
    // failure is not stored, so the next call probes again. Instantiate
    // only where the coroutine runtime (rt/async.h) is included.
    template<class Probe>
    auto get_or_probe(std::string key, Probe probe) -> decltype(probe())
    {
        if (auto hit = peek(key))
            co_return std::move(*hit);
        auto probed = co_await probe();
        if (probed)
            insert(std::move(key), *probed);
        co_return probed;
    }

    // Removes the entry under `key` only while `pred` holds for its value.
    template<class Pred>
    void remove_if(std::string_view key, Pred pred)
    {
        std::lock_guard guard(mutex);
        if (auto it = table.find(key); it != table.end() && pred(it->second.value))
            table.erase(it);
    }

private:
    struct Entry {
        T value;
        Clock::time_point stored;
    };

    bool live(Clock::time_point stored) const { return ttl == FOREVER || Clock::now() - stored < ttl; }

    Clock::duration ttl;
    mutable std::mutex mutex;
    std::map<std::string, Entry, std::less<>> table;
};

} // namespace tolk
