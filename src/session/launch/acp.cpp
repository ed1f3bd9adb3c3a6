#include "session/launch/acp.h"
#include "harness/rpc/unreadable.h"

#include "agents/accounts.h"
#include "command/emit.h"
#include "harness/acp/servers.h"
#include "events/withdrawn.h"
#include "harness/fx/session.h"
#include "harness/grok/grok.h"
#include "json/nlohmann.h"
#include "store/index.h"
#include "store/item_log.h"
#include "session/agent_output.h"
#include "session/delivery.h"
#include "session/ingest.h"
#include "json/value.h"

#include <algorithm>
#include <cstdio>

namespace tolk::session {

namespace {

namespace acp = harness::acp;
namespace rpc = harness::rpc;

// JSON-RPC's "method not found".
constexpr std::int64_t METHOD_NOT_FOUND = -32601;
constexpr std::string_view NOT_HANDLED = "this client does not handle that request";

template<class... F>
struct overloaded : F... {
    using F::operator()...;
};
template<class... F>
overloaded(F...) -> overloaded<F...>;

rt::Task<void> record(AcpReader const& reader, std::string stage, std::string detail, std::string line)
{
    co_await record_failure(reader.live.harness, reader.live.session_id, std::move(stage), std::move(detail),
        std::move(line));
}

rt::Task<void> map_all(AcpReader const& reader, acp::Mapper& mapper, acp::AgentUpdate update)
{
    auto live = reader.current();
    for (auto& event : mapper.map(std::move(update)))
        co_await ingest(std::move(event), live);
}

rt::Task<void> ingest_all(AcpReader const& reader, std::vector<AgentEvent> events)
{
    auto live = reader.current();
    for (auto& event : events)
        co_await ingest(std::move(event), live);
}

// What an agent sends while it loads a conversation, before its answer, is
// that conversation's history (session/load replays it): taken as a turn, it
// would run the old texts together into the next answer.
bool makes_turn(acp::SessionUpdate const& update)
{
    return std::holds_alternative<acp::update::AgentMessageChunk>(update)
        || std::holds_alternative<acp::update::AgentThoughtChunk>(update)
        || std::holds_alternative<acp::update::ToolCall>(update)
        || std::holds_alternative<acp::update::ToolCallUpdate>(update)
        || std::holds_alternative<acp::update::Plan>(update);
}

rt::Task<void> permission(AcpReader const& reader, rpc::Request const& request, std::string line)
{
    auto read = acp::read_permission_request(request.params);
    if (!read) {
        co_await record(reader, "parse", read.error().text(), std::move(line));
        (void)reader.client.respond(request.id, acp::cancelled_outcome());
        co_return;
    }
    auto const& call = read->toolCall;
    auto waiting = acp::pending_for(acp::PermissionAsk {
        .tool_call_id = call.toolCallId,
        .tool_name = call.name.value_or("tool"),
        .kind = call.kind.value_or(acp::ToolKind {}),
        .raw_input = call.rawInput,
        .title = acp::text_of(call.title),
        .options = std::move(read->options),
        .rpc_id = request.id,
    });
    reader.pending->insert(waiting.event.requestId, std::move(waiting.request));
    auto live = reader.current();
    auto event = AgentEvent::mint(live.session_id, live.harness, next_seq(live.seq), std::nullopt, std::nullopt,
        std::move(waiting.event));
    co_await ingest(std::move(event), live);
}

constexpr std::int64_t REQUEST_CANCELLED = -32800;

// The agent gave up a request of its own ("$/cancel_request"): a permission
// request's card is settled, and a late answer finds no request instead of
// answering one the agent dropped. The agent still hears its request
// answered, cancelled, as the protocol asks: it may wait for that answer.
// Shown, not logged, as the other agents'.
void withdraw(AcpReader const& reader, json::Json const& params)
{
    auto const& p = params.get();
    if (!p.is_object())
        return;
    auto id = p.find("requestId");
    if (id == p.end())
        return;
    auto rpc_id = rpc::RequestId::read(*id);
    if (!rpc_id)
        return;
    auto taken = reader.pending->take_if([&](harness::PendingRequest const& request) {
        auto const* rpc = std::get_if<harness::reply::Rpc>(&request.reply);
        return rpc && rpc->id == *rpc_id;
    });
    auto live = reader.current();
    for (auto const& [request_id, request] : taken) {
        // A permission request has an answer of its own for this; any other
        // takes the protocol's "cancelled" error.
        if (!request.options.empty())
            (void)reader.client.respond(*rpc_id, acp::cancelled_outcome());
        else
            (void)reader.client.respond_err(*rpc_id, REQUEST_CANCELLED, "Request cancelled");
        auto event = AgentEvent::mint(live.session_id, live.harness, next_seq(live.seq), std::nullopt, std::nullopt,
            withdrawn_request(request_id, request.tool_use_id));
        command::emit("agent_event", event);
    }
}

acp::ModeState* mode_state_of(Transport const& transport)
{
    if (auto const* grok = std::get_if<transport::Grok>(&transport); grok && grok->session)
        return &grok->session->mode_state;
    if (auto const* fx = std::get_if<transport::Fx>(&transport); fx && fx->session)
        return &fx->session->mode_state;
    return nullptr;
}

// The agent switched its own mode (into plan mode, or out of it at the
// user's word on its plan): the session follows it. Stored now, so the list
// and a restart see it; the window's mode picker is told; the next prompt
// compares its mode with this one.
rt::Task<void> follow_mode(AcpReader const& reader, acp::update::CurrentModeUpdate const& update)
{
    auto id = acp::text_of(update.currentModeId);
    if (!id)
        co_return;
    auto live = reader.current();
    auto* state = mode_state_of(live.transport);
    if (!state)
        co_return;
    auto policy = state->reported(*id);
    if (!policy)
        co_return;
    auto stored = co_await store::edit_index([&](std::vector<store::SessionIndexItem>& items) {
        for (auto& item : items)
            if (item.sessionId == live.session_id) {
                bool changed = item.permissionMode != *policy;
                item.permissionMode = *policy;
                if (changed)
                    store::note_item(item);
                return changed;
            }
        return false;
    });
    if (!stored)
        std::fprintf(stderr, "[%s mode] %s\n", std::string(live.harness.wire_name()).c_str(), stored.error().chain().c_str());
    command::emit_json("session_permission_mode",
        nlohmann::json { { "sessionId", live.session_id }, { "permissionMode", wire_name(*policy) } }.dump());
}

harness::rpc::RecordFailure recorder(AcpReader const& reader)
{
    return [&reader](std::string stage, std::string detail, std::string raw) {
        return record(reader, std::move(stage), std::move(detail), std::move(raw));
    };
}

// Why a prompt's answer did not read whole; empty when it did.
std::string unread_answer(acp::AgentUpdate const& answer)
{
    if (auto const* response = std::get_if<acp::PromptResponse>(&answer))
        return response->unread;
    if (auto const* error = std::get_if<acp::PromptError>(&answer))
        return error->unread;
    return {};
}

rt::Task<void> route(AcpReader const& reader, acp::Mapper& mapper, harness::rpc::UnreadableRun& unreadable,
    harness::rpc::RecordFailure const& recorded, std::string line)
{
    if (reader.prompt_answer && reader.is_open()) {
        // The answer ends the turn: an odd number in it must not keep it open.
        std::vector<std::string> oddities;
        auto answer = json::leniently(oddities, reader.prompt_answer, reader.current().transport, line);
        if (answer) {
            co_await unreadable.end(recorded);
            for (auto& oddity : oddities)
                co_await record(reader, "oddity", std::move(oddity), line);
            if (auto unread = unread_answer(*answer); !unread.empty())
                co_await record(reader, "map", std::move(unread), line);
            co_await map_all(reader, mapper, std::move(*answer));
            co_return;
        }
    }
    // An agent's line with a repeated key or an out-of-range number is read
    // as far as it can be; the oddity is recorded, the text kept.
    std::vector<std::string> oddities;
    auto incoming = json::leniently(oddities, [&reader](std::string const& text) { return reader.client.accept(text); }, line);
    for (auto& oddity : oddities)
        co_await record(reader, "oddity", std::move(oddity), line);
    // An if chain, not a visit: g++ 12 mishandles co_await inside lambdas of one.
    if (std::holds_alternative<rpc::NotJsonRpc>(incoming)) {
        co_await unreadable.add(recorded, "parse", "not a JSON-RPC message", std::move(line));
        co_return;
    }
    co_await unreadable.end(recorded);
    if (auto* response = std::get_if<rpc::Response>(&incoming)) {
        if (!response->delivered)
            co_await record(reader, "stray_response", "no caller waiting", std::move(line));
        co_return;
    }
    if (auto* request = std::get_if<rpc::Request>(&incoming)) {
        if (request->method == "session/request_permission") {
            co_await ingest_all(reader, mapper.flush());
            co_await permission(reader, *request, std::move(line));
            co_return;
        }
        bool handled = false;
        if (reader.on_request)
            handled = co_await reader.on_request(*request, line);
        if (handled)
            co_return;
        // Recorded even when listed: what the agent asked is lost.
        co_await record(reader, "unknown_request", request->method, line);
        (void)reader.client.respond_err(request->id, METHOD_NOT_FOUND, NOT_HANDLED);
        co_return;
    }
    auto const& note = std::get<rpc::Notification>(incoming);
    if (note.method == "$/cancel_request") {
        withdraw(reader, note.params);
        co_return;
    }
    if (note.method != "session/update") {
        if (!acp::is_ignored_notification(note.method))
            co_await record(reader, "unknown_method", note.method, std::move(line));
        co_return;
    }
    // Its typed fields are read here, under the same rules as the line.
    std::vector<std::string> more;
    auto read = json::leniently(more, acp::read_update, note.params);
    for (auto& oddity : more)
        if (std::find(oddities.begin(), oddities.end(), oddity) == oddities.end())
            co_await record(reader, "oddity", std::move(oddity), line);
    if (!read) {
        co_await record(reader, "parse", read.error().text(), std::move(line));
        co_return;
    }
    if (reader.on_update)
        co_await reader.on_update(read->update);
    if (auto const* mode = std::get_if<acp::update::CurrentModeUpdate>(&read->update))
        co_await follow_mode(reader, *mode);
    if (!reader.is_open() && makes_turn(read->update))
        co_return;
    co_await map_all(reader, mapper, acp::AgentUpdate { std::move(read->update) });
}

rt::Task<void> drain_acp_stderr(Harness agent, rt::proc::PipeReader err, std::shared_ptr<harness::StderrTail> tail)
{
    auto drained = co_await harness::read_stderr(agent, std::move(err), std::move(tail));
    if (!drained)
        std::fprintf(stderr, "Failed to read %s stderr: %s\n", std::string(agent.wire_name()).c_str(),
            drained.error().chain().c_str());
}

} // namespace

void AcpReader::open(Transport transport)
{
    std::lock_guard lock(*mutex);
    live.transport = std::move(transport);
    opened = true;
}

LiveSession AcpReader::current() const
{
    std::lock_guard lock(*mutex);
    return live;
}

bool AcpReader::is_open() const
{
    std::lock_guard lock(*mutex);
    return opened;
}

rt::Task<void> read_acp_stdout(rt::proc::PipeReader out, std::shared_ptr<AcpReader> reader)
{
    auto label = std::string(reader->live.harness.wire_name());
    acp::Mapper mapper(acp::EventContext { .session_id = reader->live.session_id, .harness = reader->live.harness,
                           .counter = reader->live.seq },
        reader->texts);
    rt::proc::LineReader lines(std::move(out), rt::proc::LineText::Lossy);
    harness::rpc::UnreadableRun unreadable;
    auto const recorded = recorder(*reader);
    bool read_failed = false;
    for (;;) {
        auto line = co_await lines.next();
        if (!line) {
            std::fprintf(stderr, "Failed to read %s stdout: %s\n", label.c_str(), line.error().chain().c_str());
            read_failed = true;
            break;
        }
        if (!*line)
            break;
        std::string text = std::move(**line);
        if (text.find_first_not_of(" \t\r\n") == std::string::npos)
            continue;
        co_await route(*reader, mapper, unreadable, recorded, std::move(text));
    }
    co_await unreadable.end(recorded);
    if (read_failed)
        co_return;
    // The agent exited: what waits for its answer hears so now, with the
    // agent's own last words (not signed in, a broken config), not after
    // its limit; a turn it was running must not stay in progress.
    std::vector<std::string> last_stderr;
    if (reader->stderr_tail) {
        co_await await_stderr_end(*reader->stderr_tail);
        last_stderr = reader->stderr_tail->lines();
    }
    auto why = label + " exited";
    if (!last_stderr.empty())
        why += ": " + last_stderr.back();
    reader->client.peer_gone(std::move(why));
    co_await settle_exited_agent(reader->live.session_id, reader->live.status, std::move(last_stderr));
}

rt::Task<Result<void>> start_acp(Spawned& spawned, std::shared_ptr<AcpReader> reader, LaunchRequest const& request)
{
    Harness const agent = reader->live.harness;
    auto name = std::string(agent.wire_name());
    rt::spawn(read_acp_stdout(std::move(spawned.out), reader), name + " stdout");
    rt::spawn(drain_acp_stderr(agent, std::move(spawned.err), reader->stderr_tail), name + " stderr");
    auto shook = co_await harness::acp::initialize(reader->client, answer_left(request));
    if (shook)
        co_return Ok();
    co_await kill_and_reap(spawned.child);
    if (shook.error().kind() == FailKind::Timeout)
        co_return Fail(agents::unanswered(agent));
    co_return std::move(shook).error();
}

} // namespace tolk::session
