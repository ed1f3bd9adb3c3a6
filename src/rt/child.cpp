#include "rt/child.h"
#include "rt/group.h"
#include "base/fd.h"
#include "base/utf8.h"
#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
// glibc 2.36's header lacks extern "C": without it the calls do not link.
extern "C" {
#include <sys/pidfd.h>
}
#include <poll.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tolk::rt::proc {

namespace {

using asio::experimental::as_tuple;
constexpr auto USE_TUPLE = as_tuple(asio::use_awaitable);

// read_to_end's chunk: big reads keep a flood of output cheap.
constexpr std::size_t DRAIN_CHUNK = 64 * 1024;

// The search list when neither the child's environment nor ours has a PATH
// (confstr(_CS_PATH) on glibc).
constexpr char const* DEFAULT_PATH = "/usr/bin:/bin";

Fail fail_from(std::error_code ec)
{
    if (ec.category() == asio::error::get_system_category())
        return Fail::os(ec.value());
    return Fail(ec.message());
}

bool is_executable(std::string const& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

std::string_view env_key(std::string_view entry)
{
    return entry.substr(0, entry.find('='));
}

std::vector<std::string> build_environment(Options const& options)
{
    std::vector<std::string> env;
    if (options.env_base) {
        env = *options.env_base;
    } else {
        for (char** entry = environ; entry && *entry; ++entry)
            env.emplace_back(*entry);
    }
    auto dropped = [&](std::string_view entry) {
        auto key = env_key(entry);
        for (auto const& removed : options.env_remove)
            if (key == removed)
                return true;
        for (auto const& [set_key, value] : options.env_set)
            if (key == set_key)
                return true;
        return false;
    };
    std::erase_if(env, [&](std::string const& entry) { return dropped(entry); });
    for (auto const& [key, value] : options.env_set)
        env.push_back(key + "=" + value);
    return env;
}

// A bare name is looked up in the PATH the child will have, as a shell
// would, so an agent's own PATH decides which program runs.
Result<std::string> resolve_program(std::string const& program, std::vector<std::string> const& env)
{
    if (program.empty())
        return Fail::os(ENOENT);
    if (program.find('/') != std::string::npos)
        return program;
    std::optional<std::string_view> path;
    for (auto const& entry : env)
        if (env_key(entry) == "PATH")
            path = std::string_view(entry).substr(5);
    if (!path) {
        char const* own = ::getenv("PATH");
        path = own ? std::string_view(own) : std::string_view(DEFAULT_PATH);
    }
    std::string_view rest = *path;
    for (;;) {
        auto colon = rest.find(':');
        auto dir = rest.substr(0, colon);
        std::string candidate = dir.empty() ? program : std::string(dir) + "/" + program;
        if (is_executable(candidate))
            return candidate;
        if (colon == std::string_view::npos)
            break;
        rest = rest.substr(colon + 1);
    }
    return Fail::os(ENOENT);
}

std::optional<ExitStatus> status_from(siginfo_t const& info)
{
    if (info.si_pid == 0)
        return std::nullopt;
    if (info.si_code == CLD_EXITED)
        return ExitStatus { .code = info.si_status, .signal = 0 };
    return ExitStatus { .code = 0, .signal = info.si_status };
}

} // namespace

// ---- pipes

// One descriptor that is readable when either the pipe has bytes or the
// process has exited: an epoll set of the two, level-triggered, waited on
// through the runtime. A wait, not a read, is what races the exit, so
// nothing read is ever dropped.
struct PipeReader::ExitWatch {
    Fd pidfd;
    asio::posix::stream_descriptor either;
    bool ended = false;

    ExitWatch(Fd pidfd, int epoll) : pidfd(std::move(pidfd)), either(rt::io(), epoll) { }

    bool exited() const
    {
        pollfd watched { .fd = pidfd.get(), .events = POLLIN, .revents = 0 };
        return ::poll(&watched, 1, 0) == 1;
    }
};

PipeReader::PipeReader(int fd) : pipe(std::make_unique<asio::readable_pipe>(rt::io(), fd)) { }

PipeReader::PipeReader(int fd, int exit_pidfd) : PipeReader(fd)
{
    Fd pidfd(exit_pidfd);
    Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll)
        return; // read to the end of the stream, as without a watch
    epoll_event on_pipe { .events = EPOLLIN, .data = { .fd = fd } };
    epoll_event on_exit { .events = EPOLLIN, .data = { .fd = pidfd.get() } };
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &on_pipe) != 0
        || ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, pidfd.get(), &on_exit) != 0)
        return;
    // Reads go to the descriptor itself, and must not block a runtime thread.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    exit = std::make_unique<ExitWatch>(std::move(pidfd), epoll.release());
}

PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;
PipeReader::~PipeReader() = default;

Task<Result<std::size_t>> PipeReader::read_until_exit(std::span<char> buffer)
{
    int fd = pipe->native_handle();
    for (;;) {
        if (exit->ended)
            co_return std::size_t(0);
        // Asked before the read: once it has exited, everything it wrote is
        // in the pipe, so an empty pipe after that is its end.
        bool gone = exit->exited();
        auto n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0)
            co_return std::size_t(n);
        if (n == 0 || (n < 0 && errno == EAGAIN && gone)) {
            exit->ended = true;
            co_return std::size_t(0);
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            co_return Fail::os_errno();
        auto [ec] = co_await exit->either.async_wait(asio::posix::stream_descriptor::wait_read, USE_TUPLE);
        if (ec)
            co_return fail_from(ec);
    }
}

Task<Result<std::size_t>> PipeReader::read_some(std::span<char> buffer)
{
    if (!pipe || !pipe->is_open())
        co_return Fail::os(EBADF);
    if (exit)
        co_return co_await read_until_exit(buffer);
    auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buffer.data(), buffer.size()), USE_TUPLE);
    if (ec == asio::error::eof)
        co_return std::size_t(0);
    if (ec)
        co_return fail_from(ec);
    co_return n;
}

Task<Result<std::string>> PipeReader::read_to_end()
{
    std::string all;
    for (;;) {
        auto old = all.size();
        all.resize(old + DRAIN_CHUNK);
        auto n = co_await read_some(std::span(all.data() + old, DRAIN_CHUNK));
        if (!n)
            co_return std::move(n).error();
        all.resize(old + *n);
        if (*n == 0)
            co_return all;
    }
}

void PipeReader::close()
{
    exit.reset();
    if (pipe && pipe->is_open()) {
        std::error_code ignored;
        pipe->close(ignored);
    }
}

PipeWriter::PipeWriter(int fd) : pipe(std::make_unique<asio::writable_pipe>(rt::io(), fd)) { }
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&&) noexcept = default;
PipeWriter::~PipeWriter() = default;

Task<Result<void>> PipeWriter::write_all(std::string_view bytes)
{
    if (!pipe || !pipe->is_open())
        co_return Fail::os(EBADF);
    auto [ec, n] = co_await asio::async_write(*pipe, asio::buffer(bytes.data(), bytes.size()), USE_TUPLE);
    if (ec)
        co_return fail_from(ec);
    co_return Ok {};
}

namespace {

Task<void> write_into(asio::writable_pipe& pipe, std::string_view bytes, std::size_t& written, std::error_code& failure)
{
    auto [ec, n] = co_await asio::async_write(pipe, asio::buffer(bytes.data(), bytes.size()), USE_TUPLE);
    written = n;
    failure = ec;
}

} // namespace

Task<Result<std::size_t>> PipeWriter::write_within(std::string_view bytes, std::chrono::steady_clock::duration limit)
{
    if (!pipe || !pipe->is_open())
        co_return Fail::os(EBADF);
    std::size_t written = 0;
    std::error_code failure;
    // Cut off by the timer, the write still reports what it wrote.
    (void)co_await rt::timeout(limit, write_into(*pipe, bytes, written, failure));
    if (failure && failure != asio::error::operation_aborted)
        co_return fail_from(failure);
    co_return written;
}

void PipeWriter::close()
{
    if (pipe && pipe->is_open()) {
        std::error_code ignored;
        pipe->close(ignored);
    }
}

bool PipeWriter::is_open() const
{
    return pipe && pipe->is_open();
}

// ---- lines

LineReader::LineReader(PipeReader reader, LineText text, std::size_t max_line)
    : reader(std::move(reader))
    , text(text)
    , max_line(std::max<std::size_t>(1, max_line))
{
}

Task<Result<std::optional<std::string>>> LineReader::next()
{
    auto finish = [this](std::string line, bool cut) -> std::optional<std::string> {
        truncated = cut;
        if (text == LineText::Lossy)
            return lossy_utf8(line);
        return line;
    };
    for (;;) {
        auto lf = buffer.find('\n', scanned);
        if (lf != std::string::npos) {
            if (skipping) {
                buffer.erase(0, lf + 1);
                scanned = 0;
                skipping = false;
                continue;
            }
            std::string line = buffer.substr(0, std::min(lf, max_line));
            bool cut = lf > max_line;
            buffer.erase(0, lf + 1);
            scanned = 0;
            if (!cut && !line.empty() && line.back() == '\r')
                line.pop_back();
            co_return finish(std::move(line), cut);
        }
        scanned = buffer.size();
        if (skipping) {
            buffer.clear();
            scanned = 0;
        } else if (buffer.size() > max_line) {
            std::string line = buffer.substr(0, max_line);
            buffer.clear();
            scanned = 0;
            skipping = true;
            co_return finish(std::move(line), true);
        }
        if (eof) {
            if (buffer.empty() || skipping) {
                truncated = false;
                co_return std::optional<std::string> {};
            }
            std::string line = std::move(buffer);
            buffer.clear();
            scanned = 0;
            co_return finish(std::move(line), false);
        }
        auto old = buffer.size();
        buffer.resize(old + READ_CHUNK);
        auto n = co_await reader.read_some(std::span(buffer.data() + old, READ_CHUNK));
        if (!n) {
            buffer.resize(old);
            co_return std::move(n).error();
        }
        buffer.resize(old + *n);
        if (*n == 0)
            eof = true;
    }
}

// ---- children

struct Child::State {
    pid_t pid = 0;
    asio::posix::stream_descriptor pidfd; // readable once the process exited
    KillOnDrop kill_on_drop = KillOnDrop::No;
    ProcessGroup group = ProcessGroup::Inherit;
    std::mutex mutex;
    std::optional<ExitStatus> status; // set once reaped
    std::optional<PipeWriter> in;
    std::optional<PipeReader> out;
    std::optional<PipeReader> err;

    State(pid_t pid, int fd) : pid(pid), pidfd(rt::io(), fd) { }

    Result<std::optional<ExitStatus>> try_reap()
    {
        std::lock_guard lock(mutex);
        if (status)
            return status;
        siginfo_t info {};
        if (::waitid(P_PIDFD, id_t(pidfd.native_handle()), &info, WEXITED | WNOHANG) != 0)
            return Fail::os_errno().context("cannot wait for process " + std::to_string(pid));
        status = status_from(info);
        return status;
    }
};

namespace {

// With the state's lock held, so the child cannot be reaped meanwhile:
// unreaped, its id still names its group and nobody else's.
Result<void> kill_locked(Child::State& state)
{
    if (state.group == ProcessGroup::Own && !state.status)
        ::killpg(state.pid, SIGKILL);
    // Through the pidfd: once reaped, the pid may already name another process.
    if (::pidfd_send_signal(state.pidfd.native_handle(), SIGKILL, nullptr, 0) != 0)
        return Fail::os_errno().context("cannot signal process " + std::to_string(state.pid));
    return {};
}

// The interpreter a script's "#!" line names, when the script exists and
// that interpreter does not.
std::optional<std::string> missing_interpreter(std::string const& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    char head[256];
    ssize_t n = ::read(fd.get(), head, sizeof head);
    if (n < 3 || head[0] != '#' || head[1] != '!')
        return std::nullopt;
    std::string_view line(head + 2, static_cast<std::size_t>(n) - 2);
    line = line.substr(0, line.find('\n'));
    auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return std::nullopt;
    line = line.substr(start);
    std::string interpreter(line.substr(0, line.find_first_of(" \t")));
    struct stat st {};
    if (interpreter.empty() || ::stat(interpreter.c_str(), &st) == 0)
        return std::nullopt;
    return interpreter;
}

// Every child spawned with KillOnDrop::Yes, for end_owned_children: the
// process ends without running destructors, so a drop never comes.
std::mutex OWNED_LOCK;
std::vector<std::weak_ptr<Child::State>> OWNED;

void own(std::shared_ptr<Child::State> const& state)
{
    std::lock_guard guard(OWNED_LOCK);
    std::erase_if(OWNED, [](auto const& weak) { return weak.expired(); });
    OWNED.push_back(state);
}

// Until `pid` has exited; at once when it is already gone.
Task<void> exited(pid_t pid)
{
    int fd = ::pidfd_open(pid, 0);
    if (fd < 0)
        co_return;
    asio::posix::stream_descriptor watched(rt::io(), fd);
    auto [ec] = co_await watched.async_wait(asio::posix::stream_descriptor::wait_read, USE_TUPLE);
    (void)ec;
}

Task<Result<ExitStatus>> wait_state(std::shared_ptr<Child::State> state)
{
    for (;;) {
        auto done = state->try_reap();
        if (!done)
            co_return std::move(done).error();
        if (*done)
            co_return **done;
        auto [ec] = co_await state->pidfd.async_wait(asio::posix::stream_descriptor::wait_read, USE_TUPLE);
        if (ec)
            co_return fail_from(ec).context("cannot wait for process " + std::to_string(state->pid));
    }
}

Task<void> reap(std::shared_ptr<Child::State> state)
{
    auto ignored = co_await wait_state(state);
    (void)ignored;
}

} // namespace

Child::Child(std::shared_ptr<State> state) : state(std::move(state)) { }
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept
{
    if (this != &other) {
        Child dropped(std::move(*this));
        state = std::move(other.state);
    }
    return *this;
}

Child::~Child()
{
    if (!state)
        return;
    // Our ends go now: a child blocked writing to a pipe nobody reads would
    // otherwise never exit, and the reaper would wait forever.
    state->in.reset();
    state->out.reset();
    state->err.reset();
    if (state->kill_on_drop == KillOnDrop::Yes)
        (void)kill();
    auto done = state->try_reap();
    if (done && *done)
        return;
    rt::spawn(reap(std::move(state)), "child reaper");
}

std::optional<pid_t> Child::id() const
{
    std::lock_guard lock(state->mutex);
    if (state->status)
        return std::nullopt;
    return state->pid;
}

Task<Result<ExitStatus>> Child::wait()
{
    return wait_state(state);
}

Result<std::optional<ExitStatus>> Child::try_wait()
{
    return state->try_reap();
}

void end_owned_children()
{
    std::vector<std::shared_ptr<Child::State>> live;
    {
        std::lock_guard guard(OWNED_LOCK);
        for (auto const& weak : OWNED)
            if (auto held = weak.lock())
                live.push_back(std::move(held));
    }
    for (auto const& state : live) {
        std::lock_guard lock(state->mutex);
        if (state->status)
            continue;
        // What it started first: a launcher's program may have left its group.
        kill_descendants_blocking(state->pid);
        (void)kill_locked(*state);
    }
}

Result<void> Child::kill()
{
    std::lock_guard lock(state->mutex);
    return kill_locked(*state);
}

Result<void> Child::signal(int sig)
{
    // Through the pidfd: once reaped, the pid may already name another process.
    if (::pidfd_send_signal(state->pidfd.native_handle(), sig, nullptr, 0) != 0)
        return Fail::os_errno().context("cannot signal process " + std::to_string(state->pid));
    return {};
}

Task<Result<void>> Child::kill_tree()
{
    if (auto pid = id())
        co_await kill_descendants(*pid);
    co_return kill();
}

ChildHandle Child::handle() const
{
    return ChildHandle(state);
}

std::optional<pid_t> ChildHandle::id() const
{
    auto held = state.lock();
    if (!held)
        return std::nullopt;
    std::lock_guard lock(held->mutex);
    if (held->status)
        return std::nullopt;
    return held->pid;
}

Result<void> ChildHandle::kill() const
{
    auto held = state.lock();
    if (!held)
        return {};
    std::lock_guard lock(held->mutex);
    if (held->status)
        return {};
    // The pidfd names this process even if it exits meanwhile: an exited,
    // unreaped one only ignores the signal.
    return kill_locked(*held);
}

Result<void> ChildHandle::signal(int sig) const
{
    auto held = state.lock();
    if (!held)
        return {};
    std::lock_guard lock(held->mutex);
    if (held->status)
        return {};
    if (::pidfd_send_signal(held->pidfd.native_handle(), sig, nullptr, 0) != 0)
        return Fail::os_errno().context("cannot signal process " + std::to_string(held->pid));
    return {};
}

std::optional<PipeWriter> Child::take_stdin()
{
    return std::exchange(state->in, std::nullopt);
}

std::optional<PipeReader> Child::take_stdout()
{
    return std::exchange(state->out, std::nullopt);
}

std::optional<PipeReader> Child::take_stderr()
{
    return std::exchange(state->err, std::nullopt);
}

namespace {

struct Spawned {
    pid_t pid;
    Fd parent_in, parent_out, parent_err; // closed unless handed out
};

bool enterable(std::string const& dir)
{
    struct stat info;
    return ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && ::access(dir.c_str(), X_OK) == 0;
}

Result<Spawned> spawn_raw(Options const& options, std::string const& path, std::vector<std::string> const& env)
{
    std::vector<Fd> child_ends; // closed here once the child has them
    Spawned spawned {};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    struct Cleanup {
        posix_spawn_file_actions_t* actions;
        posix_spawnattr_t* attr;
        ~Cleanup()
        {
            posix_spawn_file_actions_destroy(actions);
            posix_spawnattr_destroy(attr);
        }
    } cleanup { &actions, &attr };

    struct Stream {
        Stdio mode;
        int target;
        Fd* parent_end;
    };
    Stream streams[] = {
        { options.stdin_mode, 0, &spawned.parent_in },
        { options.stdout_mode, 1, &spawned.parent_out },
        { options.stderr_mode, 2, &spawned.parent_err },
    };
    for (auto const& stream : streams) {
        switch (stream.mode) {
        case Stdio::Inherit:
            break;
        case Stdio::Null:
            posix_spawn_file_actions_addopen(&actions, stream.target, "/dev/null", stream.target == 0 ? O_RDONLY : O_WRONLY, 0);
            break;
        case Stdio::Pipe: {
            // O_CLOEXEC on both ends: else every later child inherits this
            // pipe, and closing an agent's stdin never reaches it as EOF.
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0)
                return Fail::os_errno().context("cannot make a pipe");
            int child_end = stream.target == 0 ? fds[0] : fds[1];
            int parent_end = stream.target == 0 ? fds[1] : fds[0];
            child_ends.emplace_back(child_end);
            *stream.parent_end = Fd(parent_end);
            posix_spawn_file_actions_adddup2(&actions, child_end, stream.target);
            break;
        }
        }
    }
    // Extra descriptors go through copies numbered above every target, so
    // no dup2 overwrites a source another one still needs.
    int first_free = 3 + int(options.extra_fds.size());
    for (auto const& [source, target] : options.extra_fds) {
        int copy = ::fcntl(source, F_DUPFD_CLOEXEC, first_free);
        if (copy < 0)
            return Fail::os_errno().context("cannot pass descriptor " + std::to_string(source));
        child_ends.emplace_back(copy);
        posix_spawn_file_actions_adddup2(&actions, copy, target);
    }
    // Whatever a library opened without O_CLOEXEC stays out of the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, first_free);
    if (options.cwd)
        posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr, &empty);
    // We ignore SIGPIPE, and an ignored signal survives exec: give the
    // child the default back, or `agent | head` style pipes inside it break.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    if (options.group == ProcessGroup::Own) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(options.program.c_str()));
    for (auto const& arg : options.args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto const& entry : env)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    int rc = ::posix_spawn(&spawned.pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
    if (rc != 0) {
        // posix_spawn answers a failed chdir as it answers a failed exec:
        // a folder that cannot be entered is named, not the program.
        if (options.cwd && !enterable(*options.cwd))
            return Fail::os(rc).context("cannot enter " + *options.cwd);
        // The kernel answers a missing "#!" interpreter as a missing program:
        // the program is there, so the interpreter is named instead.
        if (rc == ENOENT)
            if (auto interpreter = missing_interpreter(path))
                return Fail::os(rc).context(*interpreter);
        return Fail::os(rc);
    }
    return spawned;
}

} // namespace

Result<Child> spawn(Options const& options)
{
    auto fail_context = "cannot start " + options.program;
    auto env = build_environment(options);
    auto path = TRY(resolve_program(options.program, env).context(fail_context));
    auto spawned = TRY(spawn_raw(options, path, env).context(fail_context));

    int pidfd = ::pidfd_open(spawned.pid, 0);
    if (pidfd < 0) {
        auto fail = Fail::os_errno().context("cannot watch process " + std::to_string(spawned.pid));
        ::kill(spawned.pid, SIGKILL);
        ::waitpid(spawned.pid, nullptr, 0);
        return fail;
    }
    auto state = std::make_shared<Child::State>(spawned.pid, pidfd);
    state->kill_on_drop = options.kill_on_drop;
    state->group = options.group;
    if (options.kill_on_drop == KillOnDrop::Yes)
        own(state);
    if (spawned.parent_in)
        state->in.emplace(spawned.parent_in.release());
    auto reader = [&](Fd& end) {
        int watch = options.output_end == OutputEnd::ChildExit ? ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0) : -1;
        if (watch < 0)
            return PipeReader(end.release());
        return PipeReader(end.release(), watch);
    };
    if (spawned.parent_out)
        state->out.emplace(reader(spawned.parent_out));
    if (spawned.parent_err)
        state->err.emplace(reader(spawned.parent_err));
    return Child(std::move(state));
}

// ---- whole runs

namespace {

Task<void> drain(PipeReader& reader, std::string& into, std::optional<Fail>& failure)
{
    for (;;) {
        auto old = into.size();
        into.resize(old + DRAIN_CHUNK);
        auto n = co_await reader.read_some(std::span(into.data() + old, DRAIN_CHUNK));
        into.resize(old + (n ? *n : 0));
        if (!n) {
            failure = std::move(n).error().context("cannot read the output");
            co_return;
        }
        if (*n == 0)
            co_return;
    }
}

Task<void> feed(std::optional<PipeWriter>& writer, std::string const& input)
{
    if (!writer)
        co_return;
    if (!input.empty()) {
        // A child that exits without reading its input is not an error of ours.
        auto ignored = co_await writer->write_all(input);
        (void)ignored;
    }
    writer->close();
}

struct Run {
    Child child;
    std::optional<PipeWriter> in;
    PipeReader out;
    PipeReader err;
    Output output;
    std::optional<Fail> failure;
    // One per stream: `&&` runs the drains on different threads at once.
    std::optional<Fail> out_failure;
    std::optional<Fail> err_failure;
};

// asio's `&&` spawns each operand on the awaiting coroutine's executor and
// completes each on the thread that finished it; off a strand two operands
// finishing at once on two threads use a cancellation slot the other freed
// (ASan: heap-use-after-free in parallel_group_cancellation_handler). On a
// strand of their own they take turns.
Task<void> on_strand(Task<void> task)
{
    co_await asio::co_spawn(asio::make_strand(io()), std::move(task), asio::use_awaitable);
}

Task<void> collect(Run& run, std::string const& input)
{
    using namespace asio::experimental::awaitable_operators;
    auto all = [](Run& run, std::string const& input) -> Task<void> {
        co_await (drain(run.out, run.output.out, run.out_failure) && drain(run.err, run.output.err, run.err_failure)
            && feed(run.in, input));
    };
    co_await on_strand(all(run, input));
    if (run.out_failure || run.err_failure) {
        run.failure = std::move(run.out_failure ? run.out_failure : run.err_failure);
        co_return;
    }
    auto status = co_await run.child.wait();
    if (!status) {
        run.failure = std::move(status).error();
        co_return;
    }
    run.output.status = *status;
}

Result<Run> start_run(Options options, std::string const& input)
{
    options.stdout_mode = Stdio::Pipe;
    options.stderr_mode = Stdio::Pipe;
    if (!input.empty())
        options.stdin_mode = Stdio::Pipe;
    auto child = TRY(spawn(options));
    auto in = child.take_stdin();
    auto out = std::move(*child.take_stdout());
    auto err = std::move(*child.take_stderr());
    return Run { std::move(child), std::move(in), std::move(out), std::move(err), {}, {} };
}

} // namespace

Task<Result<Output>> output(Options options, std::string input)
{
    auto run = start_run(std::move(options), input);
    if (!run)
        co_return std::move(run).error();
    co_await collect(*run, input);
    if (run->failure)
        co_return std::move(*run->failure);
    co_return std::move(run->output);
}

Task<Result<Output>> output_within(Options options, std::chrono::steady_clock::duration limit, std::string input)
{
    // A grandchild whose parent already exited is out of the tree's reach,
    // not of the group's.
    options.group = ProcessGroup::Own;
    auto run = start_run(std::move(options), input);
    if (!run)
        co_return std::move(run).error();
    bool finished = co_await rt::timeout(limit, collect(*run, input));
    if (!finished) {
        auto killed = co_await run->child.kill_tree();
        (void)killed; // it may have exited on its own meanwhile
        auto status = co_await run->child.wait();
        if (!status)
            co_return std::move(status).error();
        run->output.status = *status;
        run->output.timed_out = true;
        co_return std::move(run->output);
    }
    if (run->failure)
        co_return std::move(*run->failure);
    co_return std::move(run->output);
}

Task<void> end_group(pid_t group, std::chrono::steady_clock::duration limit)
{
    if (::kill(group, 0) == 0 || errno != ESRCH)
        co_return;
    ::killpg(group, SIGKILL);
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto members = co_await rt::run_blocking([group] { return group_members(group); });
        auto left = deadline - std::chrono::steady_clock::now();
        if (members.empty() || left <= left.zero())
            co_return;
        (void)co_await rt::timeout(left, exited(members.front()));
    }
}

Task<void> kill_descendants(pid_t pid)
{
    co_await rt::run_blocking([pid] { kill_descendants_blocking(pid); });
}

} // namespace tolk::rt::proc
