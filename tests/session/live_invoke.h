#pragma once
// tolk-invoke kept running for a test: requests go in as the test needs
// them (an answer that quotes an id the driver emitted), every output line
// is collected as it comes.
#include "support/invoke.h"

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tolk::test {

// Generous for a loaded two-core CI machine; a passing run waits far less.
constexpr auto EVENT_WAIT = std::chrono::seconds(20);

// Polls `done` until it holds; throws naming `what` once EVENT_WAIT is spent.
inline void wait_for(std::function<bool()> const& done, std::string const& what)
{
    auto until = std::chrono::steady_clock::now() + EVENT_WAIT;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            throw std::runtime_error("waited in vain for " + what);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The non-empty finished lines of a file: the back end or an agent may be
// appending to it while a test polls, and a last line without its newline
// is not yet whole.
inline std::vector<std::string> text_lines(std::filesystem::path const& path)
{
    std::vector<std::string> out;
    for (auto& line : complete_lines(path))
        if (!line.empty())
            out.push_back(std::move(line));
    return out;
}

// tolk-invoke kept open: requests go in as the conversation needs them, and
// every output line is collected as it comes.
class Live {
public:
    // `err_file`, when given, receives the driver's stderr; `parallel` runs
    // each request as it comes, as the window does; `flags` are more of the
    // driver's own ("--socket", "--cli-sync").
    Live(std::vector<std::pair<std::string, std::string>> env, std::filesystem::path err_file = {}, bool parallel = false,
        std::vector<std::string> flags = {})
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC))
            throw std::runtime_error("pipe failed");
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            if (!err_file.empty()) {
                int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (err >= 0)
                    dup2(err, 2);
            }
            for (auto const& [k, v] : env)
                ::setenv(k.c_str(), v.c_str(), 1);
            ::unsetenv("TOLK_NO_ANALYTICS");
            std::vector<std::string> words { invoke_path(), "--no-startup" };
            if (parallel)
                words.push_back("--parallel");
            words.insert(words.end(), flags.begin(), flags.end());
            std::vector<char*> argv;
            for (auto& w : words)
                argv.push_back(w.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_reader = std::thread([this, fd = out[0]] { read_all(fd); });
    }

    ~Live()
    {
        finish();
    }

    void send(std::string const& cmd, nlohmann::json args)
    {
        nlohmann::json line { { "id", ++m_sent }, { "cmd", cmd }, { "args", std::move(args) } };
        std::string text = line.dump() + "\n";
        if (::write(m_in, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("tolk-invoke took no request");
    }

    // Several requests in one write, so the driver takes them in as one burst.
    void send_all(std::vector<std::pair<std::string, nlohmann::json>> requests)
    {
        std::string text;
        for (auto& [cmd, args] : requests)
            text += nlohmann::json { { "id", ++m_sent }, { "cmd", cmd }, { "args", std::move(args) } }.dump() + "\n";
        if (::write(m_in, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("tolk-invoke took no request");
    }

    // The reply to the n-th request sent (1-based).
    nlohmann::json reply(int n, std::chrono::seconds limit = EVENT_WAIT)
    {
        std::string found;
        wait([&] {
            for (auto const& l : m_lines)
                if (l.rfind("{\"id\":" + std::to_string(n) + ",", 0) == 0) {
                    found = l;
                    return true;
                }
            return false;
        }, "reply " + std::to_string(n), limit);
        return nlohmann::json::parse(found);
    }

    // Waits until `count` agent events of this payload type were emitted.
    void events(std::string const& type, int count = 1, std::chrono::seconds limit = EVENT_WAIT)
    {
        wait([&] {
            int seen = 0;
            for (auto const& l : m_lines)
                if (l.rfind("{\"event\":\"agent_event\"", 0) == 0 && nlohmann::json::parse(l)["payload"]["payload"]["type"] == type)
                    ++seen;
            return seen >= count;
        }, std::to_string(count) + " " + type, limit);
    }

    // The payload of the n-th agent event of this type (1-based), once emitted.
    nlohmann::json event(std::string const& type, int n = 1, std::chrono::seconds limit = EVENT_WAIT)
    {
        events(type, n, limit);
        std::lock_guard guard(m_lock);
        int seen = 0;
        for (auto const& l : m_lines)
            if (l.rfind("{\"event\":\"agent_event\"", 0) == 0) {
                auto e = nlohmann::json::parse(l)["payload"];
                if (e["payload"]["type"] == type && ++seen == n)
                    return e["payload"];
            }
        return nullptr;
    }

    // The payload of the first front-end event of this name (not an agent
    // event), once emitted.
    nlohmann::json named(std::string const& name, std::chrono::seconds limit = EVENT_WAIT)
    {
        std::string prefix = "{\"event\":\"" + name + "\"";
        std::string found;
        wait([&] {
            for (auto const& l : m_lines)
                if (l.rfind(prefix, 0) == 0) {
                    found = l;
                    return true;
                }
            return false;
        }, "event " + name, limit);
        return nlohmann::json::parse(found)["payload"];
    }

    // Every agent event payload of this type emitted so far.
    std::vector<nlohmann::json> all(std::string const& type)
    {
        std::lock_guard guard(m_lock);
        std::vector<nlohmann::json> out;
        for (auto const& l : m_lines)
            if (l.rfind("{\"event\":\"agent_event\"", 0) == 0) {
                auto e = nlohmann::json::parse(l)["payload"]["payload"];
                if (e["type"] == type)
                    out.push_back(std::move(e));
            }
        return out;
    }

    // Every output line so far.
    std::vector<std::string> lines()
    {
        std::lock_guard guard(m_lock);
        return m_lines;
    }

    // The driver's process, for signals.
    pid_t pid() const { return m_pid; }

    // Closes the driver's input; it answers what is pending and exits.
    std::vector<std::string> finish()
    {
        if (m_in >= 0) {
            close(m_in);
            m_in = -1;
            if (m_reader.joinable())
                m_reader.join();
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
        std::lock_guard guard(m_lock);
        return m_lines;
    }

private:
    void read_all(int fd)
    {
        std::string buffer;
        char chunk[8192];
        for (;;) {
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0)
                break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = buffer.find('\n')) != std::string::npos) {
                std::lock_guard guard(m_lock);
                m_lines.push_back(buffer.substr(0, nl));
                buffer.erase(0, nl + 1);
                m_changed.notify_all();
            }
        }
        close(fd);
        std::lock_guard guard(m_lock);
        m_closed = true;
        m_changed.notify_all();
    }

    template<class Pred>
    void wait(Pred pred, std::string const& what, std::chrono::seconds limit = EVENT_WAIT)
    {
        std::unique_lock guard(m_lock);
        if (!m_changed.wait_for(guard, limit, [&] { return pred() || m_closed; }) || !pred()) {
            std::string seen;
            for (auto const& l : m_lines)
                seen += l.substr(0, 300) + "\n";
            throw std::runtime_error("waited in vain for " + what + "; output so far:\n" + seen);
        }
    }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_sent = 0;
    std::thread m_reader;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    bool m_closed = false;
};

} // namespace tolk::test
