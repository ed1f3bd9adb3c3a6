#pragma once
#include "rt/async.h"

namespace tolk::app {

// The start-up passes over the session index, in order: status reset, then
// worktree backfill, then pruning old dictation recordings. Failures are
// tagged lines on stderr; later passes still run.
rt::Task<void> startup_maintenance();

// Whether this run serves the companion-CLI socket: the app always does,
// the headless driver when asked (--socket).
enum class SocketServer { Serve, Off };

// The socket server as a detached task for the rest of the run; a failure
// to start is one "[orchestration err] " line and the run goes on.
void start_socket_server();

// What the setup hook starts once the main loop is ready: detached tasks,
// no handle kept. Returns the maintenance task's handle for drivers that
// want to wait for it (the headless driver does; the app does not).
rt::JoinHandle<void> start_background_tasks(SocketServer socket);

} // namespace tolk::app
