#pragma once
// A live `codex app-server` child: the thread settings, the handshake, the
// thread it holds the conversation in, and the reader of everything it
// writes. The session starts the child and wires the reader's hooks; this
// folder knows neither the store nor where the program lives.
//
//   RpcClient client(std::move(spawned.in));
//   rt::spawn(codex::read_stdout(std::move(lines), client, handoff, mapper, hooks), "codex stdout");
//   TRY(co_await codex::handshake(client));
//   auto opened = co_await client.request("thread/start", settings.thread_params(cwd));
#include "harness/rpc/request_id.h"
#include "events/event.h"
#include "events/models.h"
#include "events/permission_mode.h"
#include "harness/codex/mapper.h"
#include "harness/codex/permissions.h"
#include "harness/rpc/client.h"
#include "json/json.h"
#include "rt/async.h"
#include "rt/child.h"
#include "rt/sync.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::harness::codex {

// What the application calls itself in "initialize".
inline constexpr std::string_view CLIENT_NAME = "tolk";
inline constexpr std::string_view CLIENT_TITLE = "Tolk";
inline constexpr std::string_view CLIENT_VERSION = "0.25.1";

// Written to the agent about the application it runs in, the same for every thread.
extern std::string_view const DEVELOPER_INSTRUCTIONS;

// The thread's settings, fixed at start and sent again with every turn.
struct TurnSettings {
    std::string model; // the model's arg
    std::string approvalPolicy;
    std::string sandbox;
    std::string serviceTier;
    std::optional<std::string> effort;

    static TurnSettings make(Model const& model, ApprovalPolicy mode, bool fast, std::optional<Effort> effort);
    // model, approvalPolicy, sandbox, serviceTier and developerInstructions; never the effort.
    json::Json thread_params() const;
};

// The id at result.thread.id when it is a string.
std::optional<std::string> thread_id_from(json::Json const& result);
// The id at result.turn.id (turn/start's answer) when it is a string.
std::optional<std::string> turn_id_from(json::Json const& result);

// The turn that runs, for the interrupt; the reader keeps it current.
struct TurnSlot {
    rt::AsyncMutex mutex;
    std::optional<std::string> turn_id;
    // Codex answers turn/start before the turn is active, and refuses an
    // interrupt until then: a stop asked in that gap is kept for that turn
    // and sent when it starts.
    bool started = false;
    std::optional<std::string> stop_when_started;
};

// One open thread. Copies share the client and the slot.
struct Thread {
    rpc::RpcClient client;
    std::string thread_id;
    TurnSettings settings;
    std::shared_ptr<TurnSlot> running = std::make_shared<TurnSlot>();
    // A thread started in place of one Codex no longer has: the session's
    // earlier conversation, handed with the next prompt and then cleared.
    // Touched only by prompt delivery, under the session's slot lock.
    std::string earlier_context;
};

// The one hand-over from the start to the reader: the thread once it is
// open, or closed when the start failed. What Codex tells before that (a
// configWarning right after "initialize", an MCP server failing during
// thread/resume) is held here and goes to whoever has the thread first.
class Handoff {
public:
    // The events held so far, for the starter to ingest with the thread.
    std::vector<AgentEvent> send(std::shared_ptr<Thread> thread);
    void close();
    // Looked into without waiting; `closed` is set once nothing will come.
    std::shared_ptr<Thread> take(bool& closed);
    // Holds `events` while no thread has come; the thread, and nothing
    // held, once it has (the caller ingests them then).
    std::shared_ptr<Thread> hold_unless_open(std::vector<AgentEvent>& events);
    // Held by the starter from before send() until it has ingested what
    // send() gave it; the reader waits on it once it has the thread, so
    // nothing it reads is shown before what Codex told earlier.
    rt::AsyncMutex ingesting;

private:
    std::mutex mutex;
    std::shared_ptr<Thread> thread;
    std::shared_ptr<Thread> sent;
    std::vector<AgentEvent> held;
    bool done = false;
};

// "initialize" with the client info, then "initialized"; the answer is
// waited for within `limit`.
rt::Task<Result<void>> handshake(rpc::RpcClient const& client,
    std::chrono::steady_clock::duration limit = rpc::RpcClient::DEFAULT_LIMIT);

// An approval waiting for the user, in the form the session stores it.
struct Approval {
    std::string request_id; // UUID v7, the key of the session's table
    std::string tool_use_id;
    std::string tool_name;
    rpc::RequestId rpc_id;
    std::vector<permissions::Choice> choices;
};

struct ReaderHooks {
    std::string session_id;
    // session::ingest of one event, awaited before the next line.
    std::function<rt::Task<void>(AgentEvent, std::shared_ptr<Thread>)> ingest;
    // session::record_failure(stage, detail, raw line), awaited.
    std::function<rt::Task<void>(std::string stage, std::string detail, std::string raw)> record_failure;
    // Puts an approval into the session's table of waiting requests.
    std::function<void(Approval)> store_pending;
    // Takes a waiting approval out of that table; its tool-use id, or none
    // when it was no longer there (the user answered it).
    std::function<std::optional<std::string>(std::string const& request_id)> withdraw_pending;
    // Sends an event to the front end without logging it.
    std::function<Result<void>(AgentEvent const&)> emit;
};

// Until the end of the output or a read error; bytes that are not UTF-8
// are read as U+FFFD.
rt::Task<Result<void>> read_stdout(rt::proc::LineReader lines, rpc::RpcClient client, std::shared_ptr<Handoff> handoff,
    mapper::Mapper mapper, ReaderHooks hooks);

// The message every other server request is refused with (-32601).
inline constexpr std::string_view UNANSWERABLE = "This client cannot answer that request yet.";
inline constexpr std::int64_t METHOD_NOT_FOUND = -32601;

} // namespace tolk::harness::codex
