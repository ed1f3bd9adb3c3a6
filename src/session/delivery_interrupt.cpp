// Stopping work in a running session: the turn (interrupt) or one
// background task. Neither waits: the end arrives as agent output.
#include "session/delivery.h"

#include "events/agent_traits.h"
#include "session/agent.h"
#include "session/manager.h"

namespace tolk::session {

namespace {

rt::Task<Result<void>> interrupt_agent(Session& session)
{
    auto const& ops = agent_ops(session.transport);
    if (ops.interrupt)
        co_return co_await ops.interrupt(session);
    if (!ops.dialogs_gone.empty())
        co_return Fail(std::string(ops.dialogs_gone));
    co_return not_in_this_build(session.harness, "interrupt");
}

rt::Task<Result<void>> interrupt_in_slot(SlotRef slot, std::string session_id)
{
    auto guard = co_await slot->mutex.lock();
    if (!slot->session)
        co_return Fail("no running session " + session_id);
    co_return co_await interrupt_agent(*slot->session);
}

} // namespace

rt::Task<Result<void>> interrupt_session(std::string session_id)
{
    for (auto const& harness : events::KNOWN_AGENTS) {
        auto const& ops = agent_ops(harness);
        if (!ops.interrupt_registered)
            continue;
        auto stopped = co_await ops.interrupt_registered(session_id);
        if (stopped)
            co_return std::move(*stopped);
    }
    auto slot = co_await manager().slot(session_id);
    // An agent that stopped reading would never see the interrupt, and the
    // write stuck on it may hold the slot: that agent is killed instead,
    // which ends the turn too. Both made before the co_await, as in
    // lock_for_stop.
    auto interrupting = interrupt_in_slot(slot, session_id);
    auto killing = kill_when_stalled(slot->stalls, Descendants::Spared);
    auto done = co_await rt::race(std::move(interrupting), std::move(killing));
    if (done.index() == 0)
        co_return std::move(std::get<0>(done));
    co_return Ok();
}

rt::Task<Result<void>> stop_task(std::string session_id, std::string task_id)
{
    auto slot = co_await manager().slot(session_id);
    auto guard = co_await slot->mutex.lock();
    if (!slot->session)
        co_return Fail("no running session " + session_id);
    auto const& ops = agent_ops(slot->session->transport);
    if (!ops.stop_task)
        co_return Fail(std::string(NOT_WIRED));
    co_return co_await ops.stop_task(*slot->session, std::move(task_id));
}

} // namespace tolk::session
