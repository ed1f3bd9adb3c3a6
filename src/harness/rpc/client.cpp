/*
 * Turns calls into JSON-RPC lines for the child's input queue, and sorts the child's own lines
 * into requests, notifications and answers. request_within() enters an id in the pending table,
 * queues the line and hands back a wait; accept() later settles that entry by the answer's id,
 * which wakes the wait. Outgoing requests draw their ids from one shared counter, while responses
 * carry the peer's id back unchanged.
 */
#include "harness/rpc/client.h"

#include "json/nlohmann.h"

#include <limits>

namespace tolk::harness::rpc {

namespace {

constexpr std::string_view PIPE_CLOSED = "the agent's input pipe is closed";
constexpr std::string_view PEER = "the agent";

// Lets request_within() return a failure as a task while staying an ordinary function; a co_return
// there would make it a coroutine.
rt::Task<Result<json::Json>> failed(Fail fail) { co_return fail; }

// Unsigned is tested first because nlohmann also counts unsigned values as integers, and
// 9223372036854775808 read as int64 would turn negative. Fractions and text give none, which
// error_of() turns into code 0.
std::optional<std::int64_t> integer_id(nlohmann::json const& j)
{
    if (j.is_number_unsigned()) {
        auto u = j.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (j.is_number_integer())
        return j.get<std::int64_t>();
    return std::nullopt;
}

RpcError error_of(nlohmann::json const& e)
{
    RpcError error { .code = 0, .message = "unknown error" };
    if (!e.is_object())
        return error;
    if (auto code = e.find("code"); code != e.end())
        error.code = integer_id(*code).value_or(0);
    if (auto message = e.find("message"); message != e.end() && message->is_string())
        error.message = message->get<std::string>();
    if (auto data = e.find("data"); data != e.end())
        error.detail = detail_of(json::Json(*data));
    return error;
}

// A detail longer than this is cut: an agent may put a whole stack in it.
constexpr std::size_t DETAIL_LIMIT = 500;

json::Json member_or_null(nlohmann::json const& object, char const* key)
{
    auto it = object.find(key);
    return it == object.end() ? json::Json() : json::Json(*it);
}

} // namespace

std::string detail_of(json::Json const& data)
{
    auto const& d = data.get();
    std::string text;
    if (d.is_string()) {
        text = d.get<std::string>();
    } else if (d.is_object() || d.is_array()) {
        // "details" wins over "message": once text is filled the second key is passed over, but an
        // empty "details" still lets "message" in. An array skips both and is dumped below.
        for (char const* key : { "details", "message" })
            if (d.is_object())
                if (auto found = d.find(key); found != d.end() && found->is_string() && text.empty())
                    text = found->get<std::string>();
        // {} and [] leave the text empty, so describe() adds nothing for them. The replace handler
        // keeps invalid UTF-8 from making dump() throw.
        if (text.empty() && !d.empty())
            text = d.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else if (!d.is_null()) {
        text = d.dump();
    }
    if (text.size() > DETAIL_LIMIT) {
        auto cut = DETAIL_LIMIT;
        // text[cut] is the first byte dropped; while it is a UTF-8 continuation byte, the cut
        // moves back. With a three-byte character at bytes 499 to 501, cut goes from 500 to 499
        // and the character is left out whole.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text = text.substr(0, cut) + "\u2026";
    }
    return text;
}

std::string describe(RpcError const& error)
{
    std::string text = error.message;
    // An agent may repeat its detail in the message ("Internal error: x").
    if (!error.detail.empty() && error.message.find(error.detail) == std::string::npos)
        text += ": " + error.detail;
    return text + " (code " + std::to_string(error.code) + ")";
}

RpcClient::RpcClient(rt::proc::PipeWriter stdin_pipe)
    : out(spawn_writer(std::move(stdin_pipe)))
    , next_id(std::make_shared<std::atomic<std::int64_t>>(1))
{
}

Result<void> RpcClient::send(json::Json const& value) const
{
    if (!out.send(value.dump()))
        return Fail(std::string(PIPE_CLOSED));
    return {};
}

rt::Task<Result<json::Json>> RpcClient::request(std::string method, json::Json params) const
{
    return request_within(std::move(method), std::move(params), DEFAULT_LIMIT);
}

// Not a coroutine: the id, the table entry and the queued line are done during the call, and only
// the wait is left to the task.
rt::Task<Result<json::Json>> RpcClient::request_within(std::string method, json::Json params,
    std::chrono::steady_clock::duration limit) const
{
    auto id = take_id();
    // Registered before writing, so an answer that comes back at once is not missed.
    auto waiter = pending.register_id(id);
    nlohmann::json line = { { "id", id }, { "jsonrpc", "2.0" }, { "method", method }, { "params", std::move(params.get()) } };
    if (auto sent = send(json::Json(std::move(line))); !sent) {
        // No answer can come for a line that was not queued, so its entry must not stay in the
        // table.
        pending.forget(id);
        return failed(std::move(sent).error());
    }
    // The wait holds no part of the client: when its last holder goes, the
    // table goes with it and the waiter hears that nobody will answer.
    return Pending<std::int64_t, RpcError>::wait(std::move(waiter), std::move(method), std::string(PEER), limit);
}

Result<std::int64_t> RpcClient::request_detached(std::string_view method, json::Json params) const
{
    // No entry is registered, so accept() reports the answer with this id and delivered false.
    auto id = take_id();
    nlohmann::json line = { { "id", id }, { "jsonrpc", "2.0" }, { "method", method }, { "params", std::move(params.get()) } };
    TRY(send(json::Json(std::move(line))));
    return id;
}

Result<void> RpcClient::notify(std::string_view method, json::Json params) const
{
    nlohmann::json line = { { "jsonrpc", "2.0" }, { "method", method }, { "params", std::move(params.get()) } };
    return send(json::Json(std::move(line)));
}

Result<void> RpcClient::respond(RequestId const& id, json::Json result) const
{
    nlohmann::json line = { { "id", id.value() }, { "jsonrpc", "2.0" }, { "result", std::move(result.get()) } };
    return send(json::Json(std::move(line)));
}

Result<void> RpcClient::respond_err(RequestId const& id, std::int64_t code, std::string_view message) const
{
    nlohmann::json line = {
        { "error", { { "code", code }, { "message", message } } },
        { "id", id.value() },
        { "jsonrpc", "2.0" },
    };
    return send(json::Json(std::move(line)));
}

Incoming RpcClient::accept(std::string_view line) const
{
    auto parsed = json::Json::parse(line);
    if (!parsed || !parsed->get().is_object())
        return NotJsonRpc {};
    auto const& object = parsed->get();
    std::optional<std::string> method;
    if (auto it = object.find("method"); it != object.end() && it->is_string())
        method = it->get<std::string>();
    std::optional<RequestId> id;
    // A null id counts as present, so with a method it makes a Request; an id of 1.5 reads as
    // none, and the same line becomes a Notification.
    if (auto it = object.find("id"); it != object.end())
        id = RequestId::read(*it);

    if (id && method)
        return Request { .method = std::move(*method), .id = std::move(*id), .params = member_or_null(object, "params") };
    if (id) {
        // Tolk numbers its own requests: an answer under another id waits for nothing.
        auto number = id->answered_number();
        if (!number)
            return Response {};
        Reply<RpcError> reply = json::Json();
        if (auto e = object.find("error"); e != object.end())
            reply = error_of(*e);
        else
            reply = member_or_null(object, "result");
        // settle() removes the entry, so a second answer under the same id gives delivered false.
        return Response { .id = *number, .delivered = pending.settle(*number, std::move(reply)) };
    }
    if (method)
        return Notification { .method = std::move(*method), .params = member_or_null(object, "params") };
    return NotJsonRpc {};
}

} // namespace tolk::harness::rpc
