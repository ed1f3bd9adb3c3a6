#include "base/fd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolk {

// Files whose size fstat does not tell (/proc, pipes) grow by this per read.
constexpr std::size_t READ_GROWTH = 65536;

void Fd::reset(int fd)
{
    // Linux releases the number even when close fails (EINTR included), so
    // a retry could close a descriptor another thread has just opened.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

Result<void> Fd::close()
{
    if (::close(release()) != 0)
        return Fail::os_errno();
    return {};
}

Result<void> write_all(int fd, std::string_view bytes, Fail (*os_fail)(int))
{
    while (!bytes.empty()) {
        auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return os_fail(errno);
        }
        if (n == 0)
            return Fail("failed to write whole buffer");
        bytes.remove_prefix(std::size_t(n));
    }
    return {};
}

Result<std::optional<std::string>> read_whole_file(std::string const& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT)
            return std::optional<std::string>();
        return Fail::os_errno();
    }
    std::string text;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0)
        text.resize(std::size_t(st.st_size));
    std::size_t have = 0;
    for (;;) {
        if (have == text.size())
            text.resize(text.size() + READ_GROWTH);
        auto n = ::read(fd.get(), text.data() + have, text.size() - have);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Fail::os_errno();
        }
        if (n == 0)
            break;
        have += std::size_t(n);
    }
    text.resize(have);
    return std::optional<std::string>(std::move(text));
}

} // namespace tolk
