// Live controls: bringing a running agent in line with the model, effort,
// permission mode and fast setting a prompt carries, as far as its harness
// can switch without a restart.
#include "session/delivery.h"

#include "session/harness_text.h"
#include "store/index.h"

namespace tolk::session {

namespace {

namespace cc = harness::claude_code::control;

constexpr std::string_view NOT_WIRED = "this control is not wired for this harness";

// What a harness can change while it runs. Each switch defaults to false, so a harness has to name
// what it supports, and apply_live_controls passes over the rest without an error.
struct LiveSwitches {
    bool model = false;
    bool effort = false;
    bool permission_mode = false;
    bool fast = false;
};

// True means the switch is attempted, not that it succeeds: Pi has model = true, yet set_model
// answers "not available" for it. Codex has none, so a changed model there is ignored and the
// prompt goes on.
LiveSwitches live_switches(Harness const& harness)
{
    switch (harness.kind()) {
    case HarnessKind::ClaudeCode: return { .model = true, .permission_mode = true, .fast = true };
    case HarnessKind::Codex: return {};
    case HarnessKind::Pi: return { .model = true, .effort = true };
    case HarnessKind::Fx: return { .model = true, .effort = true, .permission_mode = true };
    case HarnessKind::Grok: return { .model = true, .effort = true, .fast = true };
    case HarnessKind::Unrecognized: return {};
    }
    // Reached only if kind() holds a value outside the enumerators above; nothing is switched
    // then.
    return {};
}

// The Pi, fx and Grok clients land with their own issues.
Fail not_available(Harness const& harness, std::string_view what)
{
    return Fail(session::label(harness) + " " + std::string(what) + " is not available in this build yet");
}

bool is_pi_fx_or_grok(Transport const& transport)
{
    return std::holds_alternative<transport::Pi>(transport) || std::holds_alternative<transport::Fx>(transport)
        || std::holds_alternative<transport::Grok>(transport);
}

// Two forms of the model are used: the agent is sent model.arg, while the session keeps
// model.id.text, the form apply_live_controls compares with the requested id. The session changes
// only after the write succeeded, so it keeps describing what was last sent.
rt::Task<Result<void>> set_model(Session& session, Model model)
{
    if (auto const* claude = std::get_if<transport::ClaudeCode>(&session.transport)) {
        auto line = cc::ControlLine::make(cc::SetModel { .model = model.arg });
        auto written = co_await write_line(claude->input, std::move(line));
        if (!written)
            co_return std::move(written).error();
        session.model = model.id.text;
        co_return Ok {};
    }
    if (is_pi_fx_or_grok(session.transport))
        co_return not_available(session.harness, "model switching");
    co_return Fail(std::string(NOT_WIRED));
}

// Clearing the effort sends nothing to the agent: the session just forgets its value and the call
// succeeds. Setting one is an error for each transport.
rt::Task<Result<void>> set_effort(Session& session, std::optional<Effort> effort)
{
    if (!is_pi_fx_or_grok(session.transport))
        co_return Fail("this harness has no in-place effort switch");
    if (!effort) {
        session.effort = std::nullopt;
        co_return Ok {};
    }
    co_return not_available(session.harness, "effort switching");
}

// The mode is recorded only once the control line is written, so after a failure the next prompt
// still sees a difference and tries again.
rt::Task<Result<void>> set_permission_mode(Session& session, ApprovalPolicy mode)
{
    if (auto const* claude = std::get_if<transport::ClaudeCode>(&session.transport)) {
        auto line = cc::ControlLine::make(cc::SetPermissionMode { .mode = std::string(wire_name(mode)) });
        auto written = co_await write_line(claude->input, std::move(line));
        if (!written)
            co_return std::move(written).error();
        session.permission_mode = mode;
        co_return Ok {};
    }
    if (std::holds_alternative<transport::Fx>(session.transport))
        co_return not_available(session.harness, "permission-mode switching");
    co_return Fail(std::string(NOT_WIRED));
}

// Follows the same write-then-record order as the other setters. Grok gets the "not available"
// error, and the remaining transports NOT_WIRED.
rt::Task<Result<void>> set_fast(Session& session, bool fast)
{
    if (auto const* claude = std::get_if<transport::ClaudeCode>(&session.transport)) {
        auto line = cc::ControlLine::make(cc::ApplyFlagSettings { .settings = { .fastMode = fast } });
        auto written = co_await write_line(claude->input, std::move(line));
        if (!written)
            co_return std::move(written).error();
        session.fast = fast;
        co_return Ok {};
    }
    if (std::holds_alternative<transport::Grok>(session.transport))
        co_return not_available(session.harness, "fast switching");
    co_return Fail(std::string(NOT_WIRED));
}

} // namespace

// Applies the differences in a fixed order: model, effort, permission mode, fast. A failed model,
// mode or fast switch ends the call, leaving earlier switches in place; a refused effort does not.
// Values that already match send nothing.
rt::Task<Result<void>> apply_live_controls(Session& session, std::optional<Model> model,
    std::string requested_model_id, std::optional<Effort> effort, ApprovalPolicy permission_mode, bool fast)
{
    auto switches = live_switches(session.harness);

    if (switches.model && session.model != requested_model_id) {
        // Without a resolved model, an empty requested id means no model was asked for, and the
        // session keeps its own. A non-empty id that came without a model is an error, since there
        // is nothing to send.
        if (!model) {
            if (!requested_model_id.empty())
                co_return Fail("no model to switch the session to");
        } else {
            auto switched = co_await set_model(session, std::move(*model));
            if (!switched) {
                // The caller stored the requested values; put back what runs.
                auto touched = co_await store::touch_session_index_item(session.id, session.model, session.effort,
                    session.permission_mode, session.fast);
                // If the index cannot be restored, that error is returned in place of the refused
                // switch.
                if (!touched)
                    co_return std::move(touched).error();
                co_return std::move(switched).error();
            }
        }
    }

    // Both sides are optional, so set against unset counts as a difference. Going from some effort
    // to none on Pi lands in the clearing branch of set_effort and succeeds.
    if (switches.effort && session.effort != effort) {
        auto switched = co_await set_effort(session, effort);
        if (!switched) {
            // An effort refusal is shown in the session; the prompt still goes.
            auto message = switched.error().chain();
            co_await report_session_error(session.harness, session.id, std::move(message), session.seq);
            // Puts back only the effort, which the refusal left unchanged in the session. The
            // model, mode and fast setting are written as requested, because mode and fast are not
            // switched until the steps below.
            auto touched = co_await store::touch_session_index_item(session.id, requested_model_id, session.effort,
                permission_mode, fast);
            if (!touched)
                co_return std::move(touched).error();
        }
    }

    // Tried even after a refused effort, so one unsupported control does not hold back the others.
    if (switches.permission_mode && session.permission_mode != permission_mode) {
        auto switched = co_await set_permission_mode(session, permission_mode);
        if (!switched)
            co_return std::move(switched).error();
    }

    // Last, so it is reached only when the model and mode steps raised no error. For Claude Code,
    // going from false to true writes one settings line; false to false writes none.
    if (switches.fast && session.fast != fast) {
        auto switched = co_await set_fast(session, fast);
        if (!switched)
            co_return std::move(switched).error();
    }
    // Also the result when the effort was refused or when the harness lacks a switch for a value
    // that differs, so success does not prove that the agent runs with each requested value.
    co_return Ok {};
}

} // namespace tolk::session
