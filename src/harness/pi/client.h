#pragma once
// The client of one pi process in its RPC mode: command lines out through
// the child's input queue ("d1", "d2", ... as ids, keys sorted), responses
// matched back to their command by the "id" pi echoes.
//
//   auto client = std::make_shared<harness::pi::PiClient>(std::move(stdin_pipe));
//   // reader task, per stdout line: client->accept(line);
//   auto state = co_await client->request_within("get_state", std::nullopt, 45s);
#include "base/fail.h"
#include "events/permission_mode.h"
#include "harness/rpc/rpc.h"
#include "json/json.h"
#include "rt/child.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::harness::pi {

class PiClient {
public:
    static constexpr std::chrono::seconds DEFAULT_LIMIT { 30 };

    // Starts the writer task over pi's stdin.
    explicit PiClient(rt::proc::PipeWriter stdin_pipe);
    PiClient(PiClient const&) = delete;
    PiClient& operator=(PiClient const&) = delete;

    // Writes {"id", "type", ...fields} and waits up to `limit` for the
    // response with that id: its "data", or "<type> failed: <pi's error>",
    // "<type> was never answered — pi exited", "<type> went unanswered for <S>s".
    rt::Task<Result<json::Json>> request_within(std::string type, std::optional<json::Json> fields,
        std::chrono::steady_clock::duration limit) const;
    rt::Task<Result<json::Json>> request(std::string type, std::optional<json::Json> fields) const;

    // What one output line was to the client.
    enum class Accepted : std::uint8_t {
        NotJson,
        Received,    // a response a caller was waiting for
        NotReceived, // a response nobody waits for (unknown id, late, malformed)
        Other,       // not a response: an event line
    };
    Accepted accept(std::string_view line) const;
    // pi's output ended: nothing waiting will be answered now.
    void output_ended() const;

    // Queues one line without waiting: "pi's stdin is closed" after close,
    // "pi's stdin writer has stopped" once the writer has ended.
    Result<void> send(json::Json value) const;

    // Marks the client closed and has the writer close pi's stdin once
    // everything queued before is written.
    void close() const;
    bool closed() const { return is_closed->load(); }

    // The context window of the session's model; 0 while unknown.
    std::shared_ptr<std::atomic<std::uint64_t>> context_window = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Set by an interrupt, cleared by the next prompt that does not steer:
    // while set, pi's new dialogs are cancelled instead of shown.
    std::shared_ptr<std::atomic<bool>> interrupted = std::make_shared<std::atomic<bool>>(false);

    // Set at pi's "agent_start", cleared when a new turn's prompt is sent:
    // pi answers that prompt before its run starts, and an "abort" in
    // between stops nothing.
    std::shared_ptr<std::atomic<bool>> turn_started = std::make_shared<std::atomic<bool>>(false);
    // Called when a prompt pi took started no run (an extension command it
    // ran at once answers so): the turn the prompt opened is to end. Set
    // by the launch before the first prompt.
    std::function<void()> started_nothing;
    // What an extension command that threw said, since the last prompt:
    // the turn that prompt opened ends with it as its error.
    struct CommandFailure {
        std::mutex mutex;
        std::optional<std::string> text;
    };
    std::shared_ptr<CommandFailure> command_failure = std::make_shared<CommandFailure>();
    // The user messages pi is to echo for what Tolk sent (logged already):
    // each a text, or none for a template or skill pi expands into words
    // of its own. A user message that is none of them is an extension's.
    struct Echoes {
        std::mutex mutex;
        std::deque<std::optional<std::string>> expected;
    };
    std::shared_ptr<Echoes> echoes = std::make_shared<Echoes>();
    // Whether a user message pi wrote is the echo of what Tolk sent; it is
    // then taken off the list.
    bool takes_echo(std::string const& text) const;
    // An interrupt came before the run started: abort it when it does.
    std::shared_ptr<std::atomic<bool>> abort_on_start = std::make_shared<std::atomic<bool>>(false);
    // What pi last said it holds back for the running turn (its
    // "queue_update"): steering texts, then follow-ups.
    struct Held {
        std::mutex mutex;
        std::vector<std::string> texts;
    };
    std::shared_ptr<Held> held = std::make_shared<Held>();
    void set_held(std::vector<std::string> texts) const;
    std::vector<std::string> held_texts() const;

private:
    using Table = harness::rpc::Pending<std::string, std::string>;

    harness::rpc::OutboundSender out;
    std::shared_ptr<std::atomic<std::uint64_t>> next_id = std::make_shared<std::atomic<std::uint64_t>>(1);
    std::shared_ptr<std::atomic<bool>> is_closed = std::make_shared<std::atomic<bool>>(false);
    // Orders sends against close: nothing is queued after the close marker.
    mutable std::mutex send_mutex;
    mutable std::mutex mutex;
    // Replaced with a fresh table when the output ends, which drops every
    // waiter's sender so each hears that pi exited. Guarded by mutex.
    mutable std::shared_ptr<Table> pending = std::make_shared<Table>();
    mutable bool exited = false; // guarded by mutex
    // The command name of each id still waiting, oldest id first. pi 0.73
    // answers a command it does not know without its id; such an answer
    // settles the oldest waiting command of that name. Guarded by mutex.
    mutable std::vector<std::pair<std::string, std::string>> in_flight;

    void settle(std::string const& id, harness::rpc::Reply<std::string> reply, bool& received) const;
    void done_with(std::string const& id) const;
    rt::Task<Result<json::Json>> wait(Table::Receiver waiter, std::string id, std::string type,
        std::chrono::steady_clock::duration limit) const;
};

// How long pi gets to leave on its own once its stdin is closed.
constexpr std::chrono::seconds SHUTDOWN_GRACE { 5 };

// Closes pi's stdin, waits up to SHUTDOWN_GRACE for the exit, else SIGKILL
// and reap. Failures are ignored.
rt::Task<void> shutdown(std::shared_ptr<PiClient> client, rt::proc::Child& child);

// The tools a session may use in its permission mode: read-only ones in
// plan, pi's own set (none given) otherwise.
std::vector<std::string> tools_for(ApprovalPolicy mode);

} // namespace tolk::harness::pi
