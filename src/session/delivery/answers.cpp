// The user's replies to an agent's permission requests and questions: the
// waiting request is taken out, answered in the agent's protocol, and the
// decision shown (never logged).
#include "session/delivery.h"

#include "command/emit.h"
#include "events/agent_traits.h"
#include "session/agent.h"
#include "session/manager.h"

namespace tolk::session {

namespace {

using harness::PendingRequest;
using harness::ResolvedOption;

Fail no_pending(std::string const& request_id) { return Fail("no pending permission request " + request_id); }

// Goes through the operations table of the session's transport. An empty entry there means the
// agent has no way to take a decision, and the caller gets the NOT_WIRED failure instead of a call
// through an empty function.
rt::Task<Result<void>> send_decision(Session& session, std::string const& request_id, PendingRequest const& request,
    ResolvedOption const& option)
{
    auto const& ops = agent_ops(session.transport);
    if (!ops.decide)
        co_return Fail(std::string(NOT_WIRED));
    co_return co_await ops.decide(session, request_id, request, option);
}

rt::Task<Result<void>> send_answers(Session& session, std::string const& request_id, PendingRequest const& request,
    std::map<std::string, std::string> const& answers)
{
    auto const& ops = agent_ops(session.transport);
    if (!ops.answer)
        co_return Fail(std::string(NOT_WIRED));
    co_return co_await ops.answer(session, request_id, request, answers);
}

} // namespace

// A skipped dialog carries the behavior Allow just as an answered one does, so only the label
// tells them apart. Each call uses up one sequence number.
AgentEvent dialog_decided(std::string session_id, Harness harness, SeqCounter const& seq, std::string request_id,
    std::string tool_use_id, bool skipped)
{
    return AgentEvent::mint(std::move(session_id), harness, next_seq(seq), std::nullopt, std::nullopt,
        PermissionDecided {
            .requestId = std::move(request_id),
            .toolUseId = std::move(tool_use_id),
            .behavior = PermissionBehavior::Allow,
            .label = skipped ? "Skipped" : "Answered",
            .automatic = false,
        });
}

rt::Task<Result<void>> respond_permission(std::string session_id, std::string request_id, std::string option_id)
{
    auto slot = co_await manager().slot(session_id);
    // Held until the return, across the send as well: retire_agent empties the slot under this
    // same lock, so the session reference below stays valid while the agent is being answered.
    auto guard = co_await slot->mutex.lock();
    if (!slot->session)
        co_return no_running_session(session_id);
    Session& session = *slot->session;
    // Request and option are looked up in one step. A match leaves the table before anything is
    // sent, so a second reply to the same id ends in no_pending.
    auto taken = session.pending->take_answered(request_id, option_id);
    if (auto const* missing = std::get_if<harness::PendingTable::Missing>(&taken)) {
        // A mistyped option leaves the request waiting for a correct one.
        if (*missing == harness::PendingTable::Missing::Option)
            co_return Fail("unknown permission option " + option_id);
        co_return no_pending(request_id);
    }
    auto& answered = std::get<harness::PendingTable::Answered>(taken);
    // Both references point into `taken`, which has to outlive the send and the event built below.
    auto const& request = answered.request;
    auto const& option = answered.option;
    // The agent is answered first: when that fails, no event is minted and the page is not told of
    // a decision.
    auto sent = co_await send_decision(session, request_id, request, option);
    if (!sent)
        co_return std::move(sent).error();
    auto event = AgentEvent::mint(session_id, session.harness, next_seq(session.seq), std::nullopt, std::nullopt,
        PermissionDecided {
            .requestId = request_id,
            .toolUseId = request.tool_use_id,
            .behavior = option.behavior,
            .label = option.label,
            .automatic = false,
        });
    command::emit("agent_event", event);
    co_return Ok {};
}

rt::Task<Result<void>> answer_questions(std::string session_id, std::string request_id,
    std::map<std::string, std::string> answers)
{
    // Tried before the slot's lock is taken. An empty result passes the request on to the next
    // harness; a set one, failure included, is the final answer, and no event is emitted here for
    // it. `answers` is not moved, since later rounds and the path below still need it.
    for (auto const& harness : events::KNOWN_AGENTS) {
        auto const& ops = agent_ops(harness);
        if (!ops.answer_registered)
            continue;
        auto answered = co_await ops.answer_registered(session_id, request_id, answers);
        if (answered)
            co_return std::move(*answered);
    }
    auto slot = co_await manager().slot(session_id);
    auto guard = co_await slot->mutex.lock();
    if (!slot->session)
        co_return no_running_session(session_id);
    Session& session = *slot->session;
    // Checked before the take, so this refusal leaves the pending table untouched.
    if (auto gone = agent_ops(session.transport).dialogs_gone; !gone.empty())
        co_return Fail(std::string(gone));
    auto request = session.pending->take(request_id);
    if (!request)
        co_return no_pending(request_id);
    auto sent = co_await send_answers(session, request_id, *request, answers);
    if (!sent)
        co_return std::move(sent).error();
    // An empty map means the user skipped: {} is labelled "Skipped", a map with one entry
    // "Answered".
    command::emit("agent_event",
        dialog_decided(session_id, session.harness, session.seq, request_id, request->tool_use_id, answers.empty()));
    co_return Ok {};
}

} // namespace tolk::session
