// The socket server: where the socket lives, who may reach it, and the one
// request line of each connection.
#include "orchestration/orchestration.h"

#include "base/utf8.h"
#include "rt/sync.h"
#include "store/home.h"

#include <asio/experimental/as_tuple.hpp>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace tolk::orchestration {

namespace {

using asio::experimental::as_tuple;
using asio::local::stream_protocol;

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

// The socket's file mode alone does not keep another account out on every
// system (some ignore it on connect), so the peer's uid is checked as well.
std::optional<uid_t> peer_uid(int fd)
{
    ucred cred {};
    socklen_t size = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0)
        return std::nullopt;
    return cred.uid;
}

struct RequestLine {
    std::string text;
    bool over_limit = false; // the limit was reached before a line feed
};

rt::Task<Result<RequestLine>> read_line(stream_protocol::socket& socket)
{
    RequestLine line;
    char chunk[READ_CHUNK_BYTES];
    for (;;) {
        if (line.text.size() >= MAX_REQUEST_BYTES) {
            line.over_limit = true;
            break;
        }
        std::size_t room = std::min(sizeof chunk, MAX_REQUEST_BYTES - line.text.size());
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk, room), as_tuple(asio::use_awaitable));
        auto newline = std::string_view(chunk, n).find('\n');
        line.text.append(chunk, newline == std::string_view::npos ? n : newline + 1);
        if (newline != std::string_view::npos || ec == asio::error::eof)
            break;
        if (ec)
            co_return Fail(ec.message()).context("could not read the request");
    }
    co_return line;
}

proto::Response refused(std::string message) { return proto::Error { .message = std::move(message) }; }

// Out of descriptors (or kernel memory): the pending connection stays
// queued and the listener stays readable, so accepting again at once fails
// again at once (a full core and 37 MB of log in 5 s under a 256-descriptor
// limit).
bool out_of_resources(asio::error_code const& ec)
{
    if (ec.category() != asio::system_category())
        return false;
    int e = ec.value();
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

// asio's endpoint throws on a path longer than a Unix socket address holds;
// bind is where that failure belongs.
Result<stream_protocol::endpoint> endpoint_at(std::string const& path)
{
    if (path.size() >= sizeof(sockaddr_un::sun_path))
        return Fail::os(ENAMETOOLONG);
    return stream_protocol::endpoint(path);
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

namespace {

// One read of what the client still sends, dropped: true when bytes came.
rt::Task<bool> read_away(stream_protocol::socket& socket, std::vector<char>& chunk)
{
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), as_tuple(asio::use_awaitable));
    co_return !ec;
}

// Reads away what the client still sends, until it closes its side or
// falls silent. Closing a socket with received bytes unread resets the
// connection: the client's read then fails although the answer reached it,
// and a client still writing a line over the limit fails its write.
rt::Task<void> drain(stream_protocol::socket& socket)
{
    std::vector<char> chunk(DRAIN_CHUNK_BYTES);
    for (;;) {
        auto more = co_await rt::timeout(DRAIN_WAIT, read_away(socket, chunk));
        if (!more || !*more)
            co_return;
    }
}

} // namespace

rt::Task<Result<void>> handle(stream_protocol::socket socket, rt::Semaphore::Permit reading)
{
    auto read = co_await rt::timeout(REQUEST_WAIT, read_line(socket));
    // The cap counts connections that still owe their line: a request being
    // answered, however slow, holds no place in it.
    reading.release();
    if (read && !*read)
        co_return std::move(*read).error();
    // A client's own fault is answered, never printed: idle or garbled
    // connections must not fill the log.
    proto::Response response;
    if (!read)
        response = refused("could not read the request: no request line arrived within "
            + std::to_string(REQUEST_WAIT.count()) + " seconds");
    else if ((*read)->over_limit)
        response = refused("could not read the request: the request line is over the 1 MiB limit ("
            + std::to_string(MAX_REQUEST_BYTES) + " bytes)");
    else if (!is_valid_utf8((*read)->text))
        response = refused("could not read the request: the request is not valid UTF-8");
    else
        response = co_await answer_line(std::move((*read)->text));
    std::string out = proto::encode_line(response);
    // SIGPIPE is ignored process-wide and asio sends with MSG_NOSIGNAL: a
    // client that has gone only fails this write.
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), as_tuple(asio::use_awaitable));
    if (ec)
        co_return Fail(ec.message()).context("could not write the response");
    asio::error_code ignored;
    socket.shutdown(stream_protocol::socket::shutdown_send, ignored);
    // Bytes after the first line feed are never looked at, only read away.
    // A client that sent nothing in its wait is not writing either.
    if (read)
        co_await drain(socket);
    co_return Ok {};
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

    auto endpoint = endpoint_at(socket_file);
    if (!endpoint)
        co_return std::move(endpoint).error().context("could not bind " + socket_text);
    stream_protocol::acceptor acceptor(rt::executor());
    asio::error_code ec;
    acceptor.open(endpoint->protocol(), ec);
    if (!ec)
        acceptor.bind(*endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        co_return Fail(ec.message()).context("could not bind " + socket_text);
    if (::chmod(socket_file.c_str(), SOCKET_MODE) != 0) {
        auto failed = Fail::os_errno().context("could not restrict the socket");
        acceptor.close(ec);
        co_return failed;
    }

    uid_t self = ::geteuid();
    // Connections beyond the cap wait in the listen backlog, holding no
    // descriptor of ours.
    rt::Semaphore reading(MAX_READING);
    bool pausing = false; // one line per burst of resource failures
    for (;;) {
        auto permit = co_await reading.acquire();
        auto [accept_ec, socket] = co_await acceptor.async_accept(as_tuple(asio::use_awaitable));
        if (accept_ec) {
            if (!out_of_resources(accept_ec)) {
                std::fprintf(stderr, "[orchestration accept err] %s\n", accept_ec.message().c_str());
                continue;
            }
            if (!pausing)
                std::fprintf(stderr, "[orchestration accept err] %s; pausing new connections until it clears\n",
                    accept_ec.message().c_str());
            pausing = true;
            permit.release();
            co_await rt::sleep(ACCEPT_PAUSE);
            continue;
        }
        pausing = false;
        auto uid = peer_uid(socket.native_handle());
        if (!uid || *uid != self) {
            std::fprintf(stderr, "[orchestration conn err] refused a connection from %s\n",
                uid ? ("uid " + std::to_string(*uid)).c_str() : "a peer of unknown uid");
            continue;
        }
        rt::spawn(handle(std::move(socket), std::move(permit)), "orchestration conn err");
    }
}

} // namespace tolk::orchestration
