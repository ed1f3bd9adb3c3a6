// Stopping work in a running session: the turn (interrupt) or one
// background task. Neither waits: the end arrives as agent output.
#include "session/delivery.h"

#include "command/emit.h"
#include "events/agent_traits.h"
#include "harness/acp/acp.h"
#include "session/agent.h"
#include "session/manager.h"

#include <iostream>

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

// false: the slot holds an agent stopped through its own registry (pi),
// which the caller asks once the slot is let go.
rt::Task<Result<bool>> interrupt_in_slot(SlotRef slot, std::string session_id)
{
    auto guard = co_await slot->mutex.lock();
    if (!slot->session)
        co_return no_running_session(session_id);
    auto const& ops = agent_ops(slot->session->transport);
    if (!ops.interrupt && ops.interrupt_registered)
        co_return false;
    auto stopped = co_await interrupt_agent(*slot->session);
    if (!stopped)
        co_return std::move(stopped).error();
    co_return true;
}

rt::Task<std::optional<Result<void>>> interrupt_registered(std::string const& session_id)
{
    for (auto const& harness : events::KNOWN_AGENTS) {
        auto const& ops = agent_ops(harness);
        if (!ops.interrupt_registered)
            continue;
        auto stopped = co_await ops.interrupt_registered(session_id);
        if (stopped)
            co_return stopped;
    }
    co_return std::nullopt;
}

} // namespace

void settle_cancelled_permissions(Session& session, harness::rpc::RpcClient const& client)
{
    // A question dialog carries no options; Grok's own request for it says
    // nothing of a cancel.
    auto settled = session.pending->take_if([](harness::PendingRequest const& request) {
        return !request.options.empty() && std::holds_alternative<harness::reply::Rpc>(request.reply);
    });
    for (auto const& [request_id, request] : settled) {
        auto answered = client.respond(std::get<harness::reply::Rpc>(request.reply).id, harness::acp::cancelled_outcome());
        if (!answered)
            std::cerr << "[" << session.harness.wire_name() << " cancel err] " << answered.error().chain() << '\n';
        auto event = AgentEvent::mint(session.id, session.harness, next_seq(session.seq), std::nullopt, std::nullopt,
            PermissionDecided {
                .requestId = request_id,
                .toolUseId = request.tool_use_id,
                .behavior = PermissionBehavior::Deny,
                .label = "Stopped",
                .automatic = true,
            });
        command::emit("agent_event", event);
    }
}

namespace {

rt::Task<Result<void>> interrupt_when_handed_over(SlotRef slot, std::string session_id)
{
    // A stop sent as a prompt goes out is meant for that prompt's turn: it
    // waits until the prompt is with the agent (pi then keeps it until its
    // run starts), rather than finding nothing to stop and letting the
    // whole answer run.
    co_await prompts_handed_over(session_id);
    if (auto stopped = co_await interrupt_registered(session_id))
        co_return std::move(*stopped);
    auto in_slot = co_await interrupt_in_slot(slot, session_id);
    if (!in_slot)
        co_return std::move(in_slot).error();
    if (*in_slot)
        co_return Ok();
    // Registered while this waited for the slot (a new session starting).
    if (auto stopped = co_await interrupt_registered(session_id))
        co_return std::move(*stopped);
    co_return no_running_session(session_id);
}

} // namespace

rt::Task<Result<void>> interrupt_session(std::string session_id)
{
    auto slot = co_await manager().slot(session_id);
    // An agent that stopped reading would never see the interrupt, and the
    // write stuck on it may hold the slot or keep its prompt underway: that
    // agent is killed instead, which ends the turn too. Both made before the
    // co_await, as in lock_for_stop.
    auto interrupting = interrupt_when_handed_over(slot, session_id);
    auto killing = kill_when_stalled(slot->stalls, Descendants::Spared);
    auto done = co_await rt::race(std::move(interrupting), std::move(killing));
    if (done.index() != 0)
        co_return Ok();
    co_return std::move(std::get<0>(done));
}

rt::Task<Result<void>> stop_task(std::string session_id, std::string task_id)
{
    auto slot = co_await manager().slot(session_id);
    auto guard = co_await slot->mutex.lock();
    if (!slot->session)
        co_return no_running_session(session_id);
    auto const& ops = agent_ops(slot->session->transport);
    if (!ops.stop_task)
        co_return Fail(std::string(NOT_WIRED));
    co_return co_await ops.stop_task(*slot->session, std::move(task_id));
}

} // namespace tolk::session
