#pragma once
// Child processes without asio: what to start and what came back. Starting
// and talking to a child is in rt/child.h.
#include "base/fail.h"
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace tolk::rt::proc {

enum class Stdio {
    Inherit, // the parent's own descriptor
    Null,    // /dev/null
    Pipe,    // a pipe whose other end the Child hands out
};

enum class KillOnDrop { No, Yes };

enum class ProcessGroup {
    Inherit, // stays in the parent's group
    Own,     // leader of a new group: killing the child kills the group, which
             // also reaches grandchildren whose parent already exited
};

enum class OutputEnd {
    Eof,       // stdout and stderr end when every writer has closed them
    ChildExit, // ... or once the child has exited and what it wrote is read:
               // a descendant that keeps them open (a daemon started with
               // setsid and a double fork) does not hold the reader
};

struct Options {
    // A path (anything with a "/"), or a bare name searched in the child's
    // PATH (the one `env_set` gives, else the inherited one). Never a shell.
    std::string program;
    // argv[1..]; argv[0] is `program` as given.
    std::vector<std::string> args;
    // The environment: `env_base` ("KEY=VALUE" entries) when set, else the
    // parent's; then `env_remove` drops keys; then `env_set` sets keys.
    std::optional<std::vector<std::string>> env_base;
    std::vector<std::pair<std::string, std::string>> env_set;
    std::vector<std::string> env_remove;
    // Working directory; the parent's when none.
    std::optional<std::string> cwd;
    // Descriptors beyond 0-2 the child gets: {descriptor here, number in the
    // child}, numbers from 3 up without gaps (Chromium's DevTools pipe wants
    // 3 and 4). Every other descriptor is closed in the child.
    std::vector<std::pair<int, int>> extra_fds;
    // Null unless asked: a child that shared the back end's own stdin (a
    // probe's launcher) took the request lines meant for it. Agents get a Pipe.
    Stdio stdin_mode = Stdio::Null;
    Stdio stdout_mode = Stdio::Inherit;
    Stdio stderr_mode = Stdio::Inherit;
    // Yes: dropping the Child sends SIGKILL. Either way a dropped child is reaped.
    KillOnDrop kill_on_drop = KillOnDrop::No;
    ProcessGroup group = ProcessGroup::Inherit;
    OutputEnd output_end = OutputEnd::Eof;
};

struct ExitStatus {
    int code = 0;   // the exit code, when `signal` is 0
    int signal = 0; // the terminating signal, or 0

    bool success() const { return signal == 0 && code == 0; }
    std::optional<int> exit_code() const;
    // "exit status: 3" or "signal: 9"
    std::string text() const;
    bool operator==(ExitStatus const&) const = default;
};

// What `output` collected. On a time-out the child and its descendants were
// killed: `status` is then the kill's, `timed_out` is true and `out`/`err`
// hold what arrived before.
struct Output {
    ExitStatus status;
    std::string out;
    std::string err;
    bool timed_out = false;
};

// `pid` and every descendant (children, grandchildren, ...), read from
// /proc. A process whose parent already exited was re-parented and is no
// longer found here; only its process group still reaches it.
std::vector<pid_t> descendants(pid_t pid);

// The processes (other than this one) whose environment holds `entry`
// ("KEY=VALUE") exactly, read from /proc; processes of other users are not
// readable and not found. What a child started and detached (setsid and a
// double fork) is no longer its descendant, but still carries the
// environment it was given. With `also`, only those holding that entry too.
// Blocking.
std::vector<pid_t> processes_with_env(std::string_view entry, std::string_view also = {});

// SIGKILL to every process found by processes_with_env(entry) except
// `spared` and those under another process of this program (another back
// end's agents), and to their descendants, stopped first as below. `also`
// as in processes_with_env. Blocking.
void kill_with_env_blocking(std::string_view entry, pid_t spared, std::string_view also = {});

// As kill_with_env_blocking, but only what no live process of this program
// started, this one included: what a back end that was killed left running
// (its agents, re-parented, and what they started). Returns once each is
// gone or has exited, or after `limit`; how many were killed.
std::size_t kill_unowned_with_env_blocking(std::string_view entry, std::string_view also, std::chrono::milliseconds limit);

// SIGSTOP to `pid`, returning once each of its threads has stopped (it
// may fork until then), or after a second. Blocking.
void stop_blocking(pid_t pid);

// SIGKILL to every descendant of `pid`, not `pid` itself. Blocking (scans
// /proc): call from the blocking pool, or use the async form in rt/child.h.
// Descendants are stopped first, so none can fork a new one between the
// scan and the kill. Reports nothing.
void kill_descendants_blocking(pid_t pid);

} // namespace tolk::rt::proc
