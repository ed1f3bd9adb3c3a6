// Stopping an agent: one with an orderly way out (its `stop` step) gets it;
// the others are killed at once. Either way its whole process group goes.
#include "agents/local_servers.h"
#include "command/emit.h"
#include "events/withdrawn.h"
#include "rt/group.h"
#include "rt/process.h"
#include "session/agent.h"
#include "session/manager.h"
#include "session/neighbours.h"

namespace tolk::session {

namespace {

// How long a stop waits for the rest of the agent's group: a killed process
// is gone at once unless the kernel holds it (a hung disk, say).
constexpr auto GROUP_GONE_LIMIT = std::chrono::seconds(5);

// An agent that is already gone counts as stopped: only a process that is
// still there and cannot be killed is an error.
rt::Task<Result<void>> kill_now(rt::proc::Child& child)
{
    if (!child.id())
        co_return Ok();
    auto done = child.try_wait();
    if (done && *done)
        co_return Ok();
    if (auto killed = child.kill(); !killed) {
        auto after = child.try_wait();
        if (!child.id() || (after && *after))
            co_return Ok();
        co_return std::move(killed).error();
    }
    auto reaped = co_await child.wait();
    if (!reaped)
        co_return std::move(reaped).error();
    co_return Ok();
}

// A request waiting for the user's answer cannot be answered once its agent
// is gone: its card is settled, or it would stay live and a click would
// find no session.
void withdraw_waiting(Session const& session)
{
    if (!session.pending)
        return;
    for (auto const& [id, request] : session.pending->take_all()) {
        auto event = AgentEvent::mint(session.id, session.harness, next_seq(session.seq), std::nullopt, std::nullopt,
            withdrawn_request(id, request.tool_use_id));
        command::emit("agent_event", event);
    }
}

} // namespace

rt::Task<void> kill_when_stalled(std::shared_ptr<StalledWrites> stalls, Descendants descendants)
{
    // current() can come back empty: the write moved on after waking us.
    std::vector<std::shared_ptr<ClaudeStdin>> stuck;
    while (stuck.empty()) {
        co_await stalls->wait();
        stuck = stalls->current();
    }
    for (std::size_t i = 0; i < stuck.size(); ++i) {
        stuck[i]->broken = true;
        auto pid = stuck[i]->agent.id();
        if (descendants == Descendants::Killed && pid)
            co_await agents::local_servers::kill_descendants(static_cast<std::uint32_t>(*pid));
        // Its writer then fails with a broken pipe and lets go of its locks.
        (void)stuck[i]->agent.kill();
    }
}

rt::Task<rt::AsyncMutex::Guard> lock_for_stop(SlotRef slot, Descendants descendants)
{
    // Both made before the co_await: g++ 12 may destroy a temporary of a
    // co_await expression twice, and a shared_ptr there frees early.
    auto locking = slot->mutex.lock();
    auto killing = kill_when_stalled(slot->stalls, descendants);
    auto first = co_await rt::race(std::move(locking), std::move(killing));
    if (first.index() == 0)
        co_return std::move(std::get<0>(first));
    co_return co_await slot->mutex.lock();
}

rt::Task<Result<void>> Session::kill(Session session)
{
    // The agent leads a group of its own (spawn_agent): its id is the group's.
    auto group = session.child.id();
    Result<void> stopped = Ok();
    if (auto stop = agent_ops(session.transport).stop)
        co_await stop(session);
    else
        stopped = co_await kill_now(session.child);
    // What the agent left in its group (the program its launcher started)
    // is gone before anyone restarts it: a surviving Codex would still hold
    // the conversation's write lock.
    if (group)
        co_await rt::proc::end_group(*group, GROUP_GONE_LIMIT);
    withdraw_waiting(session);
    co_return stopped;
}

rt::Task<void> Session::kill_detached(std::string session_id, pid_t spared)
{
    std::string entry = "TOLK_SESSION_ID=" + session_id;
    // A session id alone may be another home's too (a copied home, a
    // test's fixed id): only what this back end's socket was given is ours.
    std::string endpoint;
    if (auto path = neighbours::child_endpoint())
        endpoint = "TOLK_ENDPOINT=" + *path;
    // The frame outlives the call: the pool's lambda takes pointers.
    std::string const* marker = &entry;
    std::string const* also = &endpoint;
    co_await rt::run_blocking([marker, also, spared] { rt::proc::kill_with_env_blocking(*marker, spared, *also); });
}

rt::Task<Result<void>> Session::kill_tree(Session session)
{
    auto pid = session.child.id();
    if (pid)
        co_await agents::local_servers::kill_descendants(static_cast<std::uint32_t>(*pid));
    // What the agent started and detached (setsid and a double fork, or a
    // parent that already exited) is out of the tree and of the group, but
    // carries the session's id in its environment (spawn_agent sets it).
    // The agent itself is left to its own stop.
    co_await kill_detached(session.live().session_id, pid.value_or(0));
    co_return co_await Session::kill(std::move(session));
}

} // namespace tolk::session
