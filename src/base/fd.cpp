#include "base/fd.h"

#include <cerrno>
#include <unistd.h>

namespace tolk {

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

} // namespace tolk
