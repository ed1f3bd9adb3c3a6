// The socket server: where the socket lives, who may reach it, and the one
// request line of each connection, all served from one epoll loop.
#include "orchestration/orchestration.h"

#include "base/fd.h"
#include "base/utf8.h"
#include "store/home.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <functional>
#include <map>
#include <poll.h>
#include <mutex>
#include <queue>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tolk::orchestration {

namespace {

// Only the group and other bits decide: the owner's own bits are its business.
constexpr unsigned FOREIGN_BITS = 077;
constexpr unsigned SOCKET_MODE = 0600;

std::string octal_mode(unsigned mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 0777);
    return text;
}

// The companion program installed beside this executable: what `tolk
// update` installs over an older one, and what to copy when it cannot.
std::string const& own_companion()
{
    static std::string const path = [] {
        std::error_code ec;
        auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec)
            return std::string();
        auto beside = self.parent_path() / "tolk";
        return ::access(beside.c_str(), X_OK) == 0 ? beside.string() : std::string();
    }();
    return path;
}

std::string version_message(std::uint32_t v)
{
    std::string hint = "update the Tolk app";
    if (v < proto::PROTOCOL_VERSION) {
        hint = "run `tolk update`";
        if (!own_companion().empty())
            hint += ", or copy " + own_companion() + " over this tolk";
    }
    return "this tolk CLI speaks protocol v" + std::to_string(v) + ", the app speaks v"
        + std::to_string(proto::PROTOCOL_VERSION) + " \u2014 " + hint;
}

struct HomeStat {
    int error = 0;
    unsigned mode = 0;
    unsigned owner = 0;
};

proto::Response refused(std::string message) { return proto::Error { .message = std::move(message) }; }

// Out of descriptors (or kernel memory): the pending connection stays
// queued and the listener stays readable, so accepting again at once fails
// again at once (a full core and 37 MB of log in 5 s under a 256-descriptor
// limit).
bool out_of_resources(int e)
{
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

using Clock = std::chrono::steady_clock;

std::shared_ptr<std::string const> shared_line(proto::Response const& response)
{
    return std::make_shared<std::string const>(proto::encode_line(response));
}

// A listing's answer as answer_line gives it, its line shared with every
// client asking the same of the same index.
rt::Task<std::shared_ptr<std::string const>> listing_answer(std::string line, std::size_t room)
{
    if (auto v = proto::probe_version(line); v && *v != proto::PROTOCOL_VERSION)
        co_return shared_line(co_await answer_line(std::move(line)));
    auto envelope = proto::read_request(line);
    if (!envelope || !std::holds_alternative<proto::ListSessions>(envelope->request))
        co_return shared_line(co_await answer_line(std::move(line)));
    auto built = co_await listing_line(std::get<proto::ListSessions>(std::move(envelope->request)), room);
    if (!built)
        co_return shared_line(proto::Error { .message = built.error().chain() });
    co_return std::move(*built);
}

// Read and thrown away per wake-up; the loop's one buffer, shared by every
// connection, so an idle one holds no buffer at all.
constexpr std::size_t READ_BYTES = 65536;
// Connections taken per wake-up of the listener, so a storm of them does
// not keep the loop from the lines already arriving.
constexpr int ACCEPT_BATCH = 64;
// epoll keys besides the connections' ids.
constexpr std::uint64_t LISTENER_KEY = 0;
constexpr std::uint64_t WAKE_KEY = 1;

enum class Phase {
    Reading,   // its line is still arriving
    Answering, // the line is whole and worked on off the loop
    Writing,   // the answer is going out
    Draining,  // answered: what the client still sends is read away
};

struct Connection {
    Fd fd;
    pid_t peer = 0;
    Phase phase = Phase::Reading;
    bool counted = true;     // counted against its peer's cap
    std::uint32_t events = 0; // what epoll watches; 0 when not registered
    std::string line;        // the request so far
    bool over_limit = false; // the limit was reached before a line feed
    bool late = false;       // no line within REQUEST_WAIT: no drain after the answer
    std::size_t key = 0;     // the line's hash
    // Its answer, which other connections asking the same may share.
    std::shared_ptr<std::string const> out;
    std::size_t sent = 0;
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point queued = Clock::time_point::max(); // its entry in the heap
};

class Loop {
public:
    Loop(Fd listener, Fd epoll, Fd wake) : listener(std::move(listener)), epoll(std::move(epoll)), wake(std::move(wake)) { }

    Result<void> start()
    {
        if (!watch_fd(this->wake.get(), EPOLLIN, WAKE_KEY) || !watch_fd(listener.get(), EPOLLIN, LISTENER_KEY))
            return Fail::os_errno().context("could not watch the socket");
        return {};
    }

    // An answer built off the loop, encoded, with what was reserved for it,
    // and the connections it is for.
    struct Built {
        std::vector<std::uint64_t> ids;
        std::size_t key = 0;
        std::size_t reserved = 0;
        bool in_turn = false; // a listing, counted in `building`
        std::shared_ptr<std::string const> out;
    };

    // From any thread.
    void post(Built built)
    {
        {
            std::lock_guard guard(answers_lock);
            answers.push_back(std::move(built));
        }
        std::uint64_t one = 1;
        (void)!::write(wake.get(), &one, sizeof one);
    }

    [[noreturn]] void run()
    {
        std::vector<epoll_event> ready(256);
        for (;;) {
            int n = ::epoll_wait(epoll.get(), ready.data(), int(ready.size()), wait_ms());
            for (int i = 0; i < n; ++i) {
                auto key = ready[i].data.u64;
                if (key == LISTENER_KEY)
                    accept_some();
                else if (key == WAKE_KEY)
                    take_answers();
                else if (auto it = connections.find(key); it != connections.end())
                    on_ready(key, it->second, ready[i].events);
            }
            expire();
        }
    }

private:
    bool watch_fd(int fd, std::uint32_t events, std::uint64_t key)
    {
        epoll_event e { .events = events, .data = { .u64 = key } };
        return ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &e) == 0;
    }

    // What epoll watches of `c`: nothing while its answer is worked on (a
    // peer that hung up would be reported again and again).
    void watch(std::uint64_t id, Connection& c, std::uint32_t events)
    {
        if (events == c.events)
            return;
        epoll_event e { .events = events, .data = { .u64 = id } };
        int op = c.events == 0 ? EPOLL_CTL_ADD : events == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
        if (::epoll_ctl(epoll.get(), op, c.fd.get(), &e) != 0 && op != EPOLL_CTL_DEL) {
            std::fprintf(stderr, "[orchestration conn err] could not watch a connection: %s\n", std::strerror(errno));
            close_connection(id);
            return;
        }
        c.events = events;
    }

    // One heap entry per connection at a time, at its earliest deadline:
    // a deadline moved later is found when that entry comes due.
    void set_deadline(std::uint64_t id, Connection& c, Clock::time_point at)
    {
        c.deadline = at;
        if (at < c.queued) {
            c.queued = at;
            deadlines.emplace(at, id);
        }
    }

    int wait_ms() const
    {
        auto next = Clock::time_point::max();
        if (!deadlines.empty())
            next = deadlines.top().first;
        if (paused_until)
            next = std::min(next, *paused_until);
        if (next == Clock::time_point::max())
            return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1;
        return int(std::clamp<long long>(left, 0, 60'000));
    }

    void accept_some()
    {
        for (int i = 0; i < ACCEPT_BATCH; ++i) {
            int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                int e = errno;
                if (e == EAGAIN || e == EWOULDBLOCK)
                    return;
                if (e == EINTR || e == ECONNABORTED)
                    continue;
                if (!out_of_resources(e)) {
                    std::fprintf(stderr, "[orchestration accept err] %s\n", std::strerror(e));
                    return;
                }
                if (!pausing)
                    std::fprintf(stderr, "[orchestration accept err] %s; pausing new connections until it clears\n",
                        std::strerror(e));
                pausing = true;
                // The listener stays readable: unwatched until the pause ends.
                ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, listener.get(), nullptr);
                paused_until = Clock::now() + ACCEPT_PAUSE;
                return;
            }
            pausing = false;
            admit(Fd(fd));
        }
    }

    void admit(Fd fd)
    {
        // The socket's file mode alone does not keep another account out on
        // every system (some ignore it on connect), so the peer's uid is
        // checked as well.
        ucred cred {};
        socklen_t size = sizeof cred;
        bool known = ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0;
        if (!known || cred.uid != self) {
            std::fprintf(stderr, "[orchestration conn err] refused a connection from %s\n",
                known ? ("uid " + std::to_string(cred.uid)).c_str() : "a peer of unknown uid");
            return;
        }
        // A peer in a process namespace this one cannot see reads as pid 0:
        // all such share one count.
        if (auto held = per_peer.find(cred.pid); held != per_peer.end() && held->second >= MAX_CONNECTIONS_PER_PEER) {
            turn_away(std::move(fd), cred.pid);
            return;
        }
        std::uint64_t id = next_id++;
        auto& c = connections[id];
        c.fd = std::move(fd);
        c.peer = cred.pid;
        ++per_peer[c.peer];
        set_deadline(id, c, Clock::now() + REQUEST_WAIT);
        watch(id, c, EPOLLIN);
    }

    // Over its peer's cap: the error line, what the client already sent
    // read away (closing on unread bytes resets the connection, and the
    // client would read that instead), and the end.
    static void turn_away(Fd fd, pid_t peer)
    {
        std::string out = proto::encode_line(refused("too many connections from process " + std::to_string(peer)
            + " (at most " + std::to_string(MAX_CONNECTIONS_PER_PEER) + " at once)"));
        (void)!::send(fd.get(), out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(fd.get(), SHUT_WR);
        char chunk[4096];
        for (int i = 0; i < 16 && ::recv(fd.get(), chunk, sizeof chunk, MSG_DONTWAIT) > 0; ++i) { }
    }

    void uncount(Connection& c)
    {
        if (!c.counted)
            return;
        c.counted = false;
        if (auto it = per_peer.find(c.peer); it != per_peer.end() && --it->second == 0)
            per_peer.erase(it);
    }

    void close_connection(std::uint64_t id)
    {
        auto it = connections.find(id);
        if (it == connections.end())
            return;
        uncount(it->second);
        release(it->second);
        // Closing the descriptor takes it out of the epoll set.
        connections.erase(it);
    }

    void on_ready(std::uint64_t id, Connection& c, std::uint32_t events)
    {
        switch (c.phase) {
        case Phase::Reading:
            return read_line(id, c);
        case Phase::Answering:
            return;
        case Phase::Writing:
            if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))
                write_some(id, c);
            else if (events & EPOLLIN)
                read_away(id, c);
            return;
        case Phase::Draining:
            return read_away(id, c);
        }
    }

    void read_line(std::uint64_t id, Connection& c)
    {
        std::size_t room = std::min(buffer.size(), MAX_REQUEST_BYTES - c.line.size());
        ssize_t n = ::recv(c.fd.get(), buffer.data(), room, 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            return close_connection(id); // the client's own trouble
        }
        std::string_view got(buffer.data(), std::size_t(n));
        auto newline = got.find('\n');
        // Bytes after the first line feed are never looked at, only read away.
        c.line.append(got.substr(0, newline == std::string_view::npos ? got.size() : newline + 1));
        if (newline == std::string_view::npos && n > 0) {
            if (c.line.size() < MAX_REQUEST_BYTES)
                return;
            c.over_limit = true;
        }
        line_done(id, c);
    }

    // The line is whole (or late, or over the limit): a client's own fault
    // is answered, never printed, and the rest is answered off the loop.
    void line_done(std::uint64_t id, Connection& c)
    {
        uncount(c);
        c.phase = Phase::Answering;
        c.deadline = Clock::time_point::max();
        watch(id, c, 0);
        if (c.late)
            return begin_write(id, proto::encode_line(refused("could not read the request: no request line arrived within "
                + std::to_string(REQUEST_WAIT.count()) + " seconds")));
        if (c.over_limit)
            return begin_write(id, proto::encode_line(refused("could not read the request: the request line is over the 1 MiB limit ("
                + std::to_string(MAX_REQUEST_BYTES) + " bytes)")));
        if (!is_valid_utf8(c.line))
            return begin_write(id, proto::encode_line(refused("could not read the request: the request is not valid UTF-8")));
        // A listing is built in turn; every other request at once: it may
        // wait long (a new session for its agent, a browser for its page),
        // and must hold no listing up.
        c.key = std::hash<std::string> {}(c.line);
        if (!is_listing(c.line)) {
            rt::spawn(answer(this, id, c.key, std::move(c.line)), "orchestration conn err");
            return;
        }
        waiting.push_back(id);
        // Only this one can have become startable.
        if (building < MAX_ANSWERS_BUILDING && !building_keys.contains(c.key))
            start_answers();
    }

    static bool is_listing(std::string const& line)
    {
        auto envelope = proto::read_request(line);
        return envelope && std::holds_alternative<proto::ListSessions>(envelope->request);
    }

    // A client that closed its connection (not only its writing side, as
    // `tolk` does after its line) reads no answer: a listing, which changes
    // nothing, is not built for it.
    static bool left(Connection const& c)
    {
        pollfd p { .fd = c.fd.get(), .events = POLLIN, .revents = 0 };
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR));
    }

    // What the answer to the line of hash `key` came to last time: a storm
    // of one request brings the same answer again and again.
    std::size_t expected_size(std::size_t key) const
    {
        auto it = last_sizes.find(key);
        return it == last_sizes.end() ? 0 : it->second;
    }

    // The next listings in arrival order, as long as fewer than
    // MAX_ANSWERS_BUILDING are being built. One build answers every
    // connection waiting with the same line, and a line already being built
    // waits for that build to end: a client waiting behind it asked after
    // the build read the index, and could miss a change it made itself. The budget
    // counts the answers being built with those held: a line whose answer
    // would not fit is refused at once rather than built and then refused.
    void start_answers()
    {
        for (auto at = waiting.begin(); at != waiting.end() && building < MAX_ANSWERS_BUILDING;) {
            auto it = connections.find(*at);
            if (it == connections.end()) {
                at = waiting.erase(at);
                continue;
            }
            auto& c = it->second;
            if (building_keys.contains(c.key)) {
                ++at;
                continue;
            }
            auto key = c.key;
            std::string line = std::move(c.line);
            std::vector<std::uint64_t> ids;
            auto take = [&](std::uint64_t id, Connection const& member) {
                if (left(member))
                    close_connection(id);
                else
                    ids.push_back(id);
            };
            take(*at, c);
            at = waiting.erase(at);
            for (auto next = at; next != waiting.end();) {
                auto other = connections.find(*next);
                if (other != connections.end() && (other->second.key != key || other->second.line != line)) {
                    ++next;
                    continue;
                }
                if (other != connections.end())
                    take(*next, other->second);
                bool first = next == at;
                next = waiting.erase(next);
                if (first)
                    at = next;
            }
            if (ids.empty())
                continue;
            auto size = expected_size(key);
            if (size > ALWAYS_SENT_ANSWER_BYTES && held_bytes + reserved_bytes + size > MAX_HELD_ANSWER_BYTES) {
                auto refusal = std::make_shared<std::string const>(over_budget(size));
                for (auto id : ids)
                    begin_write(id, refusal);
                continue;
            }
            ++building;
            building_keys.insert(key);
            reserved_bytes += size;
            rt::spawn(build_listing(this, std::move(ids), key, size, std::move(line)), "orchestration conn err");
        }
    }

    std::string over_budget(std::size_t size) const
    {
        return proto::encode_line(refused("could not send the answer of " + std::to_string(size) + " bytes: "
            + std::to_string(held_bytes + reserved_bytes) + " bytes of answers are waiting for their clients to read them (at most "
            + std::to_string(MAX_HELD_ANSWER_BYTES) + ")"));
    }

    static std::shared_ptr<std::string const> failed(std::exception const& e)
    {
        // The connection still gets its line, and its descriptor back.
        return std::make_shared<std::string const>(
            proto::encode_line(refused(std::string("could not answer the request: ") + e.what())));
    }

    static rt::Task<void> answer(Loop* loop, std::uint64_t id, std::size_t key, std::string line)
    {
        std::shared_ptr<std::string const> out;
        try {
            out = std::make_shared<std::string const>(proto::encode_line(co_await answer_line(std::move(line))));
        } catch (std::exception const& e) {
            out = failed(e);
        }
        loop->post({ .ids = { id }, .key = key, .out = std::move(out) });
    }

    static rt::Task<void> build_listing(Loop* loop, std::vector<std::uint64_t> ids, std::size_t key, std::size_t reserved,
        std::string line)
    {
        std::shared_ptr<std::string const> out;
        try {
            out = co_await listing_answer(std::move(line), reserved);
        } catch (std::exception const& e) {
            out = failed(e);
        }
        loop->post({ .ids = std::move(ids), .key = key, .reserved = reserved, .in_turn = true, .out = std::move(out) });
    }

    void take_answers()
    {
        std::uint64_t count = 0;
        (void)!::read(wake.get(), &count, sizeof count);
        std::vector<Built> taken;
        {
            std::lock_guard guard(answers_lock);
            taken.swap(answers);
        }
        for (auto& built : taken) {
            if (built.in_turn) {
                --building;
                building_keys.erase(built.key);
                reserved_bytes -= built.reserved;
                // A bounded memory of sizes: forgotten all at once when full.
                if (last_sizes.size() >= SIZES_KEPT)
                    last_sizes.clear();
                last_sizes[built.key] = built.out->size();
            }
            for (auto id : built.ids)
                begin_write(id, built.out);
        }
        start_answers();
    }

    void begin_write(std::uint64_t id, std::string out)
    {
        begin_write(id, std::make_shared<std::string const>(std::move(out)));
    }

    // An answer another connection holds already costs nothing more.
    void begin_write(std::uint64_t id, std::shared_ptr<std::string const> out)
    {
        auto it = connections.find(id);
        if (it == connections.end())
            return;
        auto& c = it->second;
        if (out->size() > ALWAYS_SENT_ANSWER_BYTES && !holders.contains(out.get())
            && held_bytes + reserved_bytes + out->size() > MAX_HELD_ANSWER_BYTES) {
            auto size = out->size();
            out.reset();
            out = std::make_shared<std::string const>(over_budget(size));
        }
        c.phase = Phase::Writing;
        c.out = std::move(out);
        if (holders[c.out.get()]++ == 0)
            held_bytes += c.out->size();
        c.sent = 0;
        if (!c.counted) {
            c.counted = true;
            ++per_peer[c.peer];
        }
        set_deadline(id, c, Clock::now() + DRAIN_WAIT);
        write_some(id, c);
    }

    void write_some(std::uint64_t id, Connection& c)
    {
        auto before = c.sent;
        while (c.sent < c.out->size()) {
            // SIGPIPE is ignored process-wide; MSG_NOSIGNAL all the same.
            ssize_t n = ::send(c.fd.get(), c.out->data() + c.sent, c.out->size() - c.sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    // Only what the client takes keeps its answer held.
                    if (c.sent > before)
                        set_deadline(id, c, Clock::now() + DRAIN_WAIT);
                    // A client still writing reads nothing until its write
                    // is done: what it sends is read away meanwhile.
                    return watch(id, c, EPOLLOUT | (c.late ? 0u : std::uint32_t(EPOLLIN)));
                }
                // One line per client that left before its answer, as ever.
                std::fprintf(stderr, "[orchestration conn err] could not write the response: %s\n", std::strerror(errno));
                return close_connection(id);
            }
            c.sent += std::size_t(n);
        }
        release(c);
        ::shutdown(c.fd.get(), SHUT_WR);
        // A client that sent nothing in its wait is not writing either.
        if (c.late)
            return close_connection(id);
        c.phase = Phase::Draining;
        set_deadline(id, c, Clock::now() + DRAIN_WAIT);
        watch(id, c, EPOLLIN);
    }

    // Closing a socket with received bytes unread resets the connection:
    // the client's read then fails although the answer reached it, and a
    // client still writing a line over the limit fails its write.
    void read_away(std::uint64_t id, Connection& c)
    {
        ssize_t n = ::recv(c.fd.get(), buffer.data(), buffer.size(), 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (n <= 0) {
            if (c.phase == Phase::Draining)
                return close_connection(id);
            return watch(id, c, EPOLLOUT); // closed its side: only the answer is left
        }
        // While its answer is held, sending is no sign of taking it; once the
        // answer is out, the connection holds no more than its descriptor.
        if (c.phase == Phase::Draining)
            set_deadline(id, c, Clock::now() + DRAIN_WAIT);
    }

    void release(Connection& c)
    {
        if (!c.out)
            return;
        if (auto it = holders.find(c.out.get()); it != holders.end() && --it->second == 0) {
            held_bytes -= c.out->size();
            holders.erase(it);
        }
        c.out.reset();
    }

    void expire()
    {
        auto now = Clock::now();
        if (paused_until && *paused_until <= now) {
            paused_until.reset();
            if (watch_fd(listener.get(), EPOLLIN, LISTENER_KEY))
                accept_some();
        }
        while (!deadlines.empty() && deadlines.top().first <= now) {
            auto [due, id] = deadlines.top();
            deadlines.pop();
            auto it = connections.find(id);
            if (it == connections.end())
                continue;
            auto& c = it->second;
            if (c.queued != due)
                continue; // superseded by an earlier one
            c.queued = Clock::time_point::max();
            if (c.deadline > now) {
                if (c.deadline != Clock::time_point::max())
                    set_deadline(id, c, c.deadline);
                continue;
            }
            if (c.phase == Phase::Reading) {
                c.late = true;
                line_done(id, c);
            } else {
                close_connection(id); // an answer not taken, or a client that fell silent
            }
        }
    }

    Fd listener;
    Fd epoll;
    Fd wake;
    uid_t self = ::geteuid();
    std::unordered_map<std::uint64_t, Connection> connections;
    std::uint64_t next_id = WAKE_KEY + 1;
    std::map<pid_t, std::size_t> per_peer;
    std::size_t held_bytes = 0; // the answers of every connection, until sent, each once
    // How many connections hold each answer.
    std::unordered_map<std::string const*, std::size_t> holders;
    using Due = std::pair<Clock::time_point, std::uint64_t>;
    std::priority_queue<Due, std::vector<Due>, std::greater<>> deadlines;
    std::vector<char> buffer = std::vector<char>(READ_BYTES);
    bool pausing = false; // one line per burst of resource failures
    std::optional<Clock::time_point> paused_until;
    std::mutex answers_lock;
    std::vector<Built> answers;
    // Listings waiting for a builder, oldest first.
    std::list<std::uint64_t> waiting;
    std::size_t building = 0;
    std::unordered_set<std::size_t> building_keys; // the lines being built
    std::size_t reserved_bytes = 0; // the expected sizes of the answers being built
    static constexpr std::size_t SIZES_KEPT = 256;
    std::unordered_map<std::size_t, std::size_t> last_sizes;
};

// asio-free bind: a path longer than a Unix socket address holds fails here.
Result<Fd> listen_at(std::string const& path)
{
    sockaddr_un address {};
    if (path.size() >= sizeof address.sun_path)
        return Fail::os(ENAMETOOLONG);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        return Fail::os_errno();
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), SOMAXCONN) != 0)
        return Fail::os_errno();
    return fd;
}

// Every connection waiting on its line holds a descriptor, and a desktop
// session's soft limit is often 1024 of a far higher hard one.
void raise_descriptor_limit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? DESCRIPTORS_WANTED : std::min<rlim_t>(limit.rlim_max, DESCRIPTORS_WANTED);
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted)
        return;
    limit.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace

Result<void> check_home(std::string const& home, unsigned mode, unsigned owner, unsigned self)
{
    if (owner != self)
        return Fail(home + " belongs to uid " + std::to_string(owner) + ", not to this account (uid "
            + std::to_string(self) + "); refusing to serve a socket there.");
    if (mode & FOREIGN_BITS)
        return Fail(home + " is mode " + octal_mode(mode)
            + "; refusing to serve a socket that other accounts can reach. Run `chmod 700 " + home + "` and restart.");
    return {};
}

rt::Task<proto::Response> answer_line(std::string line)
{
    if (auto v = proto::probe_version(line); v && *v != proto::PROTOCOL_VERSION)
        co_return proto::Error { .message = version_message(*v) };
    auto envelope = proto::read_request(line);
    if (!envelope)
        co_return proto::Error { .message = "could not parse the request: " + envelope.error().text() };
    auto answered = co_await dispatch(std::move(envelope->request));
    if (!answered)
        co_return proto::Error { .message = answered.error().chain() };
    co_return std::move(*answered);
}

rt::Task<Result<void>> serve()
{
    auto path = proto::socket_path();
    if (!path)
        co_return Fail("could not resolve the socket path");
    auto home = co_await store::get_home_app_dir();
    if (!home)
        co_return std::move(home).error();
    std::string home_text = lossy_utf8(home->native());
    char const* dir = home->c_str();
    auto st = co_await rt::run_blocking([dir] {
        struct stat s {};
        if (::stat(dir, &s) != 0)
            return HomeStat { .error = errno };
        return HomeStat { .mode = unsigned(s.st_mode), .owner = unsigned(s.st_uid) };
    });
    if (st.error)
        co_return Fail::os(st.error).context("could not read " + home_text);
    if (auto fit = check_home(home_text, st.mode, st.owner, unsigned(::geteuid())); !fit)
        co_return std::move(fit).error();

    std::string socket_file = path->native();
    std::string socket_text = lossy_utf8(socket_file);
    // A socket left by an earlier run, or another instance's: the newest
    // instance serves. Whatever fails here shows at bind.
    char const* stale = socket_file.c_str();
    (void)co_await rt::run_blocking([stale] { return ::unlink(stale); });

    raise_descriptor_limit();
    auto listener = listen_at(socket_file);
    if (!listener)
        co_return std::move(listener).error().context("could not bind " + socket_text);
    if (::chmod(socket_file.c_str(), SOCKET_MODE) != 0)
        co_return Fail::os_errno().context("could not restrict the socket");
    Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
    Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!epoll || !wake)
        co_return Fail::os_errno().context("could not serve " + socket_text);
    // Never destroyed: answers may still be posted while the process ends.
    auto* loop = new Loop(std::move(*listener), std::move(epoll), std::move(wake));
    if (auto started = loop->start(); !started)
        co_return std::move(started).error();
    std::thread([loop] { loop->run(); }).detach();
    co_return Ok {};
}

} // namespace tolk::orchestration
