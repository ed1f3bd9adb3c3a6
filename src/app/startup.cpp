#include "app/startup.h"

#include "orchestration/orchestration.h"
#include "store/index.h"
#include "transcription/recordings.h"

#include <cstdio>

namespace tolk::app {

rt::Task<void> startup_maintenance()
{
    auto reset = co_await store::reset_in_progress_sessions();
    if (!reset)
        std::fprintf(stderr, "[status reset err] %s\n", reset.error().text().c_str());
    auto backfill = co_await store::backfill_removed_worktrees();
    if (!backfill)
        std::fprintf(stderr, "[worktree backfill err] %s\n", backfill.error().text().c_str());
    co_await transcription::recordings::prune();
}

void start_socket_server()
{
    rt::spawn(orchestration::serve(), "orchestration err");
}

rt::JoinHandle<void> start_background_tasks(SocketServer socket)
{
    auto maintenance = rt::spawn_join(startup_maintenance());
    if (socket == SocketServer::Serve)
        start_socket_server();
    // The companion-CLI sync and the start-up analytics events join here as
    // their subsystems land.
    return maintenance;
}

} // namespace tolk::app
