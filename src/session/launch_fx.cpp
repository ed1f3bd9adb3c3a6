// The fx launch: fx's settings for a new conversation, `fx acp`, the fx
// session opened or resumed, then model, effort and mode applied.
#include "agents/binpath.h"
#include "base/user_home.h"
#include "harness/fx/session.h"
#include "harness/stderr_drain.h"
#include "json/nlohmann.h"
#include "session/delivery.h"
#include "session/launch.h"
#include "store/index.h"

#include <iostream>

namespace tolk::session {

namespace {

// New fx sessions are made one at a time: fast mode and titling are global
// settings fx reads at start, so two launches must not interleave them.
rt::AsyncMutex& fx_creating()
{
    // Made on the first call and never destroyed, so a launch still waiting on the lock while the
    // program exits does not find a dead mutex.
    static auto* lock = new rt::AsyncMutex;
    return *lock;
}

// Routes fx's answers to the client and drops the rest; fx's messages are
// mapped by its own reader, which replaces this one.
rt::Task<void> read_fx_stdout(rt::proc::PipeReader out, harness::rpc::RpcClient client)
{
    rt::proc::LineReader lines(std::move(out), rt::proc::LineText::Lossy);
    for (;;) {
        auto line = co_await lines.next();
        if (!line) {
            std::cerr << "Failed to read fx stdout: " << line.error().chain() << '\n';
            break;
        }
        // An empty result without an error is the end of fx's output, so the loop ends without a
        // log line.
        if (!*line)
            break;
        (void)client.accept(**line);
    }
}

rt::Task<void> drain_fx_stderr(rt::proc::PipeReader err)
{
    // The pipe has to be read for as long as fx writes to it: once it filled up, fx would block on
    // its next message.
    auto drained = co_await harness::read_stderr(HarnessKind::Fx, std::move(err));
    if (!drained)
        std::cerr << "Failed to read fx stderr: " << drained.error().chain() << '\n';
}

void write_fx_settings(bool fast)
{
    auto home = user_home_dir();
    if (!home) {
        std::cerr << "[fx] couldn't set fast mode: no home dir\n";
        std::cerr << "[fx] couldn't turn fx's own session titling off: no home dir\n";
        return;
    }
    auto path = *home / ".fx" / "settings.json";
    // The two writes are independent: if one fails it is logged, the other is still tried, and the
    // launch goes on with whatever the file holds.
    if (auto set = harness::fx::models::write_setting(path, "fast_mode", json::Json(nlohmann::json(fast))); !set)
        std::cerr << "[fx] couldn't set fast mode: " << set.error().chain() << '\n';
    if (auto set = harness::fx::models::write_setting(path, "session_titles", json::Json(nlohmann::json(false))); !set)
        std::cerr << "[fx] couldn't turn fx's own session titling off: " << set.error().chain() << '\n';
}

// fx's own id of the conversation a resumed session continues.
rt::Task<Result<std::string>> recorded_fx_session(std::string const& session_id)
{
    auto item = co_await store::get_session_index_item(session_id);
    if (!item)
        co_return std::move(item).error();
    // The order of the tests matters: each one makes the next dereference valid. An empty id
    // counts as none.
    if (!*item || !(*item)->threadId || (*item)->threadId->empty())
        co_return Fail("this session has no fx session to resume");
    co_return *(*item)->threadId;
}

// Takes no lock itself: for a new session the caller must already hold fx_creating(). Once the
// process is spawned, each failing return below first kills and reaps it.
rt::Task<Result<Session>> launch_fx_holding(LaunchRequest request, std::uint64_t start)
{
    auto args = fx_args(request);
    auto program = co_await agents::binpath::fx();
    auto spawned = spawn_agent(program, std::move(args), request, "fx");
    if (!spawned)
        co_return std::move(spawned).error();

    harness::rpc::RpcClient client(std::move(spawned->in));
    auto pending = std::make_shared<harness::PendingTable>();
    auto seq = std::make_shared<std::atomic<std::uint64_t>>(start);
    auto status = new_status();
    auto queue = new_queue();
    // The reader must run before open_session, whose answer reaches the client only through it.
    rt::spawn(read_fx_stdout(std::move(spawned->out), client), "fx stdout");
    rt::spawn(drain_fx_stderr(std::move(spawned->err)), "fx stderr");

    std::optional<std::string> resume;
    if (!request.is_new_session) {
        auto recorded = co_await recorded_fx_session(request.session_id);
        if (!recorded) {
            co_await kill_and_reap(spawned->child);
            co_return std::move(recorded).error();
        }
        resume = std::move(*recorded);
    }
    auto opened = co_await harness::fx::open_session(client, request.work_dir, std::move(resume));
    if (opened && request.is_new_session) {
        // This is the id recorded_fx_session looks up on a later resume. A failed store becomes
        // the error of `opened`, so the one check below cleans up for both failures.
        auto recorded = co_await store::set_session_thread_id(request.session_id, opened->session_id);
        if (!recorded)
            opened = std::move(recorded).error();
    }
    if (!opened) {
        co_await kill_and_reap(spawned->child);
        co_return std::move(opened).error();
    }
    // Fresh: the conversation starts now, or its log holds nothing yet.
    auto fresh = std::make_shared<std::atomic<bool>>(request.is_new_session || start == 0);
    auto fx_session = std::make_shared<harness::fx::FxSession>(client, opened->session_id, fresh);
    harness::fx::note_config(*fx_session, opened->config_options, std::nullopt);

    // A new session got its model on the command line from fx_args; only a resumed one has to be
    // switched. A refused switch fails the launch.
    if (!request.is_new_session && request.model) {
        auto switched = co_await harness::fx::set_model(fx_session, *request.model);
        if (!switched) {
            co_await kill_and_reap(spawned->child);
            co_return std::move(switched).error();
        }
    }
    // A copy, because a refusal clears it: the Session returned below then carries no effort
    // rather than one fx did not take.
    auto effort = request.effort;
    if (effort) {
        auto applied = co_await harness::fx::set_effort(fx_session, *effort);
        if (applied) {
            if (!applied->is_null())
                harness::fx::note_config(*fx_session, *applied, effort);
        } else {
            // A refused effort is the session's news, not a failed start.
            effort.reset();
            // No Session exists yet, so the report gets a LiveSession made from the same shared
            // status, queue and counter that the Session receives later.
            LiveSession live { .harness = HarnessKind::Fx, .session_id = request.session_id,
                .work_dir = request.work_dir, .status = status, .queue = queue, .seq = seq,
                .transport = transport::Fx { .session = fx_session } };
            co_await report_session_error(std::move(live), applied.error().chain());
        }
    }
    // Unlike a refused effort, a refused mode ends the launch, since the Session would otherwise
    // claim a permission mode that fx is not in.
    auto mode = co_await harness::fx::set_mode(fx_session, request.permission_mode);
    if (!mode) {
        co_await kill_and_reap(spawned->child);
        co_return std::move(mode).error();
    }

    // The child moves out here, so a step that can fail and needs kill_and_reap belongs above this
    // point.
    co_return Session {
        .id = request.session_id,
        .child = std::move(spawned->child),
        .transport = transport::Fx { .session = fx_session },
        .model = request.model ? request.model->id.text : std::string(),
        .seq = seq,
        .status = status,
        .pending = pending,
        .queue = queue,
        .harness = HarnessKind::Fx,
        .fast = request.fast,
        .permission_mode = request.permission_mode,
        .effort = effort,
        .work_dir = request.work_dir,
    };
}

} // namespace

// A new session whose model has the arg "m" gives `acp --model m`; a resumed one gives `acp`
// alone, even when the request names a model.
std::vector<std::string> fx_args(LaunchRequest const& request)
{
    std::vector<std::string> args { "acp" };
    // A resumed conversation keeps its model unless set_model switches it.
    if (request.model && request.is_new_session) {
        args.push_back("--model");
        args.push_back(request.model->arg);
    }
    return args;
}

rt::Task<Result<Session>> launch_fx(LaunchRequest request)
{
    // Done before anything is spawned or locked, so a failure here has nothing to clean up.
    auto start = co_await first_seq(request.is_new_session, request.session_id);
    if (!start)
        co_return std::move(start).error();
    // A resumed session neither waits for the lock nor rewrites the global settings.
    if (!request.is_new_session)
        co_return co_await launch_fx_holding(std::move(request), *start);

    // Held from before the settings are written until the launch has finished or failed, so fx
    // starts with this request's fast mode and not that of another new session.
    auto creating = co_await fx_creating().lock();
    bool fast = request.fast;
    auto write = [fast] { write_fx_settings(fast); };
    co_await rt::run_blocking(write);
    auto launched = co_await launch_fx_holding(std::move(request), *start);
    creating.unlock();
    co_return launched;
}

} // namespace tolk::session
