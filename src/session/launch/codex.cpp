// The Codex launch: `codex app-server`, its reader started before the
// handshake (it routes the answers), then the thread started or resumed.
#include "agents/accounts.h"
#include "agents/binpath.h"
#include "command/emit.h"
#include "harness/codex/codex.h"
#include "harness/stderr_drain.h"
#include "json/nlohmann.h"
#include "session/agent_output.h"
#include "session/delivery.h"
#include "session/earlier_conversation.h"
#include "session/ingest.h"
#include "session/launch.h"
#include "store/index.h"

#include <cstdio>

namespace tolk::session {

namespace {

namespace codex = harness::codex;
constexpr Harness CODEX { HarnessKind::Codex };

// What the reader task and its hooks go on needing after the launch has returned. It is shared as
// a pointer to const: the handles cannot be swapped, but what they point to, such as the seq
// counter and the pending table, is the same as in the returned Session and still changes.
struct ReaderState {
    std::string session_id;
    std::filesystem::path work_dir;
    SharedStatus status;
    SharedQueue queue;
    SeqCounter seq;
    SharedPending pending;
};

// Builds a new LiveSession for each event out of the shared handles, so numbering and status carry
// on from one event to the next though the struct itself is short-lived. The state comes by
// reference into a coroutine, so the caller must keep it alive until the task has finished.
rt::Task<void> ingest_codex(ReaderState const& state, AgentEvent event, std::shared_ptr<codex::Thread> thread)
{
    LiveSession live { .harness = CODEX, .session_id = state.session_id, .work_dir = state.work_dir,
        .status = state.status, .queue = state.queue, .seq = state.seq, .transport = transport::Codex { .thread = std::move(thread) } };
    co_await ingest(std::move(event), live);
}

// Turns an approval Codex asks for into an entry of the pending table. The entry is keyed by
// request_id, while rpc_id goes into the reply, since the answer has to be sent back under the id
// of Codex's own call.
void store_pending(SharedPending const& pending, codex::Approval approval)
{
    // Each option carries its outcome along, so a later answer needs only the option picked and
    // not the approval, which is gone by then.
    std::vector<harness::ResolvedOption> options;
    for (auto& choice : approval.choices)
        options.push_back(harness::ResolvedOption { .id = choice.option.id, .label = choice.option.label,
            .kind = choice.option.kind, .behavior = choice.option.behavior, .outcome = std::move(choice.outcome) });
    pending->insert(approval.request_id, harness::PendingRequest {
        .tool_use_id = std::move(approval.tool_use_id),
        .tool_name = std::move(approval.tool_name),
        .input = json::Json(),
        .options = harness::option_map(std::move(options)),
        .reply = harness::reply::Rpc { .id = approval.rpc_id },
    });
}

// Plain function, not the coroutine body: g++ 12 crashes on init-capture
// lambdas inside coroutines.
codex::ReaderHooks reader_hooks(std::shared_ptr<ReaderState const> state)
{
    codex::ReaderHooks hooks;
    hooks.session_id = state->session_id;
    // Captures the shared pointer itself, not a reference: ingest_codex holds only a reference to
    // the state, and this capture keeps it valid while the hooks live.
    hooks.ingest = [state](AgentEvent event, std::shared_ptr<codex::Thread> thread) {
        return ingest_codex(*state, std::move(event), std::move(thread));
    };
    hooks.record_failure = [id = state->session_id](std::string stage, std::string detail, std::string raw) {
        return session::record_failure(CODEX, id, std::move(stage), std::move(detail), std::move(raw));
    };
    hooks.store_pending = [pending = state->pending](codex::Approval approval) { store_pending(pending, std::move(approval)); };
    // Takes the request out of the table and hands back its tool_use_id, or nullopt when the table
    // has none under that id.
    hooks.withdraw_pending = [pending = state->pending](std::string const& request_id) -> std::optional<std::string> {
        auto taken = pending->take(request_id);
        if (!taken)
            return std::nullopt;
        return std::move(taken->tool_use_id);
    };
    hooks.emit = [](AgentEvent const& event) -> Result<void> {
        command::emit("agent_event", event);
        return Ok {};
    };
    return hooks;
}

// Runs as a task of its own until stdout ends, so it takes its arguments by value: the launch's
// locals are gone long before it finishes.
rt::Task<void> read_codex_stdout(rt::proc::PipeReader out, harness::rpc::RpcClient client,
    std::shared_ptr<codex::Handoff> handoff, std::shared_ptr<ReaderState const> state)
{
    auto hooks = reader_hooks(state);
    // The mapper gets the session's shared counter, not a copy of its value, so its events and
    // those numbered elsewhere in the session draw from one sequence.
    codex::mapper::Mapper mapper(state->session_id, state->seq);
    rt::proc::LineReader lines(std::move(out));
    auto read = co_await codex::read_stdout(std::move(lines), std::move(client), std::move(handoff), std::move(mapper),
        std::move(hooks));
    if (!read) {
        std::fprintf(stderr, "Failed to read Codex stdout: %s\n", read.error().chain().c_str());
        co_return;
    }
    // The agent exited: a turn it was running must not stay in progress.
    co_await settle_exited_agent(state->session_id, state->status);
}

// Stderr is read in its own task because a pipe nobody empties fills up, and the child would then
// block on its next write to it.
rt::Task<void> drain_codex_stderr(rt::proc::PipeReader err)
{
    auto drained = co_await harness::read_stderr(CODEX, std::move(err));
    if (!drained)
        std::fprintf(stderr, "Failed to read Codex stderr: %s\n", drained.error().chain().c_str());
}

rt::Task<Result<std::string>> recorded_thread(std::string const& session_id)
{
    // Two layers come back: the Result fails when the index could not be read, and the optional
    // inside it is empty when the session has no entry.
    auto item = co_await store::get_session_index_item(session_id);
    if (!item)
        co_return std::move(item).error();
    if (!*item || !(*item)->threadId)
        co_return Fail("this session has no Codex thread to resume");
    co_return *(*item)->threadId;
}

// Starts a thread and returns its id only once the id is stored in the index. A later resume finds
// the thread by that entry alone, so a failed store fails the start as well.
rt::Task<Result<std::string>> start_thread(harness::rpc::RpcClient const& client, codex::TurnSettings const& settings,
    LaunchRequest const& request)
{
    auto params = settings.thread_params();
    params.get()["cwd"] = request.work_dir.string();
    auto started = co_await client.request("thread/start", std::move(params));
    if (!started)
        co_return std::move(started).error();
    auto id = codex::thread_id_from(*started);
    if (!id)
        co_return Fail("thread/start answered with no thread id");
    // After a lost thread this replaces the old id, so the next resume asks for the new thread.
    auto stored = co_await store::set_session_thread_id(request.session_id, *id);
    if (!stored)
        co_return std::move(stored).error();
    co_return std::move(*id);
}

// Codex answers a resume of a thread whose rollout files are gone so.
bool rollout_gone(Fail const& error) { return error.chain().find("no rollout found") != std::string::npos; }

struct Opened {
    std::string thread_id;
    bool lost = false; // a new thread in place of one Codex no longer has
};

// Ends in one of three ways: a new thread, the recorded one resumed, or a new one in place of a
// lost one. For example, with "A" recorded and the resume answered "no rollout found",
// start_thread yields "B", the index now holds "B", and the result is "B" with lost set.
rt::Task<Result<Opened>> open_thread(harness::rpc::RpcClient const& client, codex::TurnSettings const& settings,
    LaunchRequest const& request)
{
    if (request.is_new_session) {
        auto started = co_await start_thread(client, settings, request);
        if (!started)
            co_return std::move(started).error();
        co_return Opened { .thread_id = std::move(*started) };
    }
    auto recorded = co_await recorded_thread(request.session_id);
    if (!recorded)
        co_return std::move(recorded).error();
    auto params = settings.thread_params();
    params.get()["threadId"] = *recorded;
    // Tolk holds the conversation's log: the whole history Codex would send
    // back (a form it has deprecated) is not wanted.
    params.get()["excludeTurns"] = true;
    auto resumed = co_await client.request("thread/resume", std::move(params));
    if (resumed)
        co_return Opened { .thread_id = std::move(*recorded) };
    // Any other failure ends the launch and leaves the recorded id as it was. Starting a new
    // thread here would overwrite the id of one that Codex may still have.
    if (!rollout_gone(resumed.error()))
        co_return std::move(resumed).error();
    // Tolk's log still holds the conversation: a new thread goes on from it.
    auto started = co_await start_thread(client, settings, request);
    if (!started)
        co_return std::move(started).error();
    co_return Opened { .thread_id = std::move(*started), .lost = true };
}

} // namespace

rt::Task<Result<Session>> launch_codex(LaunchRequest request)
{
    // The request must carry a model: it is dereferenced here and again for the Session.
    auto settings = codex::TurnSettings::make(*request.model, request.permission_mode, request.fast, request.effort);
    // Read before the process is spawned, so a failure here leaves no child to kill.
    auto start = co_await first_seq(request.is_new_session, request.session_id);
    if (!start)
        co_return std::move(start).error();
    auto program = co_await agents::binpath::codex();
    auto spawned = spawn_agent(program, { "app-server" }, request, "codex");
    if (!spawned)
        co_return std::move(spawned).error();

    harness::rpc::RpcClient client(std::move(spawned->in));
    // Joins the reader, which starts before there is a thread, to this launch, which later either
    // sends it the thread or closes the handoff.
    auto handoff = std::make_shared<codex::Handoff>();
    auto state = std::make_shared<ReaderState const>(ReaderState {
        .session_id = request.session_id,
        .work_dir = request.work_dir,
        .status = new_status(),
        .queue = new_queue(),
        .seq = std::make_shared<std::atomic<std::uint64_t>>(*start),
        .pending = std::make_shared<harness::PendingTable>(),
    });
    // The client is copied, as the launch still sends requests through its own; the stdout pipe is
    // moved, as the reader alone reads it.
    rt::spawn(read_codex_stdout(std::move(spawned->out), client, handoff, state), "codex stdout");
    rt::spawn(drain_codex_stderr(std::move(spawned->err)), "codex stderr");

    // Only a placeholder, since a Result must hold something: each branch below overwrites it.
    Result<Opened> opened = Fail("codex was not asked for a thread");
    // Its first answer comes within what the send left of the bound Accounts
    // gives it (answer_left), or it is said never to answer, in Accounts'
    // words, with all it started gone.
    auto shook = co_await codex::handshake(client, answer_left(request));
    // A timeout is told apart from other handshake errors because its message is replaced by the
    // one from Accounts; the others are passed on as they are.
    bool silent = !shook && shook.error().kind() == FailKind::Timeout;
    if (shook)
        opened = co_await open_thread(client, settings, request);
    else if (silent)
        opened = Fail(agents::unanswered(CODEX));
    else
        opened = std::move(shook).error();
    if (!opened) {
        // No thread will come, so the reader's handoff is closed first; then the child is killed
        // and reaped before the error goes back.
        handoff->close();
        co_await kill_and_reap(spawned->child);
        co_return std::move(opened).error();
    }
    auto thread = std::make_shared<codex::Thread>(
        codex::Thread { .client = client, .thread_id = opened->thread_id, .settings = settings });
    // Filled in before send below, while the reader does not yet have this thread, so nothing can
    // use it half prepared.
    if (opened->lost)
        thread->earlier_context = co_await earlier_conversation(request.session_id, 0);
    // What Codex told before the thread is the new session's news, ahead of
    // anything the reader reads from now on.
    auto ingesting = co_await handoff->ingesting.lock();
    // The lock is held over the whole loop and not just over send, because each co_await may let
    // the reader run in between.
    for (auto& early : handoff->send(thread))
        co_await ingest_codex(*state, std::move(early), thread);
    ingesting.unlock();
    if (opened->lost) {
        LiveSession live { .harness = CODEX, .session_id = state->session_id, .work_dir = state->work_dir,
            .status = state->status, .queue = state->queue, .seq = state->seq, .transport = transport::Codex { .thread = thread } };
        // The wording depends on whether any earlier conversation was found for the new thread to
        // go on from.
        auto notice = lost_conversation_notice(CODEX, !thread->earlier_context.empty());
        co_await report_session_error(std::move(live), std::move(notice), ErrorLevel::Notice);
    }

    // From here the Session owns the child, and it shares seq, status, pending and queue with the
    // reader still running.
    co_return Session {
        .id = request.session_id,
        .child = std::move(spawned->child),
        .transport = transport::Codex { .thread = thread },
        .model = request.model->id.text,
        .seq = state->seq,
        .status = state->status,
        .pending = state->pending,
        .queue = state->queue,
        .harness = CODEX,
        .fast = request.fast,
        .permission_mode = request.permission_mode,
        .effort = request.effort,
        .work_dir = request.work_dir,
    };
}

} // namespace tolk::session
