#include "session/agent/pi_desk.h"

#include "command/emit.h"
#include "harness/pi/client.h"
#include "base/utf8.h"
#include "json/nlohmann.h"
#include "session/delivery.h"
#include "store/session_log.h"

#include <cstdio>
#include <mutex>

namespace tolk::session::pi_desk {

namespace {

constexpr Harness PI { HarnessKind::Pi };

std::mutex DESKS_LOCK;
std::map<std::string, Desk>& desks()
{
    static auto* map = new std::map<std::string, Desk>();
    return *map;
}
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
    SeqCounter seq, std::shared_ptr<Stream> stream, LiveSession live, rt::proc::ChildHandle agent)
{
    auto token = NEXT_TOKEN.fetch_add(1);
    Desk desk { .session_id = session_id, .client = std::move(client), .pending = std::move(pending),
        .seq = std::move(seq), .stream = std::move(stream), .token = token, .live = std::move(live),
        .agent = std::move(agent) };
    std::lock_guard lock(DESKS_LOCK);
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
    desk->ended->store(true);
    for (auto const& [id, request] : take_all(desk->pending))
        emit_decided(*desk, id, request.tool_use_id, "Ended");
    std::lock_guard lock(DESKS_LOCK);
    if (auto it = desks().find(session_id); it != desks().end() && it->second.token == token)
        desks().erase(it);
}

bool register_dialog(harness::pi::PiClient const& client, SharedPending const& pending, harness::pi::dialog::Dialog dialog)
{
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
    auto request = pending->take(request_id);
    if (!request)
        co_return Fail("no pending permission request " + request_id);
    auto const* route = std::get_if<harness::reply::Dialog>(&request->reply);
    if (!route)
        co_return Fail("that request did not come from a pi dialog");
    auto line = harness::pi::dialog::response(route->method, request_id, answers);
    auto event = dialog_decided(session_id, PI, seq, request_id, request->tool_use_id, answers.empty());
    auto sent = client->send(std::move(line));
    if (!sent)
        co_return std::move(sent).error();
    command::emit("agent_event", event);
    co_return Ok {};
}

void Desk::cancel_cards() const
{
    client->interrupted->store(true);
    auto taken = take_all(pending);
    for (auto const& [id, request] : taken) {
        if (!std::holds_alternative<harness::reply::Dialog>(request.reply))
            continue;
        auto sent = client->send(harness::pi::dialog::cancel(id));
        if (!sent)
            std::fprintf(stderr, "[pi] could not cancel dialog %s: %s\n", id.c_str(), sent.error().chain(": ").c_str());
    }
    for (auto const& [id, request] : taken)
        emit_decided(*this, id, request.tool_use_id, "Stopped");
}

namespace {

// A held-back prompt quoted in its "not sent" line is cut to this.
constexpr std::size_t QUOTED_CHARS = 80;

// Shown and logged after the stopped turn, one per prompt pi dropped.
rt::Task<void> report_not_sent(Desk const& desk, std::string const& text)
{
    auto quoted = utf8_char_prefix(text, QUOTED_CHARS);
    std::string message = std::string("This message could not be sent: \"") + std::string(quoted)
        + (quoted.size() < text.size() ? "\u2026" : "") + "\" \u2014 the turn was stopped before pi read it; send it again to retry";
    auto event = AgentEvent::mint(desk.session_id, PI, next_seq(desk.seq), std::nullopt, std::nullopt,
        Error { .source = ErrorSource::Process, .message = std::move(message), .fatal = false });
    co_await keep_and_show(desk.session_id, PI, desk.seq, std::move(event), "[session error log err] ");
}

// pi keeps what it held back for the stopped turn and slips it in after
// the next prompt. Reopening its own session file gives it empty queues and
// keeps the conversation. Gives the prompts it held.
rt::Task<std::vector<std::string>> drop_held(harness::pi::PiClient const& client)
{
    auto state = co_await client.request_within("get_state", std::nullopt, STOP_LIMIT);
    if (!state) {
        std::fprintf(stderr, "[pi] could not ask what pi holds back: %s\n", state.error().chain(": ").c_str());
        co_return std::vector<std::string> {};
    }
    auto const& data = state->get();
    auto count = data.is_object() ? data.find("pendingMessageCount") : data.end();
    if (!data.is_object() || count == data.end() || !count->is_number_unsigned() || count->get<std::uint64_t>() == 0)
        co_return std::vector<std::string> {};
    auto file = data.find("sessionFile");
    if (file == data.end() || !file->is_string()) {
        std::fprintf(stderr, "[pi] pi holds back %s prompts and names no session file to reopen\n", count->dump().c_str());
        co_return std::vector<std::string> {};
    }
    auto texts = client.held_texts();
    nlohmann::json fields = { { "sessionPath", file->get<std::string>() } };
    auto reopened = co_await client.request_within("switch_session", json::Json(std::move(fields)), STOP_LIMIT);
    if (!reopened) {
        std::fprintf(stderr, "[pi] could not drop what pi holds back: %s\n", reopened.error().chain(": ").c_str());
        co_return std::vector<std::string> {};
    }
    client.set_held({});
    co_return texts;
}

} // namespace

rt::Task<Result<void>> Desk::stop() const
{
    cancel_cards();
    // pi answers a prompt before its run starts; an abort in that gap stops
    // nothing and the whole turn runs. The reader aborts again at its start.
    if (!client->turn_started->load())
        client->abort_on_start->store(true);
    auto aborted = co_await client->request_within("abort", std::nullopt, STOP_LIMIT);
    if (!aborted)
        co_return std::move(aborted).error();
    // pi's RPC has no command that empties its queue (a "clear_queue" is
    // refused as unknown): what it held back goes with a reopening of its
    // own session file, and the user sees which prompts were not sent.
    auto held = co_await drop_held(*client);
    for (auto const& text : held)
        co_await report_not_sent(*this, text);
    co_return Ok {};
}

} // namespace tolk::session::pi_desk
