#include "base/fd.h"

#include "base/memory.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolk {

// The first buffer of a read whose size fstat does not tell (/proc, pipes).
constexpr std::size_t FIRST_READ_BYTES = 65536;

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

Result<std::optional<std::string>> read_at_most(int fd, std::uint64_t cap, ReadFrom from, Fail (*os_fail)(int), base::BufferPages pages)
{
    // One byte past the cap tells a file of exactly `cap` bytes from a larger one.
    std::uint64_t const limit = cap < SIZE_MAX ? cap + 1 : cap;
    std::uint64_t first = FIRST_READ_BYTES;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        first = std::uint64_t(st.st_size) + 1;
    std::string bytes;
    bytes.reserve(std::size_t(std::min(first, limit)));
    if (pages == base::BufferPages::Huge)
        base::prefer_huge_pages(bytes.data(), bytes.capacity());
    bytes.resize(std::size_t(std::min(first, limit)));
    std::size_t have = 0;
    for (;;) {
        if (have == bytes.size()) {
            if (have >= limit)
                break;
            bytes.resize(std::size_t(std::min<std::uint64_t>(limit, std::uint64_t(bytes.size()) * 2)));
        }
        auto n = from == ReadFrom::Start ? ::pread(fd, bytes.data() + have, bytes.size() - have, off_t(have))
                                         : ::read(fd, bytes.data() + have, bytes.size() - have);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return os_fail(errno);
        }
        if (n == 0)
            break;
        have += std::size_t(n);
    }
    if (have > cap)
        return std::optional<std::string>();
    bytes.resize(have);
    return std::optional<std::string>(std::move(bytes));
}

Result<std::optional<std::string>> read_whole_file(std::string const& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT)
            return std::optional<std::string>();
        return Fail::os_errno();
    }
    return read_at_most(fd.get(), SIZE_MAX);
}

} // namespace tolk
