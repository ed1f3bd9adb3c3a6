#pragma once
#include "rt/async.h"

namespace tolk::app {

// The start-up passes over the session index, in order: status reset, then
// worktree backfill, then pruning old dictation recordings. Failures are
// tagged lines on stderr; later passes still run.
rt::Task<void> startup_maintenance();

// What the setup hook starts once the main loop is ready: detached tasks,
// no handle kept. Returns the maintenance task's handle for drivers that
// want to wait for it (the headless driver does; the app does not).
rt::JoinHandle<void> start_background_tasks();

} // namespace tolk::app
