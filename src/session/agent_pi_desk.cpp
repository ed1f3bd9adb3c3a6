/*
 * Keeps one desk per running pi session, through which its dialogs are registered, answered,
 * cancelled and retired. open stores a desk under the session id and returns a token, find hands
 * out copies, and end removes the desk only if the token still matches. Copies share the client,
 * the pending requests and the ended flag through pointers, so a change made through one is seen
 * by the others. A dialog leaves the pending set by being taken, either by an answer or by a stop
 * or end, and that taker emits its decision.
 */
#include "session/agent_pi_desk.h"

#include "command/emit.h"
#include "harness/pi/client.h"
#include "session/delivery.h"

#include <cstdio>
#include <mutex>

namespace tolk::session::pi_desk {

namespace {

constexpr Harness PI { HarnessKind::Pi };

std::mutex DESKS_LOCK;
std::map<std::string, Desk>& desks()
{
    // Allocated once and not freed, so a task still running during static destruction can use the
    // map.
    static auto* map = new std::map<std::string, Desk>();
    return *map;
}
// Tells apart two runs that use the same session id.
std::atomic<std::uint64_t> NEXT_TOKEN { 1 };

// Retired without the user's answer: shown, never logged.
void emit_decided(Desk const& desk, std::string const& request_id, std::string const& tool_use_id, std::string label)
{
    auto event = AgentEvent::mint(desk.session_id, PI, next_seq(desk.seq), std::nullopt, std::nullopt,
        PermissionDecided {
            .requestId = request_id,
            .toolUseId = tool_use_id,
            .behavior = PermissionBehavior::Deny,
            .label = std::move(label),
            .automatic = true,
        });
    command::emit("agent_event", event);
}

std::vector<std::pair<std::string, harness::PendingRequest>> take_all(SharedPending const& pending)
{
    return pending->take_all();
}

} // namespace

std::uint64_t open(std::string session_id, std::shared_ptr<harness::pi::PiClient> client, SharedPending pending,
    SeqCounter seq)
{
    auto token = NEXT_TOKEN.fetch_add(1);
    Desk desk { .session_id = session_id, .client = std::move(client), .pending = std::move(pending),
        .seq = std::move(seq), .token = token };
    std::lock_guard lock(DESKS_LOCK);
    // A reopened session replaces its old desk. If the first open got token 1 and the second 2, a
    // late end with 1 changes nothing.
    desks().insert_or_assign(std::move(session_id), std::move(desk));
    return token;
}

std::optional<Desk> find(std::string const& session_id)
{
    std::lock_guard lock(DESKS_LOCK);
    auto it = desks().find(session_id);
    if (it == desks().end())
        return std::nullopt;
    return it->second;
}

void end(std::string const& session_id, std::uint64_t token)
{
    auto desk = find(session_id);
    if (!desk || desk->token != token)
        return;
    // Set before the requests are drained, so an answer that begins afterwards is refused at once.
    desk->ended->store(true);
    for (auto const& [id, request] : take_all(desk->pending))
        emit_decided(*desk, id, request.tool_use_id, "Ended");
    std::lock_guard lock(DESKS_LOCK);
    // The lock was released after find, so the token is compared again: a desk opened under this
    // id meanwhile must stay.
    if (auto it = desks().find(session_id); it != desks().end() && it->second.token == token)
        desks().erase(it);
}

bool register_dialog(harness::pi::PiClient const& client, SharedPending const& pending, harness::pi::dialog::Dialog dialog)
{
    // The interrupted flag goes into the insert itself; tested separately beforehand, it could be
    // set by cancel_cards between test and insert, leaving a card nobody retires.
    return pending->insert_unless(*client.interrupted, dialog.id,
        harness::PendingRequest {
            .tool_use_id = dialog.id,
            .tool_name = dialog.method,
            .input = json::Json(),
            .options = {},
            .reply = harness::reply::Dialog { .method = dialog.method },
        });
}

rt::Task<Result<void>> Desk::answer(std::string request_id, std::map<std::string, std::string> answers) const
{
    if (ended->load())
        co_return Fail("that pi session is no longer running");
    // Taking removes the request, so a second answer to the same id finds nothing.
    auto request = pending->take(request_id);
    if (!request)
        co_return Fail("no pending permission request " + request_id);
    auto const* route = std::get_if<harness::reply::Dialog>(&request->reply);
    if (!route)
        co_return Fail("that request did not come from a pi dialog");
    auto line = harness::pi::dialog::response(route->method, request_id, answers);
    // Minted before the send, so its sequence number is drawn before pi can react to the answer.
    // It is emitted only if the send succeeds.
    auto event = dialog_decided(session_id, PI, seq, request_id, request->tool_use_id, answers.empty());
    auto sent = client->send(std::move(line));
    if (!sent)
        co_return std::move(sent).error();
    command::emit("agent_event", event);
    co_return Ok {};
}

void Desk::cancel_cards() const
{
    // Raised before the drain, in step with register_dialog, which passes the same flag to its
    // insert.
    client->interrupted->store(true);
    auto taken = take_all(pending);
    for (auto const& [id, request] : taken) {
        if (!std::holds_alternative<harness::reply::Dialog>(request.reply))
            continue;
        auto sent = client->send(harness::pi::dialog::cancel(id));
        if (!sent)
            std::fprintf(stderr, "[pi] could not cancel dialog %s: %s\n", id.c_str(), sent.error().chain(": ").c_str());
    }
    // Covers the requests skipped above and those whose cancel failed, so each card taken is
    // closed.
    for (auto const& [id, request] : taken)
        emit_decided(*this, id, request.tool_use_id, "Stopped");
}

rt::Task<Result<void>> Desk::stop() const
{
    cancel_cards();
    // The queue is cleared before the abort. A failure here is only printed, and the abort is
    // still tried; its result alone decides what stop returns.
    auto cleared = co_await client->request_within("clear_queue", std::nullopt, STOP_LIMIT);
    if (!cleared)
        std::fprintf(stderr, "[pi] could not clear the queue: %s\n", cleared.error().chain(": ").c_str());
    auto aborted = co_await client->request_within("abort", std::nullopt, STOP_LIMIT);
    if (!aborted)
        co_return std::move(aborted).error();
    co_return Ok {};
}

} // namespace tolk::session::pi_desk
