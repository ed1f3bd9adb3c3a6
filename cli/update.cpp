/*
 * Replaces the running tolk executable with the copy that sits beside the running application's
 * executable. The socket leads to a process id, the process id to an executable path under /proc,
 * and that path to the companion program in the same folder. The companion's version is asked
 * before the copy and the installed file's version after it, so a companion that does not run is
 * not installed and a bad result is reported. Helpers hand failures back as empty optionals, paths
 * or error text, and the entry point turns them into one printed line and a return value of 0 or
 * 1.
 */
#include "update.h"

#include "base/safe_text.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tolk::cli {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The application starts its socket beside the start-up sync that runs
// this: a socket not there yet is waited for this long.
constexpr auto CONNECT_WAIT = 5s;
// `tolk --version` only prints a line, the application only answers one.
constexpr auto ANSWER_WAIT = 5s;

// Paths name folders anyone may have named: printed safe, as every text.
int fail(std::string const& message)
{
    std::fprintf(stderr, "tolk: %s\n", safe_text(message, Shown::Lines).c_str());
    return 1;
}

int tell(std::string const& message)
{
    std::printf("%s\n", safe_text(message, Shown::Lines).c_str());
    return 0;
}

std::string system_error(int code) { return std::strerror(code); }

// What to do when this program cannot do it itself.
std::string by_hand(fs::path const& companion, fs::path const& self)
{
    // The folder's own tolk is the companion, so putting that folder first on PATH gives the right
    // version without write access to the old file.
    return "copy " + companion.string() + " over " + self.string() + " (as that file's owner), or put "
        + companion.parent_path().string() + " first on PATH";
}

// Reads until end of input or `until`; false when time ran out.
bool drain(int fd, Clock::time_point until, std::string* out = nullptr)
{
    // Bytes beyond the cap on `out` are still read and dropped, so a talkative writer does not
    // block on a full pipe.
    char chunk[4096];
    for (;;) {
        // The time left is worked out afresh on each pass, so interruptions and small reads cannot
        // stretch the deadline. Less than one millisecond rounds to 0 and counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd ready { .fd = fd, .events = POLLIN, .revents = 0 };
        int polled = ::poll(&ready, 1, int(left.count()));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0)
            return false;
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        // A read error ends the drain just like end of input; only running out of time gives
        // false.
        if (n <= 0)
            return true;
        // The size is checked before the append, so the cap is soft: with 4095 bytes held, a full
        // chunk still goes in and leaves 8191.
        if (out && out->size() < 4096)
            out->append(chunk, std::size_t(n));
    }
}

// The process that serves the socket: the running application. Its
// credentials come from the kernel, so nothing it could say is trusted.
std::optional<pid_t> serving_process(std::string const& path, std::string& why)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The terminating NUL must fit as well, so a path exactly as long as the array is refused.
    if (path.size() >= sizeof address.sun_path) {
        why = "the socket path is too long: " + path;
        return std::nullopt;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    auto until = Clock::now() + CONNECT_WAIT;
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            why = "could not make a socket: " + system_error(errno);
            return std::nullopt;
        }
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            // Saved before close, which may overwrite errno.
            int code = errno;
            ::close(fd);
            // No socket file yet, or a file nobody listens on, can both be a start still under
            // way, so only these two are retried. Each attempt takes a new socket, 100 ms after
            // the last.
            if ((code == ENOENT || code == ECONNREFUSED) && Clock::now() < until) {
                std::this_thread::sleep_for(100ms);
                continue;
            }
            if (code == ENOENT || code == ECONNREFUSED)
                why = "Tolk isn't running (nothing answers at " + path + "): start the Tolk app, then run `tolk update` again";
            else
                why = "could not reach Tolk at " + path + ": " + system_error(code);
            return std::nullopt;
        }
        ucred peer {};
        socklen_t size = sizeof peer;
        int asked = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size);
        // Kept because the send, shutdown and close that follow can change errno before the result
        // of getsockopt is looked at.
        int code = errno;
        // A version probe every release answers with a version error and
        // without a log line: the connection ends cleanly on its side.
        std::string probe = "{\"v\":0}\n";
        (void)::send(fd, probe.data(), probe.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        (void)drain(fd, Clock::now() + ANSWER_WAIT);
        ::close(fd);
        if (asked != 0) {
            why = "could not tell which program serves " + path + ": " + system_error(code);
            return std::nullopt;
        }
        // An application under another account is refused, since its executable would be installed
        // over this account's program.
        if (peer.uid != ::getuid() || peer.pid <= 0) {
            why = "the program serving " + path + " does not run as this account; not updating from it";
            return std::nullopt;
        }
        return peer.pid;
    }
}

// Resolves a /proc exe link to a path, or gives an empty path when the link cannot be read.
fs::path executable_of(std::string const& proc_link)
{
    std::error_code ec;
    auto path = fs::read_symlink(proc_link, ec);
    if (ec)
        return {};
    // A file replaced while it runs reads "<path> (deleted)"; the new one is at the path.
    std::string text = path.string();
    // With this suffix, "/opt/app/tolk (deleted)" becomes "/opt/app/tolk".
    constexpr std::string_view DELETED = " (deleted)";
    if (text.ends_with(DELETED))
        text.resize(text.size() - DELETED.size());
    return text;
}

// The version a companion program prints ("tolk <version>"), or none.
std::optional<std::string> version_of(fs::path const& program)
{
    int out[2];
    // Both ends close on exec; the dup2 action below gives the child its only copy, as descriptor
    // 1.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string name = program.string();
    char arg[] = "--version";
    char* argv[] = { name.data(), arg, nullptr };
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, name.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end is closed by now. While it stayed open, the drain below would not see
    // end of input even after the child had exited.
    if (spawned != 0) {
        ::close(out[0]);
        return std::nullopt;
    }
    std::string said;
    bool ended = drain(out[0], Clock::now() + ANSWER_WAIT, &said);
    ::close(out[0]);
    // The kill comes before the wait, which would otherwise block on a child that is still
    // running.
    if (!ended)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // "tolk " is five characters, so a longer text is needed for there to be a version: "tolk
    // 1.2.0\n" gives "1.2.0".
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !said.starts_with("tolk ") || said.size() <= 5)
        return std::nullopt;
    auto version = said.substr(5);
    while (!version.empty() && (version.back() == '\n' || version.back() == '\r' || version.back() == ' '))
        version.pop_back();
    if (version.empty())
        return std::nullopt;
    return version;
}

// Copies `from` beside `to` and renames it over `to`, keeping `to`'s mode:
// an interrupted update leaves the old program whole. The error, or empty.
std::string install_over(fs::path const& from, fs::path const& to)
{
    // Read first, because the mode must come from the file about to be replaced.
    struct stat old {};
    if (::stat(to.c_str(), &old) != 0)
        return system_error(errno);
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return "could not read " + from.string() + ": " + system_error(errno);
    // The temporary file is in the target's own folder because rename only works within one
    // filesystem.
    std::string temp = (to.parent_path() / ".tolk-update-XXXXXX").string();
    int out = ::mkostemp(temp.data(), O_CLOEXEC);
    if (out < 0) {
        int code = errno;
        ::close(in);
        return system_error(code);
    }
    // The error code arrives as an argument, evaluated before these calls can change errno.
    auto give_up = [&](int code) {
        ::close(in);
        ::close(out);
        ::unlink(temp.c_str());
        return system_error(code);
    };
    char chunk[1 << 16];
    for (;;) {
        ssize_t n = ::read(in, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return give_up(errno);
        if (n == 0)
            break;
        // A write may take only part of the chunk, so the loop goes on from the bytes already
        // written.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, chunk + done, std::size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return give_up(w < 0 ? errno : EIO);
            done += w;
        }
    }
    // mkostemp creates the file for its owner alone, hence the mode change. The sync puts the
    // contents on disk before the rename makes them visible under the final name.
    if (::fchmod(out, old.st_mode & 07777) != 0 || ::fsync(out) != 0)
        return give_up(errno);
    ::close(in);
    // Renaming swaps the directory entry, so the running program keeps its old file, whereas
    // writing into a running executable is refused by the kernel.
    if (::close(out) != 0 || ::rename(temp.c_str(), to.c_str()) != 0) {
        int code = errno;
        ::unlink(temp.c_str());
        return system_error(code);
    }
    // Syncing the folder makes the rename itself durable. It is best effort, as the new program is
    // already in place.
    int dir = ::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

} // namespace

int update_from_app(std::string const& socket_path)
{
    std::string why;
    auto app = serving_process(socket_path, why);
    if (!app)
        return fail(why);
    auto app_exe = executable_of("/proc/" + std::to_string(*app) + "/exe");
    if (app_exe.empty())
        return fail("could not tell where the running Tolk app is installed");
    auto companion = app_exe.parent_path() / "tolk";
    auto self = executable_of("/proc/self/exe");
    if (self.empty())
        return fail("could not tell where this tolk is installed");
    std::error_code ec;
    // Compares the files rather than the path texts, so a link to the companion counts as the same
    // program. If the comparison fails it gives false, and a missing companion is then reported by
    // the version check.
    if (fs::equivalent(companion, self, ec)) {
        return tell(std::string("tolk ") + TOLK_CLI_VERSION + " is the running app's own (" + self.string() + ")");
    }
    auto wanted = version_of(companion);
    if (!wanted)
        return fail("the running app (" + app_exe.string() + ") has no working tolk beside it at " + companion.string()
            + ": reinstall Tolk");
    if (*wanted == TOLK_CLI_VERSION) {
        return tell(std::string("tolk ") + TOLK_CLI_VERSION + " already matches the running app (" + app_exe.string() + ")");
    }
    if (auto failed = install_over(companion, self); !failed.empty())
        return fail("could not replace " + self.string() + ": " + failed + "; " + by_hand(companion, self));
    auto now = version_of(self);
    // Compares optionals, so an installed program that gives no version at all also counts as a
    // mismatch.
    if (now != wanted)
        return fail("installed " + companion.string() + " at " + self.string() + ", but it does not report version "
            + *wanted + "; " + by_hand(companion, self));
    return tell(std::string("tolk updated from ") + TOLK_CLI_VERSION + " to " + *wanted + " (" + self.string() + ")");
}

} // namespace tolk::cli
