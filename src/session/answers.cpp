// The user's replies to an agent's permission requests and questions: the
// waiting request is taken out, answered in the agent's protocol, and the
// decision shown (never logged).
#include "session/delivery.h"

#include "command/emit.h"
#include "session/harness_text.h"
#include "session/manager.h"

namespace tolk::session {

namespace {

using harness::PendingRequest;
using harness::ResolvedOption;

constexpr std::string_view NOT_WIRED = "this control is not wired for this harness";

Fail no_pending(std::string const& request_id) { return Fail("no pending permission request " + request_id); }

// The JSON-RPC clients land with the Codex, Grok and fx issues.
Fail not_available(Harness const& harness)
{
    return Fail(session::label(harness) + " answers are not available in this build yet");
}

// Only the Claude Code branch writes anything. The other transports go through checks that choose
// which error to return, from the most general to the most specific.
rt::Task<Result<void>> send_decision(Session& session, std::string const& request_id, PendingRequest const& request,
    ResolvedOption const& option)
{
    if (auto const* claude = std::get_if<transport::ClaudeCode>(&session.transport)) {
        auto line = harness::claude_code::permissions::decision_response(request_id, request, option);
        co_return co_await write_line(claude->input, std::move(line));
    }
    bool codex = std::holds_alternative<transport::Codex>(session.transport);
    // Grok and Fx share one path and differ from Codex here only in the wording of the
    // missing-outcome error.
    bool acp = std::holds_alternative<transport::Grok>(session.transport)
        || std::holds_alternative<transport::Fx>(session.transport);
    if (!codex && !acp)
        co_return Fail(std::string(NOT_WIRED));
    if (!std::holds_alternative<harness::reply::Rpc>(request.reply))
        co_return Fail(std::string(NOT_WIRED));
    if (!option.outcome)
        co_return Fail(codex ? "this option carries no decision to send" : "this option carries no outcome to send");
    co_return not_available(session.harness);
}

// Like send_decision, but narrower: after Claude Code only Grok gets past the transport check, so
// Codex and Fx are refused with NOT_WIRED.
rt::Task<Result<void>> send_answers(Session& session, std::string const& request_id, PendingRequest const& request,
    std::map<std::string, std::string> const& answers)
{
    if (auto const* claude = std::get_if<transport::ClaudeCode>(&session.transport)) {
        auto line = harness::claude_code::permissions::answer_response(request_id, request, answers);
        co_return co_await write_line(claude->input, std::move(line));
    }
    if (!std::holds_alternative<transport::Grok>(session.transport))
        co_return Fail(std::string(NOT_WIRED));
    if (!std::holds_alternative<harness::reply::Rpc>(request.reply))
        co_return Fail(std::string(NOT_WIRED));
    co_return not_available(session.harness);
}

} // namespace

// Shared with the pi desk, whose dialogs end in the same kind of event. A skipped dialog still
// counts as Allow and not automatic, because the user made that choice; only the label differs. An
// empty answers map at the callers gives skipped = true and the label "Skipped".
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
    // Held until the return, across the write to the agent, so two replies to one session run one
    // after the other and the session reference below stays valid under the lock.
    auto guard = co_await slot->mutex.lock();
    if (!slot->session)
        co_return Fail("no running session " + session_id);
    Session& session = *slot->session;
    // Only looks, without removing, so that the option can be checked while the request is still
    // waiting.
    auto found = session.pending->find(request_id);
    if (!found)
        co_return no_pending(request_id);
    auto chosen = found->options.find(option_id);
    // A mistyped option leaves the request waiting for a correct one.
    if (chosen == found->options.end())
        co_return Fail("unknown permission option " + option_id);
    // Kept as a separate copy because the label and behavior are needed for the event, after the
    // request has been taken and the decision sent.
    ResolvedOption option = chosen->second;
    auto request = session.pending->take(request_id);
    if (!request)
        co_return no_pending(request_id); // withdrawn by the agent meanwhile
    // The request is out of the pending set by now. An error here returns without putting it back
    // and without emitting a decision.
    auto sent = co_await send_decision(session, request_id, *request, option);
    if (!sent)
        co_return std::move(sent).error();
    // Minted after the send succeeded, so a failed send uses up no sequence number.
    auto event = AgentEvent::mint(session_id, session.harness, next_seq(session.seq), std::nullopt, std::nullopt,
        PermissionDecided {
            .requestId = request_id,
            .toolUseId = request->tool_use_id,
            .behavior = option.behavior,
            .label = option.label,
            .automatic = false,
        });
    command::emit("agent_event", event);
    co_return Ok {};
}

// Unlike respond_permission there is no option to validate, so the request is taken straight away,
// without a find first. The answers go to the agent as given.
rt::Task<Result<void>> answer_questions(std::string session_id, std::string request_id,
    std::map<std::string, std::string> answers)
{
    auto slot = co_await manager().slot(session_id);
    auto guard = co_await slot->mutex.lock();
    if (!slot->session)
        co_return Fail("no running session " + session_id);
    Session& session = *slot->session;
    // Running pi sessions are answered through their desk, so arriving here means the desk is
    // gone. Checked before the take, which leaves the pending set untouched.
    if (std::holds_alternative<transport::Pi>(session.transport))
        co_return Fail("that pi session is no longer running");
    auto request = session.pending->take(request_id);
    if (!request)
        co_return no_pending(request_id);
    // As with a permission reply, an error leaves the request taken and emits nothing.
    auto sent = co_await send_answers(session, request_id, *request, answers);
    if (!sent)
        co_return std::move(sent).error();
    // No answers at all means the user skipped the questions: an empty map is shown as "Skipped",
    // a map with one entry as "Answered".
    command::emit("agent_event",
        dialog_decided(session_id, session.harness, session.seq, request_id, request->tool_use_id, answers.empty()));
    co_return Ok {};
}

} // namespace tolk::session
