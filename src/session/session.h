#pragma once
// One live agent process of a session and the state its output reader
// shares with the rest of the application. `Session::init` is the only way
// to make one; the session manager keeps it in the session's slot.
//
//   auto started = co_await Session::init(LaunchRequest { .harness = HarnessKind::ClaudeCode, ... });
//   if (!started) co_return started.error().context("...");
//   auto guard = co_await slot->mutex.lock();
//   slot->session = std::move(*started);
#include "base/fail.h"
#include "events/event.h"
#include "events/harness.h"
#include "events/issue_ref.h"
#include "events/models.h"
#include "events/permission_mode.h"
#include "harness/claude_code/control.h"
#include "harness/claude_code/permissions.h"
#include "rt/async.h"
#include "rt/child.h"
#include "rt/sync.h"
#include "store/owner.h"
#include "store/session_item.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolk::harness::pi {
class PiClient;
}
namespace tolk::harness::fx {
struct FxSession;
}
namespace tolk::harness::codex {
struct Thread;
}
namespace tolk::harness::grok {
struct GrokSession;
}

namespace tolk::session {

using store::SessionStatus;

// Text a running turn has streamed that no finished block holds yet
// (deltas are shown, never logged): what a stop stores of the turn.
struct StreamedBlock {
    BlockRef block;
    bool thinking = false;
    std::string text;
};

// Derives the session's status from its events; always used behind its
// mutex (see Locked below).
struct StatusTracker {
    std::vector<std::string> tasks; // taskId of each background task
    std::uint32_t open_tool_calls = 0; // top-level calls of the current turn; counted by on_event
    bool busy = false;
    // While busy: the arrival (next_arrival) that opened the running turn,
    // the prompt's own when a prompt did. A stop applies to this turn only
    // when it arrived after.
    std::uint64_t turn_from = 0;
    bool auth_failed = false;
    SessionStatus status = SessionStatus::Idle;
    // Top-level blocks of the running turn, in the order they began.
    std::vector<StreamedBlock> streamed;
    // The agent was stopped on purpose and its turn closed for it: what it
    // still prints on its way out is dropped (end_stopped_turn).
    bool retired = false;
    // Turns ended (or cut short by the agent's exit) so far: a prompt handed
    // to an idle agent whose whole turn was read before its hand-over
    // returned must not be marked busy after that end.
    std::uint64_t turns_ended = 0;

    // The new status when it changed.
    std::optional<SessionStatus> on_event(AgentEvent const& event);
    // The agent is gone: nothing runs and no call stays open. The new status
    // when it changed.
    std::optional<SessionStatus> on_agent_exit();
    bool tool_call_open() const { return open_tool_calls > 0; }
};

// Why an agent is stopped while it may run a turn (end_stopped_turn).
enum class StopReason {
    Settled,         // the session was archived
    WorktreeRemoved, // its worktree was removed
    AppExit,         // the application quits
    Deleted,         // the session goes with its log: nothing is recorded
};

// A prompt waiting for the agent.
struct QueuedMessage {
    std::string id; // UUID v7
    std::string sessionId;
    std::string text;
    std::vector<std::string> attachmentPaths;
    std::optional<MessageSender> from;
    std::vector<IssueRef> issues;
};

// A value behind an asynchronous mutex, shared by reference count.
template<class T>
struct Locked {
    rt::AsyncMutex mutex;
    T value {};
};

using SeqCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
using SharedStatus = std::shared_ptr<Locked<StatusTracker>>;
using SharedQueue = std::shared_ptr<Locked<std::vector<QueuedMessage>>>;
using SharedPending = std::shared_ptr<harness::PendingTable>;

// The place of a request among every prompt's and stop's arrival in this
// process, and of every turn's opening: increasing, never 0.
std::uint64_t next_arrival();

// The next event number of a session.
inline std::uint64_t next_seq(SeqCounter const& seq) { return seq->fetch_add(1); }

struct ClaudeStdin;

// The writes to one session id's agents that wait for room in a full pipe,
// for stop requests: a stalled writer may hold the slot's mutex, so they
// look here, without it. Entries come and go with each stalled write.
class StalledWrites {
public:
    // `input` counts as stalled until the token is handed back.
    std::uint64_t add(std::shared_ptr<ClaudeStdin> input);
    void remove(std::uint64_t token);
    // Returns once some write is stalled; cancellable.
    rt::Task<void> wait();
    std::vector<std::shared_ptr<ClaudeStdin>> current();

private:
    std::shared_ptr<rt::detail::WaitQueue> queue = std::make_shared<rt::detail::WaitQueue>();
    // guarded by queue->mutex()
    std::vector<std::pair<std::uint64_t, std::shared_ptr<ClaudeStdin>>> entries;
    std::uint64_t next_token = 1;
};

// claude's stdin; one protocol line per lock.
struct ClaudeStdin {
    rt::AsyncMutex mutex;
    std::optional<rt::proc::PipeWriter> pipe;
    // The agent itself, killed without either lock when its input is stuck.
    rt::proc::ChildHandle agent;
    // Its session id's stalled writes (the slot's); none in tests without a slot.
    std::shared_ptr<StalledWrites> stalls;
    // Set once the agent was killed for not reading: the session is broken
    // and the next prompt starts a new agent.
    std::atomic<bool> broken { false };
    // claude answers an interrupt it reads before a prompt's turn has begun
    // and then runs the whole turn: a stop asked in that gap is kept and
    // sent when the turn's "init" is read. Guarded by turn_lock.
    std::mutex turn_lock;
    int unstarted_prompts = 0; // written, their turn not yet begun
    bool turn_running = false; // an "init" read, its result not yet
    bool stop_at_start = false;
    // How its start went, as the readers saw it: claude makes the worktree
    // it is launched for (-w) before its first line on stdout, or exits
    // without one when it cannot. Guarded by turn_lock.
    enum class Start { Waiting, Began, Ended } start = Start::Waiting;
    std::vector<std::string> last_words; // stderr's last lines, once Ended
    // claude refuses a conversation it no longer has before any turn: the
    // prompts written until its first turn began are kept, to be written
    // again to a fresh start. Guarded by turn_lock.
    bool began = false;
    struct Opening {
        std::string text;
        std::vector<harness::claude_code::control::PromptImage> images;
    };
    std::vector<Opening> opening;
    // The earlier conversation of a swept transcript, until a prompt that
    // is no slash command takes it to the agent. Guarded by turn_lock.
    std::string earlier;
    // The control requests written and not yet answered: request id, what
    // it asks. claude answers each, an error answer saying what it refused.
    // Guarded by turn_lock.
    std::map<std::string, std::string> asked;
};

struct AgentOps;

// Each alternative names its agent's steps (session/agent.h).
namespace transport {
struct ClaudeCode {
    std::shared_ptr<ClaudeStdin> input;
    static AgentOps const OPS;
};
struct Codex {
    std::shared_ptr<harness::codex::Thread> thread;
    static AgentOps const OPS;
};
struct Pi {
    std::shared_ptr<harness::pi::PiClient> client;
    static AgentOps const OPS;
};
struct Fx {
    std::shared_ptr<harness::fx::FxSession> session;
    static AgentOps const OPS;
};
struct Grok {
    std::shared_ptr<harness::grok::GrokSession> session;
    static AgentOps const OPS;
};
} // namespace transport

// How prompts and controls reach the agent; one variant per harness, in
// this order. Copies share the underlying client.
using Transport = std::variant<transport::ClaudeCode, transport::Codex, transport::Pi, transport::Fx, transport::Grok>;
static_assert(std::variant_size_v<Transport> == static_cast<std::size_t>(HarnessKind::Unrecognized));

// The harness a transport speaks for: the variant's order is the harness order.
constexpr Harness harness_of(Transport const& transport) { return Harness(static_cast<HarnessKind>(transport.index())); }

// One live agent's shared state as the session's parts hand it on: the
// readers' ingest, prompt delivery, the queue's drains and the error
// reports. Copies share the state.
struct LiveSession {
    Harness harness;
    std::string session_id;
    std::filesystem::path work_dir; // the agent's directory; snapshot at turn end
    SharedStatus status;
    SharedQueue queue;
    SeqCounter seq;
    Transport transport;
};

// A live agent found without its slot: its session's shared state and a
// handle that kills its process group.
struct RegisteredAgent {
    LiveSession live;
    rt::proc::ChildHandle agent;
};

// One launch.
struct LaunchRequest {
    Harness harness;
    std::string session_id;
    std::filesystem::path launch_dir;
    // The session's working directory; differs from launch_dir only when
    // Claude Code creates the worktree itself.
    std::filesystem::path work_dir;
    std::optional<Model> model;
    std::optional<std::string> worktree; // a worktree the agent is to create (Claude Code)
    std::optional<std::string> fork_from;
    bool fast = false;
    bool is_new_session = true;
    ApprovalPolicy permission_mode = ApprovalPolicy::Manual;
    std::optional<Effort> effort;
    // How long the agent's program already had to answer for this send (its
    // model listing): its start gets what is left of the one bound, so a
    // launcher that never answers costs a send that bound once, not twice.
    std::chrono::steady_clock::duration answer_spent {};
};

struct Session {
    std::string id;
    rt::proc::Child child; // streams taken out at launch; not killed on release
    Transport transport;
    std::string model; // empty when started without one
    SeqCounter seq;
    SharedStatus status;
    SharedPending pending;
    SharedQueue queue;
    Harness harness;
    bool fast = false;
    ApprovalPolicy permission_mode = ApprovalPolicy::Manual;
    // The agent moved itself to a mode no policy stands for: the next
    // prompt sets `permission_mode` again, whatever it asks.
    bool mode_strayed = false;
    std::optional<Effort> effort;
    std::filesystem::path work_dir;
    // The right to run this agent in this process: it goes with the
    // Session, once the agent is stopped or has died.
    store::SessionClaim claim;

    // What the session's parts share.
    LiveSession live() const
    {
        return LiveSession { .harness = harness, .session_id = id, .work_dir = work_dir, .status = status,
            .queue = queue, .seq = seq, .transport = transport };
    }

    // Starts the agent, its output reader and its stderr drain.
    static rt::Task<Result<Session>> init(LaunchRequest request);

    // Stopping (the session is taken out of its slot first). kill gives fx
    // and Pi their orderly way out, ends the rest of the agent's process
    // group and returns once all of it is gone, so a restart can resume the
    // conversation; kill_tree first kills the descendants, also those in
    // groups of their own (development servers).
    static rt::Task<Result<void>> kill(Session session);
    static rt::Task<Result<void>> kill_tree(Session session);
    // SIGKILL to what an agent of `session_id` started and detached (it
    // carries the session's id in its environment), except `spared`; also
    // once the agent itself is gone. Part of kill_tree.
    static rt::Task<void> kill_detached(std::string session_id, pid_t spared);

    // Prompt delivery. submit_prompt records the user_message, hands the
    // prompt over (deliver_prompt), then marks the session busy with the
    // turn the prompt's `arrival` opened (0: one drawn now) and publishes
    // "in_progress".
    rt::Task<Result<void>> submit_prompt(std::optional<std::string> baseline, std::optional<MessageSender> sender,
        std::string text, std::vector<std::string> attachment_paths, std::vector<IssueRef> issues,
        std::uint64_t arrival = 0);
    // Appends to the queue and returns a copy; no event, no status change.
    rt::Task<QueuedMessage> queue_msg(std::string text, std::vector<std::string> attachment_paths,
        std::vector<IssueRef> issues, std::optional<MessageSender> sender);
    // Queues only while the turn still runs (checked under the tracker
    // lock); none when the turn had ended, so the caller delivers at once.
    // `tool_call_open`, when given, says whether a call was open as it queued.
    rt::Task<std::optional<QueuedMessage>> queue_if_in_flight(std::string text,
        std::vector<std::string> attachment_paths, std::vector<IssueRef> issues, std::optional<MessageSender> sender,
        bool* tool_call_open = nullptr);
    // Pi and Grok: into the running turn.
    rt::Task<Result<void>> steer(std::string text, std::vector<std::string> attachment_paths,
        std::vector<IssueRef> issues, std::optional<MessageSender> sender);
};

} // namespace tolk::session
