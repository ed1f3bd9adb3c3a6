/*
 * Starts tolk-invoke as a child process and lets a test reach it through its Unix socket, standard
 * input, standard output and standard error. Socket requests go through ask(), which opens a new
 * connection for each. Standard output is collected by a reader thread into a list that callers
 * search under a lock, while standard error goes to a file that is read afresh on each look. A
 * test calls ready() before its first request, because the constructor returns without waiting for
 * the socket.
 */
#pragma once
// tolk-invoke --socket kept running on a scratch home, and a client that
// speaks raw lines to its socket.
#include "../session/ops_support.h"
#include "support/paths.h"

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tolk::test {

// Generous for a loaded two-core machine; a passing run waits far less.
constexpr auto SERVER_WAIT = std::chrono::seconds(30);

inline std::string tolk_cli() { return binary_dir() + "/src/app/tolk"; }

// Connects to `socket`, writes `bytes`, closes the writing side and reads
// the answer to its end. Empty when the server closed without answering;
// nullopt when nothing listens.
inline std::optional<std::string> ask(fs::path const& socket, std::string const& bytes)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays NUL-terminated whatever
    // its length.
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    // An empty request sends nothing, so the server sees only the end of input from the shutdown
    // below. MSG_NOSIGNAL keeps a server that has already hung up from ending the test with
    // SIGPIPE; the result is dropped because an answer may still be there to read.
    if (!bytes.empty())
        (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string out;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        out.append(chunk, std::size_t(n));
    ::close(fd);
    return out;
}

// Owns the child process, the write end of its input pipe and the reader thread; stop() gives up
// all three.
class Server {
public:
    // `prefix`: words run before tolk-invoke (setpriv, to run it as another
    // user); `flags`: more of tolk-invoke's own ("--cli-sync"); `program`: a
    // copy of tolk-invoke to run instead.
    Server(TempHome const& home, std::vector<std::pair<std::string, std::string>> env,
        std::vector<std::string> prefix = {}, std::vector<std::string> flags = {}, std::string program = invoke_path())
        : m_socket(home.tolk() / "tolk.sock"), m_err(home.path() / "server-stderr.txt")
    {
        int in[2], out[2];
        // Close-on-exec matters for shutdown: dup2 clears the flag on descriptors 0 and 1 only, so
        // the executed program keeps no copy of in[1] and sees end of input once the parent closes
        // its own.
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC))
            throw std::runtime_error("pipe failed");
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            int err = ::open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, 2);
            ::setenv("HOME", home.path().c_str(), 1);
            ::unsetenv("TOLK_NO_ANALYTICS");
            ::unsetenv("TOLK_ENDPOINT");
            ::unsetenv("TOLK_SESSION_ID");
            // Applied after the fixed settings, so a pair given by the caller wins, even one for
            // HOME. All of this happens in the child and leaves the test's own environment alone.
            for (auto const& [k, v] : env)
                ::setenv(k.c_str(), v.c_str(), 1);
            std::vector<std::string> words = prefix;
            words.push_back(program);
            words.push_back("--no-startup");
            words.push_back("--socket");
            words.insert(words.end(), flags.begin(), flags.end());
            // Holds pointers into the strings of `words`, so that vector must not change from here
            // on.
            std::vector<char*> argv;
            for (auto& w : words)
                argv.push_back(w.data());
            argv.push_back(nullptr);
            // Looks the first word up in the PATH set above, so a prefix may be a bare command
            // name. It returns only on failure, and _exit then skips the exit handlers inherited
            // from the test process.
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        // While the parent kept this write end open, read_all() would never see the end of the
        // output and stop() would hang in join().
        close(out[1]);
        m_in = in[1];
        m_reader = std::thread([this, fd = out[0]] { read_all(fd); });
    }

    ~Server() { stop(); }

    fs::path const& socket() const { return m_socket; }

    // Waits until the socket answers a connection.
    bool ready()
    {
        auto until = std::chrono::steady_clock::now() + SERVER_WAIT;
        while (std::chrono::steady_clock::now() < until) {
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, m_socket.c_str(), sizeof address.sun_path - 1);
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // The probe sends nothing and hangs up at once; to the server it is a client that left
            // without a request.
            bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            if (up)
                return true;
            // A server that died at startup ends the wait now instead of after the full
            // SERVER_WAIT.
            if (exited())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Adds the line feed itself. A server that closes without answering gives an empty string,
    // distinct from the text for a failed connection.
    std::string line(std::string const& request)
    {
        auto answer = ask(m_socket, request + "\n");
        return answer.value_or("(nothing listens)");
    }

    nlohmann::json json(nlohmann::json const& request)
    {
        std::string out = line(request.dump());
        // Parsing without exceptions lets the error below carry the raw answer and the server's
        // standard error. An empty answer ends there too.
        auto parsed = nlohmann::json::parse(out, nullptr, false);
        if (parsed.is_discarded())
            throw std::runtime_error("not a JSON answer: " + out + "\nserver stderr:\n" + err());
        return parsed;
    }

    // A command of tolk-invoke's own, on its standard input.
    void command(nlohmann::json const& line)
    {
        std::string text = line.dump() + "\n";
        if (::write(m_in, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("tolk-invoke took no request");
    }

    // Waits for the first output line for which `pred` holds.
    template<class Pred>
    std::optional<nlohmann::json> wait_line(Pred pred)
    {
        std::unique_lock guard(m_lock);
        std::optional<nlohmann::json> found;
        // Each wake-up searches from the first line again, so a line printed before the call is
        // found, and a repeated call returns the same line. `pred` runs with m_lock held and must
        // not call back into wait_line(). The result is empty on timeout or once the output has
        // closed without a match.
        m_changed.wait_for(guard, SERVER_WAIT, [&] {
            for (auto const& l : m_lines) {
                auto j = nlohmann::json::parse(l, nullptr, false);
                if (!j.is_discarded() && pred(j)) {
                    found = j;
                    return true;
                }
            }
            return m_closed;
        });
        return found;
    }

    std::optional<nlohmann::json> event(std::string const& name)
    {
        return wait_line([&](nlohmann::json const& j) { return j.value("event", "") == name; });
    }

    std::string err() const { return read_file(m_err); }

    // Waits until standard error holds `text`.
    bool err_has(std::string const& text) const
    {
        auto until = std::chrono::steady_clock::now() + SERVER_WAIT;
        while (std::chrono::steady_clock::now() < until) {
            if (err().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    bool exited()
    {
        // A child can be reaped only once, so the status is kept and later calls answer from it.
        if (m_status)
            return true;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
            m_status = status;
        return m_status.has_value();
    }

    void stop()
    {
        // m_in doubles as the mark of a running server, which makes a second call, such as the
        // destructor's after an explicit stop(), do nothing.
        if (m_in < 0)
            return;
        // End of input is the request to finish; the kill below comes only after five seconds
        // without an exit.
        close(m_in);
        m_in = -1;
        if (!exited()) {
            // Agents the sessions started may keep the driver busy: end it.
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!exited() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!exited()) {
                ::kill(m_pid, SIGKILL);
                int status = 0;
                ::waitpid(m_pid, &status, 0);
                m_status = status;
            }
        }
        // Joined before the members go away, since the thread still uses the lock and the line
        // list.
        if (m_reader.joinable())
            m_reader.join();
    }

private:
    void read_all(int fd)
    {
        std::string buffer;
        char chunk[8192];
        for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
            buffer.append(chunk, std::size_t(n));
            // One read may hold several lines or part of one: after `a\nb` the line `a` is stored
            // and `b` waits in the buffer for its line feed. A tail without one is never stored.
            for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
                std::lock_guard guard(m_lock);
                m_lines.push_back(buffer.substr(0, nl));
                buffer.erase(0, nl + 1);
                m_changed.notify_all();
            }
        }
        close(fd);
        std::lock_guard guard(m_lock);
        // Set under the lock so that a waiter cannot miss it between its check and its sleep.
        m_closed = true;
        m_changed.notify_all();
    }

    fs::path m_socket;
    fs::path m_err;
    pid_t m_pid = -1;
    int m_in = -1;
    // The raw waitpid status, not an exit code; empty until the child has been reaped.
    std::optional<int> m_status;
    std::thread m_reader;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    bool m_closed = false;
};

} // namespace tolk::test
