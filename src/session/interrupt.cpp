// Stopping work in a running session: the turn (interrupt) or one
// background task. Neither waits: the end arrives as agent output.
#include "session/delivery.h"

#include "session/harness_text.h"
#include "session/manager.h"

namespace tolk::session {

namespace {

namespace cc = harness::claude_code::control;

rt::Task<Result<void>> interrupt_agent(Session& session)
{
    if (auto const* claude = std::get_if<transport::ClaudeCode>(&session.transport)) {
        auto line = cc::ControlLine::make(cc::Interrupt {});
        co_return co_await write_line(claude->input, std::move(line));
    }
    // A running Pi session is interrupted through its dialog registry; this
    // arm is reached only when that is gone.
    if (std::holds_alternative<transport::Pi>(session.transport))
        co_return Fail("that pi session is no longer running");
    co_return Fail(session::label(session.harness) + " interrupt is not available in this build yet");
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
    using namespace asio::experimental::awaitable_operators;
    auto slot = co_await manager().slot(session_id);
    // An agent that stopped reading would never see the interrupt, and the
    // write stuck on it may hold the slot: that agent is killed instead,
    // which ends the turn too. Both made before the co_await, as in
    // lock_for_stop.
    auto interrupting = interrupt_in_slot(slot, session_id);
    auto killing = kill_when_stalled(slot->stalls, Descendants::Spared);
    auto done = co_await (std::move(interrupting) || std::move(killing));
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
    auto const* claude = std::get_if<transport::ClaudeCode>(&slot->session->transport);
    if (!claude)
        co_return Fail("this control is not wired for this harness");
    // The id goes out as given; Claude Code answers an unknown one itself.
    auto line = cc::ControlLine::make(cc::StopTask { .task_id = std::move(task_id) });
    co_return co_await write_line(claude->input, std::move(line));
}

} // namespace tolk::session
