#pragma once
// What an agent program answered when probed, kept for a while: a table from
// text keys to values stamped with the time they were stored. Each call holds
// the mutex only for its own step.
#include "base/fail.h"
#include "rt/async.h"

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
    // A broken or hanging agent costs a probe's whole limit: its failure is
    // answered at once for this long, and only then asked again, in the
    // background, while callers keep getting the failure (their fallback).
    static constexpr Clock::duration FAILURE_MEMORY = std::chrono::minutes(1);

    explicit ProbeCache(Clock::duration ttl, Clock::duration failure_memory = FAILURE_MEMORY)
        : ttl(ttl), failure_memory(failure_memory) {}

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
        failures.erase(key);
        table.insert_or_assign(std::move(key), Entry { std::move(value), Clock::now() });
    }

    // Forgetting is how a user asks again: failures go too.
    void forget()
    {
        std::lock_guard guard(mutex);
        table.clear();
        failures.clear();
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
    // failure is remembered (FAILURE_MEMORY): until the next success or
    // forget() it is answered without a probe; once it is older than that,
    // one call starts a retry in the background. `probe` must own what it
    // uses: a retry outlives the call that started it.
    template<class Probe>
    auto get_or_probe(std::string key, Probe probe) -> decltype(probe())
    {
        if (auto hit = peek(key))
            co_return std::move(*hit);
        if (auto failed = recent_failure(key)) {
            if (failed->second)
                rt::spawn(retry(key, std::move(probe)), "probe retry");
            co_return std::move(failed->first);
        }
        auto probed = co_await probe();
        if (probed)
            insert(std::move(key), *probed);
        else
            remember_failure(std::move(key), probed.error());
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
    struct Failure {
        Fail fail;
        Clock::time_point when;
        bool retrying = false;
    };

    // The remembered failure and whether this caller is to retry (it is old
    // and no retry runs); none when no failure is remembered.
    std::optional<std::pair<Fail, bool>> recent_failure(std::string const& key)
    {
        std::lock_guard guard(mutex);
        auto it = failures.find(key);
        if (it == failures.end())
            return std::nullopt;
        bool again = !it->second.retrying && Clock::now() - it->second.when >= failure_memory;
        if (again)
            it->second.retrying = true;
        return std::pair { it->second.fail, again };
    }

    void remember_failure(std::string key, Fail fail)
    {
        std::lock_guard guard(mutex);
        failures.insert_or_assign(std::move(key), Failure { std::move(fail), Clock::now() });
    }

    template<class Probe>
    rt::Task<void> retry(std::string key, Probe probe)
    {
        auto probed = co_await probe();
        if (probed)
            insert(std::move(key), std::move(*probed));
        else
            remember_failure(std::move(key), probed.error());
    }

    bool live(Clock::time_point stored) const { return ttl == FOREVER || Clock::now() - stored < ttl; }

    Clock::duration ttl;
    Clock::duration failure_memory;
    mutable std::mutex mutex;
    std::map<std::string, Entry, std::less<>> table;
    std::map<std::string, Failure, std::less<>> failures;
};

} // namespace tolk
