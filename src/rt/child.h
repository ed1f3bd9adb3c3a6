#pragma once
// Starting and talking to child processes: posix_spawn, never a shell.
// Pipes are O_CLOEXEC, so one child never holds another's stdin open.
#include "rt/async.h"
#include "rt/process.h"
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolk::rt::proc {

template<class T = void>
using Task = rt::Task<T>;

// The reading end of a child's stdout or stderr.
class PipeReader {
public:
    explicit PipeReader(int fd); // takes ownership
    // Also ends, as at the end of the stream, once the process that
    // `exit_pidfd` (taken) names has exited and the pipe holds no more
    // bytes: what it wrote before it ended is all read, and a descendant
    // holding the pipe open does not keep the reader waiting.
    PipeReader(int fd, int exit_pidfd);
    PipeReader(PipeReader&&) noexcept;
    PipeReader& operator=(PipeReader&&) noexcept;
    ~PipeReader();

    // Some bytes, or 0 at the end of the stream.
    Task<Result<std::size_t>> read_some(std::span<char> buffer);
    // Everything until the end of the stream.
    Task<Result<std::string>> read_to_end();
    void close();

    struct ExitWatch;

private:
    Task<Result<std::size_t>> read_until_exit(std::span<char> buffer);

    std::unique_ptr<asio::readable_pipe> pipe;
    std::unique_ptr<ExitWatch> exit;
};

// The writing end of a child's stdin.
class PipeWriter {
public:
    explicit PipeWriter(int fd); // takes ownership
    PipeWriter(PipeWriter&&) noexcept;
    PipeWriter& operator=(PipeWriter&&) noexcept;
    ~PipeWriter();

    // All of `bytes`, or the error (EPIPE once the child closed its end).
    Task<Result<void>> write_all(std::string_view bytes);
    // As much of `bytes` as the child takes within `limit`: fewer than all
    // when the pipe stayed full that long (the child is not reading). The
    // bytes written count; the caller decides what a cut-off line means.
    Task<Result<std::size_t>> write_within(std::string_view bytes, std::chrono::steady_clock::duration limit);
    // Closing is how the child sees the end of its input.
    void close();
    bool is_open() const;

private:
    std::unique_ptr<asio::writable_pipe> pipe;
};

enum class LineText {
    Raw,   // bytes as they came
    Lossy, // invalid UTF-8 replaced by U+FFFD
};

// Lines of a pipe: split at LF, a CR right before the LF dropped, the last
// unterminated line still given at the end of the stream.
class LineReader {
public:
    // A longer line is cut at this length and the rest of it, up to its LF,
    // is skipped; last_truncated() says so. Agents' protocol lines (images
    // in base64 included) stay below it; beyond it memory is the risk.
    static constexpr std::size_t MAX_LINE_BYTES = 64 * 1024 * 1024;
    static constexpr std::size_t READ_CHUNK = 8192;

    explicit LineReader(PipeReader reader, LineText text = LineText::Raw, std::size_t max_line = MAX_LINE_BYTES);

    // The next line without its terminator; none at the end of the stream.
    Task<Result<std::optional<std::string>>> next();
    // Whether the line next() gave last was cut at the limit.
    bool last_truncated() const { return truncated; }

private:
    PipeReader reader;
    LineText text;
    std::size_t max_line;
    std::string buffer; // bytes read and not yet handed out
    std::size_t scanned = 0; // buffer[0, scanned) holds no LF
    bool eof = false;
    bool skipping = false; // dropping the rest of an over-long line
    bool truncated = false;
};

class ChildHandle;

class Child {
public:
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    // A child not yet reaped is handed to the reaper (after SIGKILL when
    // spawned with KillOnDrop::Yes), so it never stays a zombie.
    ~Child();

    // The process id until the process has been reaped.
    std::optional<pid_t> id() const;

    // Waits for the exit and reaps; cancellable. One wait at a time.
    Task<Result<ExitStatus>> wait();
    // The status if the process has exited (it is then reaped), else none.
    Result<std::optional<ExitStatus>> try_wait();

    // SIGKILL to the child and, while it is not reaped and leads its own
    // group (ProcessGroup::Own), to the whole group, so the program a
    // launcher started goes with it. An error once the process has been
    // reaped. What outlives a reaped leader: end_group (rt/group.h).
    Result<void> kill();
    // A killing handle that does not own the process.
    ChildHandle handle() const;
    Result<void> signal(int sig);
    // SIGKILL to every descendant (scanned on the blocking pool), then as
    // kill(). A grandchild whose parent already exited is reached only
    // through the group. Does not wait.
    Task<Result<void>> kill_tree();

    // Each once; none when the stream was not a Pipe or was already taken.
    std::optional<PipeWriter> take_stdin();
    std::optional<PipeReader> take_stdout();
    std::optional<PipeReader> take_stderr();

    struct State;
    explicit Child(std::shared_ptr<State> state);

private:
    std::shared_ptr<State> state;
};

// Reaches a child without owning it, from any task: the owner may be
// stuck writing to it, and stopping the child must not wait for that.
class ChildHandle {
public:
    ChildHandle() = default;

    // The process id until the process has been reaped.
    std::optional<pid_t> id() const;
    // As Child::kill, group included; nothing once the process has been reaped.
    Result<void> kill() const;
    // As Child::signal; nothing once the process has been reaped.
    Result<void> signal(int sig) const;

private:
    friend class Child;
    explicit ChildHandle(std::weak_ptr<Child::State> state) : state(std::move(state)) { }
    std::weak_ptr<Child::State> state;
};

// Starts the child. Fails with "cannot start <program>" around the reason,
// which is "cannot enter <cwd>: ..." when the working folder is the trouble.
Result<Child> spawn(Options const& options);

// Runs the child to its end and collects stdout and stderr at once, so a
// child flooding one stream never blocks on the other. stdout and stderr
// are always pipes; `input` is written to stdin when stdin_mode is Pipe
// (which is then closed).
Task<Result<Output>> output(Options options, std::string input = {});

// As output(), but the child leads its own group, and after `limit` the
// child, its descendants and its group are killed and the Output says
// timed_out.
Task<Result<Output>> output_within(Options options, std::chrono::steady_clock::duration limit, std::string input = {});

// SIGKILL to every child spawned with KillOnDrop::Yes that has not been
// reaped, and to its group and descendants: at exit no handle is dropped,
// and such a helper (a title run, a probe) must not live on with parent 1.
// Blocking (scans /proc); for the way out, after the agents are stopped.
void end_owned_children();

// kill_descendants_blocking on the blocking pool.
Task<void> kill_descendants(pid_t pid);

} // namespace tolk::rt::proc
