#include "session/manager.h"

#include "rt/process.h"
#include "rt/wait_queue.h"
#include "session/delivery.h"
#include "session/neighbours.h"
#include "store/session_log.h"

#include <algorithm>
#include <asio/error.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>
#include <vector>

namespace tolk::session {

namespace {

// How often a stop at exit looks whether the tree has left.
constexpr auto GONE_POLL = std::chrono::milliseconds(50);

// A process that is not ours to reap: gone once it has exited (a zombie
// only waits for its parent) or its id is free.
bool exited(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // "pid (name) S ...": the name may hold blanks and parentheses.
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size())
        return true;
    char state = text[close + 2];
    return state == 'Z' || state == 'X';
}

// SIGTERM to the agent and every process it started, grace, SIGKILL to
// the rest. The tree is read before anything is signalled: once the agent
// is gone its children belong to init and are no longer found under it.
rt::Task<void> end_tree(rt::proc::Child& agent, std::chrono::steady_clock::duration grace)
{
    auto pid = agent.id();
    if (!pid)
        co_return;
    pid_t root = *pid;
    auto tree = co_await rt::run_blocking([root] { return rt::proc::descendants(root); });
    std::vector<pid_t> started;
    std::copy_if(tree.begin(), tree.end(), std::back_inserter(started), [root](pid_t p) { return p != root; });
    for (auto p : started)
        ::kill(p, SIGTERM);
    (void)agent.signal(SIGTERM);
    // A group of its own reaches what left the tree before the scan.
    ::killpg(root, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        auto done = agent.try_wait();
        bool agent_gone = !agent.id() || (done && *done);
        bool rest_gone = std::all_of(started.begin(), started.end(), exited);
        if ((agent_gone && rest_gone) || std::chrono::steady_clock::now() >= deadline)
            break;
        co_await rt::sleep(GONE_POLL);
    }
    std::vector<pid_t> survivors;
    std::copy_if(started.begin(), started.end(), std::back_inserter(survivors), [](pid_t p) { return !exited(p); });
    if (survivors.empty())
        co_return;
    // What a survivor started meanwhile goes with it; the agent itself is
    // killed by the stop that follows.
    co_await rt::run_blocking([&survivors] {
        for (auto p : survivors) {
            rt::proc::kill_descendants_blocking(p);
            ::kill(p, SIGKILL);
        }
    });
}

} // namespace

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

rt::Task<Result<void>> SessionManager::settle(std::string id, StopReason why)
{
    Result<void> stopped;
    auto taken = co_await take(id, Descendants::Killed);
    if (taken) {
        co_await end_stopped_turn(taken->live(), why);
        // Its claim goes with it: another process may run the session now.
        stopped = co_await Session::kill_tree(std::move(*taken));
    } else {
        // An agent that exited may have left a detached daemon behind.
        co_await Session::kill_detached(id, 0);
    }
    neighbours::close_browser(id);
    co_return stopped;
}

Result<store::SessionClaim> claim_for_prompt(std::string const& id)
{
    return store::claim_session(id);
}

Fail no_running_session(std::string const& id)
{
    auto owner = store::session_owner(id);
    if (owner.kind == store::SessionOwner::Kind::OtherProcess)
        return store::running_elsewhere(owner.pid);
    return Fail("no running session " + id);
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

rt::Task<void> SessionManager::stop_all(std::chrono::steady_clock::duration grace)
{
    std::vector<std::string> ids;
    {
        auto guard = co_await lock.lock();
        for (auto const& [id, slot] : slots)
            ids.push_back(id);
    }
    auto stop_one = [](std::string id, std::chrono::steady_clock::duration grace) -> rt::Task<void> {
        auto taken = co_await manager().take(id, Descendants::Killed);
        if (!taken) {
            // An agent that exited earlier in the run may have left a
            // detached daemon behind.
            co_await Session::kill_detached(id, 0);
            co_return;
        }
        // Before the agent goes: the words the user watched arrive are
        // kept, and the turn ends in the log as stopped.
        co_await end_stopped_turn(taken->live(), StopReason::AppExit);
        co_await end_tree(taken->child, grace);
        auto stopped = co_await Session::kill_tree(std::move(*taken));
        if (!stopped)
            std::fprintf(stderr, "[stop at exit err] %s: %s\n", id.c_str(), stopped.error().chain().c_str());
    };
    std::vector<rt::JoinHandle<void>> stops;
    for (auto& id : ids)
        stops.push_back(rt::spawn_join(stop_one(std::move(id), grace)));
    for (auto& stop : stops) {
        try {
            co_await stop.join();
        } catch (std::system_error const& e) {
            // The caller's time-out: stop waiting at once.
            if (e.code() == asio::error::operation_aborted)
                throw;
            std::fprintf(stderr, "[stop at exit err] %s\n", e.what());
        } catch (std::exception const& e) {
            std::fprintf(stderr, "[stop at exit err] %s\n", e.what());
        }
    }
}

namespace {

std::atomic<std::uint64_t> ARRIVALS { 0 };

struct Underway {
    std::shared_ptr<rt::detail::WaitQueue> queue = std::make_shared<rt::detail::WaitQueue>();
    // Each id's prompts underway, by arrival; guarded by queue->mutex().
    std::unordered_map<std::string, std::multiset<std::uint64_t>> arrivals;
};

Underway& underway()
{
    static auto* const UNDERWAY = new Underway; // never destroyed: tasks may outlive main
    return *UNDERWAY;
}

struct NoneBefore {
    Underway const* underway;
    std::string const* id;
    std::uint64_t arrival;
    bool operator()() const
    {
        auto it = underway->arrivals.find(*id);
        return it == underway->arrivals.end() || it->second.empty() || *it->second.begin() >= arrival;
    }
};

} // namespace

std::uint64_t next_arrival() { return ARRIVALS.fetch_add(1) + 1; }

PromptUnderway::PromptUnderway(std::string id_, std::uint64_t arrival_) : id(std::move(id_)), arrival(arrival_)
{
    auto& u = underway();
    std::lock_guard lock(u.queue->mutex());
    u.arrivals[id].insert(arrival);
}

PromptUnderway::~PromptUnderway()
{
    auto& u = underway();
    rt::detail::Wakeups wakeups;
    std::lock_guard lock(u.queue->mutex());
    auto it = u.arrivals.find(id);
    if (it != u.arrivals.end()) {
        if (auto at = it->second.find(arrival); at != it->second.end())
            it->second.erase(at);
        if (it->second.empty())
            u.arrivals.erase(it);
    }
    u.queue->wake_all(wakeups);
}

std::shared_ptr<PromptUnderway> prompt_underway(std::string id)
{
    return std::make_shared<PromptUnderway>(std::move(id), next_arrival());
}

rt::Task<void> prompts_handed_over(std::string id, std::uint64_t arrival)
{
    auto& u = underway();
    NoneBefore none { &u, &id, arrival };
    for (;;) {
        // Every prompt's end wakes every waiter: ask again.
        auto ec = co_await rt::detail::wait_until(u.queue, none);
        if (ec)
            throw std::system_error(ec);
        std::lock_guard lock(u.queue->mutex());
        if (none())
            co_return;
    }
}

SessionManager& manager()
{
    // Never destroyed: the process ends without running destructors, and
    // tasks may still hold slots then.
    static auto* the_manager = new SessionManager;
    return *the_manager;
}

} // namespace tolk::session
