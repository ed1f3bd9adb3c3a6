#pragma once
#include "rt/async.h"

#include <optional>

namespace tolk::app {

// The start-up passes over the session index, in order: status reset, then
// worktree backfill, then pruning old dictation recordings. Failures are
// tagged lines on stderr; later passes still run.
rt::Task<void> startup_maintenance();

// Analytics behind the session's reporters and the updater's failures.
void install_reporters();

// The companion-CLI sync runs `tolk update`: the application does, the
// headless driver only when asked (a test's fake tolk, never the user's).
enum class CliSync { Run, Skip };

struct BackgroundTasks {
    rt::JoinHandle<void> maintenance;
    std::optional<rt::JoinHandle<void>> cli_sync;
};

// What the setup hook starts once the main loop is ready: the maintenance,
// the companion-CLI sync, "app_started", the active day and the report of
// a crash the previous run left. The handles are for drivers that want to
// wait (the headless driver does; the app does not).
BackgroundTasks start_background_tasks(CliSync cli_sync);

} // namespace tolk::app
