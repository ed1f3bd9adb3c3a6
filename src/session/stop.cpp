// Stopping an agent: fx and pi get their orderly way out with bounded
// waits; the others are killed at once.
#include "agents/local_servers.h"
#include "harness/fx/session.h"
#include "harness/pi/client.h"
#include "json/nlohmann.h"
#include "session/manager.h"

namespace tolk::session {

namespace {

// fx's answer to "session/close", then its exit once its input is closed.
constexpr std::chrono::seconds FX_CLOSE_LIMIT { 2 };
constexpr std::chrono::seconds FX_EXIT_LIMIT { 2 };

rt::Task<void> stop_fx(std::shared_ptr<harness::fx::FxSession> fx, rt::proc::Child& child)
{
    nlohmann::json params = { { "sessionId", fx->session_id } };
    (void)co_await fx->client.request_within("session/close", json::Json(std::move(params)), FX_CLOSE_LIMIT);
    // False once the writer has ended: the input is already closed then.
    (void)fx->client.outbound().send(harness::rpc::CloseInput {});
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
    using namespace asio::experimental::awaitable_operators;
    // Both made before the co_await: g++ 12 may destroy a temporary of a
    // co_await expression twice, and a shared_ptr there frees early.
    auto locking = slot->mutex.lock();
    auto killing = kill_when_stalled(slot->stalls, descendants);
    auto first = co_await (std::move(locking) || std::move(killing));
    if (first.index() == 0)
        co_return std::move(std::get<0>(first));
    co_return co_await slot->mutex.lock();
}

rt::Task<Result<void>> Session::kill(Session session)
{
    if (auto* fx = std::get_if<transport::Fx>(&session.transport)) {
        co_await stop_fx(fx->session, session.child);
        co_return Ok();
    }
    if (auto* pi = std::get_if<transport::Pi>(&session.transport)) {
        co_await harness::pi::shutdown(pi->client, session.child);
        co_return Ok();
    }
    co_return co_await kill_now(session.child);
}

rt::Task<Result<void>> Session::kill_tree(Session session)
{
    if (auto pid = session.child.id())
        co_await agents::local_servers::kill_descendants(static_cast<std::uint32_t>(*pid));
    co_return co_await Session::kill(std::move(session));
}

} // namespace tolk::session
