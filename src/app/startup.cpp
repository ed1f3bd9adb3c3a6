#include "app/startup.h"

#include "agents/binpath.h"
#include "base/utf8.h"
#include "analytics/analytics.h"
#include "browser/chromium.h"
#include "json/nlohmann.h"
#include "orchestration/orchestration.h"
#include "rt/child.h"
#include "session/agent_output.h"
#include "session/manager.h"
#include "session/operations.h"
#include "store/held_log.h"
#include "store/home.h"
#include "store/index.h"
#include "store/list_notices.h"
#include "store/owner.h"
#include "store/session_log.h"
#include "store/worktree_names.h"
#include "transcription/audio.h"
#include "transcription/dictation.h"
#include "transcription/recordings.h"
#include "update/cli_sync.h"
#include "update/updater.h"
#include "workspace/docs.h"

#include <asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>

namespace tolk::app {

namespace {

// How long agents get to leave on SIGTERM before they are killed.
constexpr auto EXIT_GRACE = std::chrono::seconds(2);
// Beyond the grace, the orderly stops (an fx close request, Pi's closed
// input) take a few seconds more; quitting never waits longer than this.
constexpr auto STOP_AT_EXIT_LIMIT = std::chrono::seconds(15);
// The last try at the lines a full disk held: a write to a local disk with
// room takes milliseconds; one that hangs must not keep the process alive.
constexpr auto HELD_AT_EXIT_LIMIT = std::chrono::seconds(5);

rt::Task<void> write_held_into(std::vector<std::string>* left)
{
    *left = co_await store::write_all_held();
}

} // namespace

rt::Task<void> startup_maintenance()
{
    auto run_began = std::chrono::system_clock::now();
    // A document whose save a kill cut short gets its old text back.
    co_await rt::run_blocking([] { workspace::docs::recover_saves(); });
    // Temporaries of whole-file writes that a kill cut short.
    co_await rt::run_blocking([] { store::sweep_home_temps(); });
    // Claims of sessions whose agents ended, or that were deleted.
    co_await rt::run_blocking([] { store::sweep_stale_claims(); });
    // An index that does not read is kept aside, never written over: what
    // still reads stays, the rest is made again from the logs, and the
    // user is told. The user can go on. Whether it reads is the launch's
    // read's to say.
    if (co_await store::index_is_damaged())
        if (auto recovered = co_await store::recover_damaged_index(); !recovered)
            std::fprintf(stderr, "[index err] %s\n", recovered.error().chain().c_str());
    // A deletion cut short (Quit, a kill) left its log aside: the session
    // gets it back, or the deletion is finished, and the user is told which.
    auto settled = co_await store::settle_cut_short_deletions();
    if (!settled)
        std::fprintf(stderr, "[delete err] %s\n", settled.error().chain().c_str());
    else
        for (auto const& notice : *settled)
            co_await rt::run_blocking([&notice] { store::tell_list_notice(notice); });
    // The whole chain: a damaged index names the record that spoils it. A
    // session another process runs keeps its status.
    auto reset = co_await store::reset_in_progress_sessions(
        [](std::string const& id) { return store::session_claimed_elsewhere(id); });
    if (!reset)
        std::fprintf(stderr, "[status reset err] %s\n", reset.error().chain().c_str());
    auto tended = co_await store::tend_unlisted_logs(run_began - store::EMPTY_LOG_GRACE);
    if (!tended)
        std::fprintf(stderr, "[session log err] %s\n", tended.error().chain().c_str());
    else if (tended->recovered > 0) {
        std::fprintf(stderr, "[session log] %zu %s no index item listed %s listed again, rebuilt from %s log\n",
            tended->recovered, tended->recovered == 1 ? "conversation" : "conversations",
            tended->recovered == 1 ? "was" : "were", tended->recovered == 1 ? "its" : "their");
        co_await rt::run_blocking([n = tended->recovered] { store::tell_list_rebuilt({ .relisted = n }); });
    }
    // After the rebuild: an item rebuilt in a worktree removed since goes
    // to its project, as a listed one does.
    auto backfill = co_await store::backfill_removed_worktrees();
    if (!backfill)
        std::fprintf(stderr, "[worktree backfill err] %s\n", backfill.error().chain().c_str());
    // What a kill left of a new session Tolk was making (its item, its worktree).
    co_await store::clear_half_made_sessions();
    co_await transcription::recordings::prune();
    // A run that crashed while dictating left the output muted.
    co_await rt::run_blocking([] { transcription::audio::restore_noted_mute(); });
}

void stop_sessions_for_exit()
{
    // Two ways out can meet (SIGTERM while tolk-invoke's input ends): the
    // second waits for the first, so neither ends the process mid-stop.
    static std::mutex stopping;
    std::lock_guard guard(stopping);
    bool done = rt::block_on(rt::timeout(STOP_AT_EXIT_LIMIT, session::manager().stop_all(EXIT_GRACE)));
    if (!done)
        std::fprintf(stderr, "[stop at exit err] agents still stopping after %lld s; ending anyway\n",
            static_cast<long long>(std::chrono::seconds(STOP_AT_EXIT_LIMIT).count()));
    // Lines a full disk kept from a log get one last try: there may be room
    // now, and the next retry would come too late. What still fails is lost
    // with the process, and said so.
    std::vector<std::string> left;
    bool tried = rt::block_on(rt::timeout(HELD_AT_EXIT_LIMIT, write_held_into(&left)));
    if (!tried)
        std::fprintf(stderr, "[session log] the unsaved lines were still being written after %lld s; ending anyway\n",
            static_cast<long long>(std::chrono::seconds(HELD_AT_EXIT_LIMIT).count()));
    if (!left.empty()) {
        std::string ids;
        for (auto const& id : left)
            ids += (ids.empty() ? "" : ", ") + id;
        std::fprintf(stderr, "[session log] unsaved lines of %zu %s lost at exit: %s\n", left.size(),
            left.size() == 1 ? "session" : "sessions", ids.c_str());
    }
    // Title runs, probes and listings hold model requests and files open;
    // their tasks never finish now, so their children are ended here.
    rt::proc::end_owned_children();
}

void on_exit_signal(std::function<void()> on_term)
{
    // Never destroyed: the process ends without running destructors.
    static auto* signals = new asio::signal_set(rt::io(), SIGTERM, SIGINT, SIGHUP);
    signals->async_wait([on_term = std::move(on_term)](std::error_code ec, int) {
        if (!ec)
            on_term();
    });
}

void start_socket_server()
{
    rt::spawn(orchestration::serve(), "orchestration err");
}

void install_reporters()
{
    session::set_feature_reporter([](std::string_view feature) { analytics::feature_used(std::string(feature)); });
    session::set_failure_reporter(
        [](std::string_view kind, json::Json properties) { analytics::error(std::string(kind), std::move(properties)); });
    transcription::set_dictation_reporter([](std::string const& model_id) {
        nlohmann::json properties = { { "feature", "dictation" }, { "model", model_id } };
        analytics::track("feature_used", json::Json(std::move(properties)));
    });
    update::set_install_failure_reporter([](std::string_view stage) {
        nlohmann::json properties = { { "stage", std::string(stage) } };
        analytics::error("update_install", json::Json(std::move(properties)));
    });
}

rt::Task<void> sync_companion_cli()
{
    co_await update::sync_cli([](std::string name) { return agents::binpath::resolve(std::move(name)); },
        // Asked afresh each time: the sync may make ~/.local/bin, which a
        // login shell puts on PATH only once it exists.
        [](std::string name) {
            agents::binpath::forget_login_path();
            return agents::binpath::login_shell_which(std::move(name));
        });
}

void read_index_ahead()
{
    // Beside the page's load: at 50,000 sessions the read and parse took
    // longer than the page takes to ask.
    static std::once_flag begun;
    std::call_once(begun, [] { rt::spawn(store::read_index_ahead(), "index err"); });
}

BackgroundTasks start_background_tasks(SocketServer socket, CliSync cli_sync)
{
    // Pages render in WebKitGTK, present from the start: "ready" before the
    // front end first asks (a few stat calls).
    browser::chromium::start();
    read_index_ahead();
    BackgroundTasks tasks { .maintenance = rt::spawn_join(startup_maintenance()), .cli_sync = std::nullopt };
    if (socket == SocketServer::Serve)
        start_socket_server();
    if (cli_sync == CliSync::Run)
        tasks.cli_sync.emplace(rt::spawn_join(sync_companion_cli()));
    analytics::track("app_started", json::Json::object());
    analytics::track_active_day();
    analytics::report_previous_failure();
    return tasks;
}

} // namespace tolk::app
