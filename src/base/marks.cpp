/*
 * Appends a time-stamped line per mark to a file opened on the first call and kept open from then
 * on. Calls without a file, or past the limit, return before the clock is read.
 */
#include "base/marks.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace tolk::base {

namespace {

int marks_fd()
{
    static int const FD = [] {
        char const* path = std::getenv("TOLK_STARTUP_MARKS");
        return path && *path ? ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    }();
    return FD;
}

std::atomic<int> WRITTEN { 0 };

} // namespace

void startup_mark(std::string_view what)
{
    int fd = marks_fd();
    // The descriptor is tested first, so without a file the counter stays untouched. fetch_add
    // yields the old count: 0 to 399 write, 400 returns.
    if (fd < 0 || WRITTEN.fetch_add(1, std::memory_order_relaxed) >= STARTUP_MARKS_KEPT)
        return;
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    char stamp[32];
    int n = std::snprintf(stamp, sizeof stamp, "%lld ", static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
    std::string line(stamp, n);
    line.append(what);
    line += '\n';
    // one write per line: marks from several threads stay whole (O_APPEND)
    (void)!::write(fd, line.data(), line.size());
}

} // namespace tolk::base
