#pragma once
// JSON-RPC 2.0 over a child's stdin and stdout, one object per line, keys
// sorted. The harness that owns the child reads its stdout and hands every
// line to accept(); answers settle the requests waiting for them.
//
//   RpcClient client(std::move(*child.take_stdin()));
//   auto answer = co_await client.request("initialize", params);  // 30 s limit
//   // reader task, per line:
//   std::visit(overloaded { [&](harness::rpc::Request const& r) { ... }, ... }, client.accept(line));
#include "harness/rpc/request_id.h"
#include "harness/rpc/rpc.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace tolk::harness::rpc {

// The error member of a response.
struct RpcError {
    std::int64_t code = 0;
    std::string message;
    std::string detail; // from its "data", empty when it carries none
};
// "Invalid params (code -32602)", "Internal error: Unknown config option: x
// (code -32603)" when the error's data says more.
std::string describe(RpcError const& error);
// What an error's "data" says: a text itself, an object's "details" or
// "message" text, else its compact JSON (bounded); empty for null.
std::string detail_of(json::Json const& data);

// What one line of the child's stdout is.
struct Request {
    std::string method;
    RequestId id; // answered with the same value, string or number
    json::Json params; // null when absent
};
struct Notification {
    std::string method;
    json::Json params; // null when absent
};
struct Response {
    std::int64_t id = 0; // 0 when not a number: Tolk numbers its own requests
    bool delivered = false; // whether a waiting request received it
};
struct NotJsonRpc {};
using Incoming = std::variant<Request, Notification, Response, NotJsonRpc>;

// A cheap handle: copies share the input queue, the id counter and the
// pending table.
class RpcClient {
public:
    static constexpr std::chrono::seconds DEFAULT_LIMIT { 30 };

    // Starts the writer task over the child's stdin.
    explicit RpcClient(rt::proc::PipeWriter stdin_pipe);

    // Queues one compact JSON line; "the agent's input pipe is closed" once
    // the writer has ended. Does not wait for the bytes to reach the child.
    Result<void> send(json::Json const& value) const;

    // The request is written before the returned task is first resumed, so
    // the order of calls is the order on the wire.
    rt::Task<Result<json::Json>> request(std::string method, json::Json params) const;
    rt::Task<Result<json::Json>> request_within(std::string method, json::Json params,
        std::chrono::steady_clock::duration limit) const;
    // Sends a request nobody waits for; the caller recognises its answer by id.
    Result<std::int64_t> request_detached(std::string_view method, json::Json params) const;
    Result<void> notify(std::string_view method, json::Json params) const;
    Result<void> respond(RequestId const& id, json::Json result) const;
    Result<void> respond_err(RequestId const& id, std::int64_t code, std::string_view message) const;

    // Classifies a line and settles the waiting request of a response.
    // Never fails and writes nothing.
    Incoming accept(std::string_view line) const;

    // The child has exited: requests waiting, and any sent later, fail at
    // once with "<method> was never answered — <why>" ("grok exited: <its
    // last stderr line>"), instead of waiting out their limit.
    void peer_gone(std::string why) const { pending.abandon_all(std::move(why)); }

    // The child's input queue, for the close item on stop.
    OutboundSender const& outbound() const { return out; }

private:
    std::int64_t take_id() const { return next_id->fetch_add(1); }

    OutboundSender out;
    std::shared_ptr<std::atomic<std::int64_t>> next_id;
    Pending<std::int64_t, RpcError> pending;
};

} // namespace tolk::harness::rpc
