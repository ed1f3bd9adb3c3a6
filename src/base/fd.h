#pragma once
// Owned descriptors, whole reads and writes.
#include "base/fail.h"
#include "base/memory.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolk {

// An owned file descriptor, closed exactly once: by close() or when it goes.
// A second close of a number the kernel has handed out again would close
// some other part's file.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    Fd(Fd const&) = delete;
    Fd& operator=(Fd const&) = delete;
    ~Fd() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }

    // Gives the descriptor up without closing it.
    int release() { return std::exchange(m_fd, -1); }
    // Closes the one held, if any, and holds `fd` instead.
    void reset(int fd = -1);
    // Closes now and reports close's own error: for a file just written it
    // can be the first word of a failed write (NFS, quotas).
    Result<void> close();

private:
    int m_fd = -1;
};

// Retries short writes and EINTR. An OS error becomes `os_fail(errno)`; a
// write that takes nothing fails with "failed to write whole buffer".
Result<void> write_all(int fd, std::string_view bytes, Fail (*os_fail)(int) = &Fail::os);

// Where a capped read begins: where the descriptor stands, or at offset 0
// through pread, which leaves the position alone.
enum class ReadFrom { Position, Start };

// Reads `fd` to its end, but never more than `cap` + 1 bytes: none when it
// holds more than `cap`, so a file that grows without end (a link to
// /dev/zero) costs no more than that. The buffer starts at the file's size
// or 64 KiB and doubles, so a small file costs no cap-sized allocation.
// Retries EINTR; an OS error becomes `os_fail(errno)`.
Result<std::optional<std::string>> read_at_most(int fd, std::uint64_t cap, ReadFrom from = ReadFrom::Position,
    Fail (*os_fail)(int) = &Fail::os, base::BufferPages pages = base::BufferPages::Huge);

// The whole file; none when it does not exist. Retries EINTR.
Result<std::optional<std::string>> read_whole_file(std::string const& path);

} // namespace tolk
