#include "app/startup.h"

#include "agents/binpath.h"
#include "analytics/analytics.h"
#include "browser/chromium.h"
#include "json/nlohmann.h"
#include "orchestration/orchestration.h"
#include "session/agent_output.h"
#include "session/operations.h"
#include "store/home.h"
#include "store/index.h"
#include "transcription/dictation.h"
#include "transcription/recordings.h"
#include "update/cli_sync.h"
#include "update/updater.h"
#include "workspace/docs.h"

#include <cstdio>

namespace tolk::app {

rt::Task<void> startup_maintenance()
{
    // A document whose save a kill cut short gets its old text back.
    co_await rt::run_blocking([] { workspace::docs::recover_saves(); });
    // Temporaries of whole-file writes that a kill cut short.
    co_await rt::run_blocking([] { store::sweep_home_temps(); });
    // The whole chain: a damaged index names the record that spoils it.
    auto reset = co_await store::reset_in_progress_sessions();
    if (!reset)
        std::fprintf(stderr, "[status reset err] %s\n", reset.error().chain().c_str());
    auto backfill = co_await store::backfill_removed_worktrees();
    if (!backfill)
        std::fprintf(stderr, "[worktree backfill err] %s\n", backfill.error().chain().c_str());
    co_await transcription::recordings::prune();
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
    co_await update::sync_cli([](std::string name) { return agents::binpath::resolve(std::move(name)); });
}

BackgroundTasks start_background_tasks(SocketServer socket, CliSync cli_sync)
{
    // Pages render in WebKitGTK, present from the start: "ready" before the
    // front end first asks (a few stat calls).
    browser::chromium::start();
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
