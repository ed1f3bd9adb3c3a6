// One application per home. Two copies on one ~/.tolk both rewrite the same
// session index; there is no session bus here for GApplication's
// uniqueness, so a lock file says who runs and a socket beside it carries
// the later start's "show your window".
#include "shell/internal.h"
#include "store/home.h"

#include <glib-unix.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace tolk::shell {

namespace {

constexpr char const* SOCKET_NAME = "app.sock";
// The first copy may still be starting (it takes the lock before it
// listens); on a loaded machine that gap has taken a second.
constexpr auto KNOCK_LIMIT = std::chrono::seconds(10);
constexpr auto KNOCK_STEP = std::chrono::milliseconds(100);
constexpr int LISTEN_BACKLOG = 4;

Result<sockaddr_un> socket_address(std::filesystem::path const& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::string text = path.string();
    if (text.size() >= sizeof address.sun_path)
        return Fail("the socket path " + text + " is too long");
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

gboolean on_knock(gint fd, GIOCondition, gpointer)
{
    // Each connection is one request to show the window; nothing is read.
    for (;;) {
        int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (peer < 0)
            break;
        ::close(peer);
        activate_window();
    }
    return G_SOURCE_CONTINUE;
}

Result<void> listen_for_knocks(std::filesystem::path const& path)
{
    auto address = TRY(socket_address(path));
    // A socket file left by a copy that crashed; the lock says none runs.
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return Fail(std::string("cannot make a socket: ") + std::strerror(errno));
    if (::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0
        || ::listen(fd, LISTEN_BACKLOG) != 0) {
        int error = errno;
        ::close(fd);
        return Fail("cannot listen on " + path.string() + ": " + std::strerror(error));
    }
    // Lives as long as the process, as the lock does.
    g_unix_fd_add(fd, G_IO_IN, on_knock, nullptr);
    return Ok {};
}

bool knock(std::filesystem::path const& path)
{
    auto address = socket_address(path);
    if (!address)
        return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool reached = ::connect(fd, reinterpret_cast<sockaddr const*>(&*address), sizeof *address) == 0;
    ::close(fd);
    return reached;
}

} // namespace

Result<Instance> claim_instance()
{
    auto home = TRY(store::sync::get_home_app_dir().context("cannot open the application home"));
    auto lock_path = home / store::APP_LOCK_NAME;
    int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0)
        return Fail("cannot open " + lock_path.string() + ": " + std::strerror(errno));
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
        // Held until the process ends; the kernel lets go of it then, crash or not.
        auto listening = listen_for_knocks(home / SOCKET_NAME);
        if (!listening)
            std::fprintf(stderr, "[single instance err] %s\n", listening.error().chain().c_str());
        return Instance::First;
    }
    int error = errno;
    ::close(lock);
    if (error != EWOULDBLOCK)
        return Fail("cannot lock " + lock_path.string() + ": " + std::strerror(error));
    auto until = std::chrono::steady_clock::now() + KNOCK_LIMIT;
    while (!knock(home / SOCKET_NAME)) {
        if (std::chrono::steady_clock::now() > until)
            return Instance::Silent;
        std::this_thread::sleep_for(KNOCK_STEP);
    }
    return Instance::Other;
}

} // namespace tolk::shell
