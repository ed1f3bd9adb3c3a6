#include "harness/tool_images.h"

#include "base/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolk::harness {

Result<std::string> read_tool_image(std::string const& path, std::size_t max_bytes)
{
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return Fail::os_errno().context("cannot open " + path);
    Fd owned(fd);
    // Checked on the open descriptor, so a swap of the path after the check cannot slip a FIFO in.
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return Fail::os_errno().context("cannot inspect " + path);
    if (!S_ISREG(st.st_mode))
        return Fail(path + " is not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return Fail(path + " is larger than " + std::to_string(max_bytes) + " bytes");
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // The file may grow after fstat: never read past the cap.
    while (got < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Fail::os_errno().context("cannot read " + path);
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

} // namespace tolk::harness
