#include "app/startup.h"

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

rt::JoinHandle<void> start_background_tasks()
{
    auto maintenance = rt::spawn_join(startup_maintenance());
    // The companion-CLI sync, the socket server and the start-up analytics
    // events join here as their subsystems land.
    return maintenance;
}

} // namespace tolk::app
