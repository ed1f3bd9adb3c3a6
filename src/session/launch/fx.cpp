// The fx launch: fx's settings for a new conversation, `fx acp`, the fx
// session opened or resumed, then model, effort and mode applied.
#include "agents/binpath.h"
#include "base/user_home.h"
#include "command/emit.h"
#include "harness/fx/mcp.h"
#include "harness/fx/models.h"
#include "harness/fx/session.h"
#include "harness/stderr_drain.h"
#include "json/nlohmann.h"
#include "session/delivery.h"
#include "session/harness_text.h"
#include "session/launch.h"
#include "session/launch/acp.h"
#include "store/index.h"

#include <iostream>

namespace tolk::session {

namespace {

// One fx start at a time, resumed ones too: no two fx processes open their
// sessions at once, and none starts while the settings fx reads at start
// (fast mode, titling) are being written for a new session.
rt::AsyncMutex& fx_creating()
{
    // Allocated once and never deleted, so the mutex stays valid for tasks still using it while
    // the program's statics are destroyed at exit.
    static auto* lock = new rt::AsyncMutex;
    return *lock;
}

constexpr Harness FX { HarnessKind::Fx };

// The transport must hold the Fx alternative, or std::get throws. Its session is null until the
// launch calls reader->open, and until then no line counts as the answer to a prompt.
std::optional<harness::acp::AgentUpdate> fx_prompt_answer(Transport const& transport, std::string_view line)
{
    auto const& fx = std::get<transport::Fx>(transport).session;
    if (!fx)
        return std::nullopt;
    return fx->prompt_answer(line);
}

std::shared_ptr<AcpReader> fx_reader(LiveSession live, SharedPending pending, harness::rpc::RpcClient client)
{
    return std::make_shared<AcpReader>(AcpReader {
        .live = std::move(live),
        .pending = std::move(pending),
        .client = std::move(client),
        .texts = harness::acp::FX_TEXTS,
        .prompt_answer = fx_prompt_answer,
        .stderr_tail = std::make_shared<harness::StderrTail>(),
    });
}

// Writes the two settings independently: when one fails, the other is still tried. Failures are
// only logged, so fx then starts with whatever its settings file already says.
void write_fx_settings(bool fast)
{
    auto home = user_home_dir();
    if (!home) {
        std::cerr << "[fx] couldn't set fast mode: no home dir\n";
        std::cerr << "[fx] couldn't turn fx's own session titling off: no home dir\n";
        return;
    }
    auto path = *home / ".fx" / "settings.json";
    if (auto set = harness::fx::models::write_setting(path, "fast_mode", json::Json(nlohmann::json(fast))); !set)
        std::cerr << "[fx] couldn't set fast mode: " << set.error().chain() << '\n';
    if (auto set = harness::fx::models::write_setting(path, "session_titles", json::Json(nlohmann::json(false))); !set)
        std::cerr << "[fx] couldn't turn fx's own session titling off: " << set.error().chain() << '\n';
}

// The MCP servers of ~/.fx/mcp.json; none without a home.
rt::Task<harness::fx::ServerList> fx_servers(std::filesystem::path const& program)
{
    auto home = user_home_dir();
    if (!home)
        co_return harness::fx::ServerList {};
    co_return co_await harness::fx::mcp::configured_servers(*home, program.string(), agent_path(program));
}

// fx's own id of the conversation a resumed session continues.
rt::Task<Result<std::string>> recorded_fx_session(std::string const& session_id)
{
    auto item = co_await store::get_session_index_item(session_id);
    if (!item)
        co_return std::move(item).error();
    // An empty id counts as none, just like a missing entry or a missing threadId.
    if (!*item || !(*item)->threadId || (*item)->threadId->empty())
        co_return Fail("this session has no fx session to resume");
    co_return *(*item)->threadId;
}

// Runs with the fx_creating lock held by launch_fx. Once start_acp has succeeded, each path that
// returns an error kills and reaps the child first, and a new error path must do the same.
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
    // The reader starts with an empty Fx transport because the fx session does not exist yet;
    // reader->open supplies it further down. Status, queue and seq are the same objects the
    // Session gets.
    auto reader = fx_reader(LiveSession { .harness = FX, .session_id = request.session_id,
                                .work_dir = request.work_dir, .status = status, .queue = queue, .seq = seq,
                                .transport = transport::Fx {} },
        pending, client);
    if (auto started = co_await start_acp(*spawned, reader, request); !started)
        co_return std::move(started).error();
    // Stays empty for a new conversation; an id in it tells open_session which one to resume.
    std::optional<std::string> resume;
    if (!request.is_new_session) {
        auto recorded = co_await recorded_fx_session(request.session_id);
        if (!recorded) {
            co_await kill_and_reap(spawned->child);
            co_return std::move(recorded).error();
        }
        resume = std::move(*recorded);
    }
    auto servers = co_await fx_servers(program);
    auto opened = co_await harness::fx::open_session(client, request.work_dir, std::move(resume), std::move(servers));
    if (opened && request.is_new_session) {
        auto recorded = co_await store::set_session_thread_id(request.session_id, opened->session_id);
        // Turns a failed store into a failed open, so the one check below kills the child in both
        // cases. Without the stored id, the conversation could not be resumed later.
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
    fx_session->modes = std::move(opened->modes);
    // Notes what fx opened with before the reader is given the session, so it does not see one
    // without its configuration.
    harness::fx::note_config(*fx_session, opened->config_options, std::nullopt, fx_ladders());
    reader->open(transport::Fx { .session = fx_session });

    // A new conversation already got its model as an argument from fx_args; only a resumed one has
    // to be switched. A refusal here ends the launch, unlike a refused effort below.
    if (!request.is_new_session && request.model) {
        auto switched = co_await harness::fx::set_model(fx_session, *request.model, fx_ladders());
        if (!switched) {
            co_await kill_and_reap(spawned->child);
            co_return std::move(switched).error();
        }
        harness::fx::note_config(*fx_session, *switched, std::nullopt, fx_ladders());
    }
    // A copy, because a refused effort is cleared from it: the Session then shows no effort
    // instead of one fx did not take.
    auto effort = request.effort;
    if (effort) {
        auto applied = co_await harness::fx::set_effort(fx_session, *effort);
        if (applied) {
            harness::fx::note_config(*fx_session, *applied, effort, fx_ladders());
        } else {
            // A refused effort is the session's news, not a failed start.
            effort.reset();
            LiveSession live { .harness = HarnessKind::Fx, .session_id = request.session_id,
                .work_dir = request.work_dir, .status = status, .queue = queue, .seq = seq,
                .transport = transport::Fx { .session = fx_session } };
            co_await report_session_error(std::move(live), applied.error().chain());
        }
    }
    // A refused mode fails the launch, so no session is handed out under a permission mode other
    // than the one asked for.
    auto mode = co_await harness::fx::set_mode(fx_session, request.permission_mode);
    if (!mode) {
        co_await kill_and_reap(spawned->child);
        co_return std::move(mode).error();
    }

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

// Makes the callback that note_config, set_model and the others report a model's effort ladder to.
// It captures nothing, so a new one can be made for each call.
harness::fx::LadderSink fx_ladders()
{
    return [](std::string const& model, std::optional<harness::fx::LadderReading> reading) {
        // The event goes out only when learn_ladder returns true, so reporting a ladder that
        // brings nothing new does not announce a change of models.
        if (!harness::fx::models::learn_ladder(model, reading))
            return;
        command::emit_null("models_changed");
    };
}

// Applies the model, effort and mode that were put off on a running session, in the same order as
// the launch. Each step stands alone: a refusal is reported as a session error and the next step
// still runs, and only what fx accepted goes into the record.
rt::Task<void> apply_fx_deferred(LiveSession live)
{
    auto const* fx = std::get_if<transport::Fx>(&live.transport);
    if (!fx || !fx->session)
        co_return;
    // A shared pointer of its own keeps the session alive across the awaits below.
    auto session = fx->session;
    // Takes the deferred controls out of the session before the first await, so this call works on
    // one fixed set of them.
    auto deferred = session->take_deferred();
    if (!deferred)
        co_return;
    harness::fx::AppliedControls applied;
    if (deferred->model) {
        auto switched = co_await harness::fx::set_model(session, *deferred->model, fx_ladders());
        if (switched) {
            harness::fx::note_config(*session, *switched, std::nullopt, fx_ladders());
            auto landed = harness::fx::landed_model(*session);
            // Records the model fx says it is on, which may not be the one asked for. If "a" was
            // asked for and fx reports "b", "b" is recorded; if it reports nothing or an empty
            // name, "a" is.
            applied.model_id = landed && !landed->empty() ? *landed : deferred->model->id.text;
        } else {
            co_await report_session_error(live, switched.error().chain());
        }
    }
    if (deferred->effort) {
        auto set = co_await harness::fx::set_effort(session, *deferred->effort);
        if (set) {
            harness::fx::note_config(*session, *set, deferred->effort, fx_ladders());
            applied.effort = deferred->effort;
        } else {
            co_await report_session_error(live, set.error().chain());
        }
    }
    // Unlike model and effort, the deferred mode is not optional, so it is sent each time.
    auto mode = co_await harness::fx::set_mode(session, deferred->permission_mode);
    if (mode)
        applied.permission_mode = deferred->permission_mode;
    else
        co_await report_session_error(live, mode.error().chain());
    // Called even when every step was refused; the fields of applied are then left as they were
    // made.
    session->record_applied(std::move(applied));
}

// Gives "acp", "--model" and the model's arg for a new conversation with a model, and "acp" alone
// in all other cases.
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
    // Looked up before the lock is taken, so a failure returns at once and does not hold up other
    // starts.
    auto start = co_await first_seq(request.is_new_session, request.session_id);
    if (!start)
        co_return std::move(start).error();
    // Held from before the settings are written until the launch has succeeded or failed, so a
    // second new session cannot change fast mode between this one's write and its fx reading it.
    auto creating = co_await fx_creating().lock();
    if (request.is_new_session) {
        bool fast = request.fast;
        auto write = [fast] { write_fx_settings(fast); };
        // The settings are written through blocking file calls, so they run off the coroutine's
        // own thread; the await still makes sure they are done before fx starts.
        co_await rt::run_blocking(write);
    }
    auto launched = co_await launch_fx_holding(std::move(request), *start);
    // Failures come back as a Result and not as an early return, so this line is reached after a
    // failed launch too and the next start can go ahead.
    creating.unlock();
    co_return launched;
}

} // namespace tolk::session
