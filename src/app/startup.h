#pragma once
#include "rt/async.h"

#include <functional>
#include <optional>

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

// Analytics behind the session's reporters and the updater's failures.
void install_reporters();

// The companion-CLI sync runs `tolk update`: the application does, the
// headless driver only when asked (a test's fake tolk, never the user's).
enum class CliSync { Run, Skip };

// The companion-CLI sync alone (the headless driver's --cli-sync without
// the rest of the start-up).
rt::Task<void> sync_companion_cli();

struct BackgroundTasks {
    rt::JoinHandle<void> maintenance;
    std::optional<rt::JoinHandle<void>> cli_sync;
};

// What the setup hook starts once the main loop is ready: the maintenance,
// the socket server, the companion-CLI sync, "app_started", the active day
// and the report of a crash the previous run left. The handles are for
// drivers that want to wait (the headless driver does; the app does not).
BackgroundTasks start_background_tasks(SocketServer socket, CliSync cli_sync);
// The index read and its first screen and listing made ahead, once per
// process (start_background_tasks starts it too, where it has not begun).
void read_index_ahead();

// Before the process ends, every live agent with what it started: SIGTERM,
// a short grace, SIGKILL, all sessions at once. Blocks (a plain thread,
// not the I/O pool), at most a bounded time; an agent left running would
// live on with parent 1 and keep changing its repository. A second call
// meanwhile waits for the first.
void stop_sessions_for_exit();

// SIGTERM, SIGINT (Ctrl+C in the terminal that started it) and SIGHUP (that
// terminal closed) ask `on_term` once (on the I/O pool) to end the process
// its orderly way; later ones are ignored. Left to their default, they ended
// the process at once, and what it started (gh in a group of its own, a
// title run) lived on with parent 1.
void on_exit_signal(std::function<void()> on_term);

} // namespace tolk::app
