// Stopping work in a running session: the turn (interrupt) or one
// background task. Neither waits: the end arrives as agent output, unless
// the agent does not end its stopped turn in time (see_the_stop_through).
#include "session/delivery.h"

#include "base/env.h"
#include "command/emit.h"
#include "events/agent_traits.h"
#include "harness/acp/acp.h"
#include "session/agent.h"
#include "session/manager.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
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

// How long a stopped turn may take to end before its agent is ended: the
// bound the agents' own interrupt requests get.
constexpr std::chrono::seconds STOP_LIMIT { 30 };
constexpr auto STOP_POLL = std::chrono::milliseconds(100);

// Whole seconds from TOLK_STOP_LIMIT_SECONDS, for tests that cannot wait
// the full bound.
std::chrono::seconds stop_limit()
{
    auto seconds = base::positive_env("TOLK_STOP_LIMIT_SECONDS");
    return seconds ? std::chrono::seconds(*seconds) : STOP_LIMIT;
}

// The running turn a stop that arrived at `arrival` applies to: one opened
// before it. None when nothing runs, or what runs began after the stop.
rt::Task<std::optional<std::uint64_t>> turn_before(SharedStatus const& status, std::uint64_t arrival)
{
    auto guard = co_await status->mutex.lock();
    auto const& t = status->value;
    if (!t.busy || t.retired || t.turn_from >= arrival)
        co_return std::nullopt;
    co_return t.turn_from;
}

rt::Task<bool> still_running(SharedStatus const& status, std::uint64_t turn)
{
    auto guard = co_await status->mutex.lock();
    auto const& t = status->value;
    co_return t.busy && !t.retired && t.turn_from == turn;
}

// Every process the agent started: a tool command (Claude Code's Bash tool
// runs each in a session of its own) would run on with parent 1 after its
// agent, in a folder the user may remove next. The agent is left stopped.
rt::Task<void> end_what_it_started(RegisteredAgent const& agent)
{
    // Held still while its tree goes, so it starts no new command meanwhile.
    (void)agent.agent.signal(SIGSTOP);
    auto pid = agent.agent.id();
    if (pid)
        co_await rt::proc::kill_descendants(*pid);
    // Started and detached (setsid and a double fork): out of the tree, but
    // with the session's id in its environment.
    co_await Session::kill_detached(agent.live.session_id, pid.value_or(0));
}

// An agent that stopped reading (or reads and ignores the stop) would keep
// the turn open, and every prompt queued behind it, for good: once the
// bound has passed, the turn is closed here with a notice and the agent is
// ended with all it started; the next prompt starts it again. True when it
// came to that.
rt::Task<bool> see_the_stop_through(RegisteredAgent agent, std::uint64_t turn, std::chrono::seconds limit,
    std::shared_ptr<std::atomic<bool>> ending)
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (co_await still_running(agent.live.status, turn)) {
        auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            std::optional<std::string> notice = "the agent did not stop within " + std::to_string(limit.count())
                + "s, so it was ended \u2014 send a message to start it again";
            // From here the stop's own failure (the agent gone under it) is this.
            ending->store(true);
            // What it started goes before its turn is closed: the next
            // prompt may then start its agent again, with the session's id
            // in its environment, which the search for detached processes
            // would take for this one's.
            co_await end_what_it_started(agent);
            co_await cut_turn(agent.live, std::move(notice), true);
            (void)agent.agent.kill();
            co_return true;
        }
        co_await rt::sleep(std::min<std::chrono::steady_clock::duration>(left, STOP_POLL));
    }
    co_return false;
}

// Whether a stop the agent refused or left unanswered did its work all
// the same: an agent that did not answer in time is the one the bound ends
// (its tree goes first, and a launcher's program with it, so the stop can
// fail for its exit before the watch is done).
rt::Task<bool> ended_for_it(FailKind refused, rt::JoinHandle<bool>& watch, std::atomic<bool> const& ending)
{
    if (refused != FailKind::Timeout && !watch.finished() && !ending.load())
        co_return false;
    co_return co_await watch.join();
}

struct StopWatch {
    std::shared_ptr<std::atomic<bool>> ending;
    rt::JoinHandle<bool> watch;
};

StopWatch watch_the_stop(RegisteredAgent agent, std::uint64_t turn)
{
    auto ending = std::make_shared<std::atomic<bool>>(false);
    auto watch = rt::spawn_join(see_the_stop_through(std::move(agent), turn, stop_limit(), ending));
    return StopWatch { std::move(ending), std::move(watch) };
}

// pi's stop, through its registry; none when it holds no such session.
rt::Task<std::optional<Result<void>>> stop_registered(std::string const& session_id, std::uint64_t arrival)
{
    for (auto const& harness : events::KNOWN_AGENTS) {
        auto const& ops = agent_ops(harness);
        if (!ops.registered_agent || !ops.interrupt_registered)
            continue;
        auto agent = ops.registered_agent(session_id);
        if (!agent)
            continue;
        auto turn = co_await turn_before(agent->live.status, arrival);
        if (!turn)
            co_return Result<void>(Ok());
        auto w = watch_the_stop(*agent, *turn);
        auto stopped = co_await ops.interrupt_registered(session_id);
        // None: gone meanwhile, and its turn with it.
        if (!stopped || *stopped)
            co_return Result<void>(Ok());
        FailKind kind = stopped->error().kind();
        if (co_await ended_for_it(kind, w.watch, *w.ending))
            co_return Result<void>(Ok());
        co_return std::move(stopped);
    }
    co_return std::nullopt;
}

// false: the slot holds an agent stopped through its own registry (pi),
// which the caller asks once the slot is let go.
rt::Task<Result<bool>> stop_in_slot(SlotRef slot, std::string session_id, std::uint64_t arrival)
{
    auto guard = co_await slot->mutex.lock();
    if (!slot->session)
        co_return no_running_session(session_id);
    auto& session = *slot->session;
    auto const& ops = agent_ops(session.transport);
    if (!ops.interrupt && ops.interrupt_registered)
        co_return false;
    auto turn = co_await turn_before(session.status, arrival);
    if (!turn)
        co_return true;
    auto w = watch_the_stop(RegisteredAgent { .live = session.live(), .agent = session.child.handle() }, *turn);
    auto stopped = co_await interrupt_agent(session);
    if (stopped)
        co_return true;
    // The slot is not held while the answer may wait for the bound.
    guard.unlock();
    FailKind kind = stopped.error().kind();
    if (co_await ended_for_it(kind, w.watch, *w.ending))
        co_return true;
    co_return std::move(stopped).error();
}

rt::Task<Result<void>> interrupt_when_handed_over(SlotRef slot, std::string session_id, std::uint64_t arrival)
{
    // A stop sent as a prompt goes out is meant for that prompt's turn: it
    // waits until the prompt is with the agent (pi then keeps it until its
    // run starts), rather than finding nothing to stop and letting the
    // whole answer run. Prompts that arrived after it never hold it.
    co_await prompts_handed_over(session_id, arrival);
    if (auto stopped = co_await stop_registered(session_id, arrival))
        co_return std::move(*stopped);
    auto in_slot = co_await stop_in_slot(slot, session_id, arrival);
    if (!in_slot)
        co_return std::move(in_slot).error();
    if (*in_slot)
        co_return Ok();
    // Registered while this waited for the slot (a new session starting).
    if (auto stopped = co_await stop_registered(session_id, arrival))
        co_return std::move(*stopped);
    co_return no_running_session(session_id);
}

} // namespace

rt::Task<Result<void>> interrupt_session(std::string session_id, std::uint64_t arrival)
{
    if (arrival == 0)
        arrival = next_arrival();
    auto slot = co_await manager().slot(session_id);
    // An agent that stopped reading would never see the interrupt, and the
    // write stuck on it may hold the slot or keep its prompt underway: that
    // agent is killed instead, which ends the turn too. Both made before the
    // co_await, as in lock_for_stop.
    auto interrupting = interrupt_when_handed_over(slot, session_id, arrival);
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
