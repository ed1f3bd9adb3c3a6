// Stopping an agent: fx and pi get their orderly way out with bounded
// waits; the others are killed at once.
#include "agents/local_servers.h"
#include "harness/fx/session.h"
#include "harness/pi/client.h"
#include "json/nlohmann.h"
#include "session/session.h"

namespace tolk::session {

namespace {

// fx's answer to "session/close", then its exit once its input is closed.
constexpr std::chrono::seconds FX_CLOSE_LIMIT { 2 };
constexpr std::chrono::seconds FX_EXIT_LIMIT { 2 };

rt::Task<void> stop_fx(std::shared_ptr<fx::FxSession> fx, proc::Child& child)
{
    nlohmann::json params = { { "sessionId", fx->session_id } };
    (void)co_await fx->client.request_within("session/close", json::Json(std::move(params)), FX_CLOSE_LIMIT);
    // False once the writer has ended: the input is already closed then.
    (void)fx->client.outbound().send(rpc::CloseInput {});
    auto exited = co_await rt::timeout(FX_EXIT_LIMIT, child.wait());
    if (exited)
        co_return;
    if (child.id()) {
        (void)child.kill();
        (void)co_await child.wait();
    }
}

// An agent that is already gone counts as stopped: only a process that is
// still there and cannot be killed is an error.
rt::Task<Result<void>> kill_now(proc::Child& child)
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

} // namespace

rt::Task<Result<void>> Session::kill(Session session)
{
    if (auto* fx = std::get_if<transport::Fx>(&session.transport)) {
        co_await stop_fx(fx->session, session.child);
        co_return Ok();
    }
    if (auto* pi = std::get_if<transport::Pi>(&session.transport)) {
        co_await pi::shutdown(pi->client, session.child);
        co_return Ok();
    }
    co_return co_await kill_now(session.child);
}

rt::Task<Result<void>> Session::kill_tree(Session session)
{
    if (auto pid = session.child.id())
        co_await local_servers::kill_descendants(static_cast<std::uint32_t>(*pid));
    co_return co_await Session::kill(std::move(session));
}

} // namespace tolk::session
