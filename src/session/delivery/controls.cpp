// Live controls: bringing a running agent in line with the model, effort,
// permission mode and fast setting a prompt carries, as far as its harness
// can switch without a restart.
#include "session/delivery.h"

#include "events/agent_traits.h"
#include "session/agent.h"
#include "store/index.h"

namespace tolk::session {

namespace {

rt::Task<Result<void>> set_model(Session& session, Model model)
{
    auto const& ops = agent_ops(session.transport);
    if (!ops.set_model)
        co_return not_in_this_build(session.harness, "model switching");
    co_return co_await ops.set_model(session, std::move(model));
}

rt::Task<Result<void>> set_effort(Session& session, std::optional<Effort> effort)
{
    if (!effort) {
        session.effort = std::nullopt;
        co_return Ok {};
    }
    auto const& ops = agent_ops(session.transport);
    if (!ops.set_effort)
        co_return not_in_this_build(session.harness, "effort switching");
    co_return co_await ops.set_effort(session, *effort);
}

rt::Task<Result<void>> set_permission_mode(Session& session, ApprovalPolicy mode)
{
    auto const& ops = agent_ops(session.transport);
    if (!ops.set_permission_mode)
        co_return not_in_this_build(session.harness, "permission-mode switching");
    co_return co_await ops.set_permission_mode(session, mode);
}

rt::Task<Result<void>> set_fast(Session& session, bool fast)
{
    auto const& ops = agent_ops(session.transport);
    if (!ops.set_fast)
        co_return not_in_this_build(session.harness, "fast switching");
    co_return co_await ops.set_fast(session, fast);
}

// A refused control ends the operation: the caller stored the requested
// values, so the item is put back to what runs (earlier switches
// included), or the picker and the index show what the agent refused.
rt::Task<Result<void>> refused(Session const& session, Fail error)
{
    auto touched = co_await store::touch_session_index_item(session.id, session.model, session.effort,
        session.permission_mode, session.fast);
    if (!touched)
        co_return std::move(touched).error();
    co_return std::move(error);
}

} // namespace

rt::Task<Result<void>> apply_live_controls(Session& session, std::optional<Model> model,
    std::string requested_model_id, std::optional<Effort> effort, ApprovalPolicy permission_mode, bool fast)
{
    auto const& switches = events::traits(session.harness).live;

    if (switches.model && session.model != requested_model_id) {
        if (!model) {
            if (!requested_model_id.empty())
                co_return co_await refused(session, Fail("no model to switch the session to"));
        } else {
            auto switched = co_await set_model(session, std::move(*model));
            if (!switched)
                co_return co_await refused(session, std::move(switched).error());
        }
    }

    if (switches.effort && session.effort != effort) {
        auto switched = co_await set_effort(session, effort);
        if (!switched) {
            // An effort refusal is shown in the session; the prompt still goes.
            auto message = switched.error().chain();
            co_await report_session_error(session.live(), std::move(message));
            auto touched = co_await store::touch_session_index_item(session.id, requested_model_id, session.effort,
                permission_mode, fast);
            if (!touched)
                co_return std::move(touched).error();
        }
    }

    if (switches.permission_mode && (session.permission_mode != permission_mode || session.mode_strayed)) {
        auto switched = co_await set_permission_mode(session, permission_mode);
        if (!switched)
            co_return co_await refused(session, std::move(switched).error());
        session.mode_strayed = false;
    }

    if (switches.fast && session.fast != fast) {
        auto switched = co_await set_fast(session, fast);
        if (!switched)
            co_return co_await refused(session, std::move(switched).error());
    }
    co_return Ok {};
}

} // namespace tolk::session
