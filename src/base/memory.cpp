#include "base/memory.h"

#include <cstdint>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tolk::base {

namespace {
// glibc's own starting values: blocks from 128 KiB get a mapping of their
// own, and an arena keeps at most 128 KiB free at its top.
constexpr std::size_t MMAP_THRESHOLD_BYTES = 128 * 1024;
constexpr std::size_t TRIM_THRESHOLD_BYTES = 128 * 1024;
} // namespace

void release_after_transient(std::size_t transient_bytes)
{
    if (transient_bytes >= LARGE_TRANSIENT_BYTES)
        ::malloc_trim(0);
}

void tune_allocator()
{
    ::mallopt(M_MMAP_THRESHOLD, int(MMAP_THRESHOLD_BYTES));
    ::mallopt(M_TRIM_THRESHOLD, int(TRIM_THRESHOLD_BYTES));
    ::mallopt(M_ARENA_MAX, 1);
}

void prefer_huge_pages(void const* data, std::size_t bytes)
{
    if (bytes < HUGE_PAGE_BUFFER_BYTES || !data)
        return;
    static std::uintptr_t const page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    // madvise takes whole pages: the ones wholly inside the buffer.
    auto begin = (std::uintptr_t(data) + page - 1) & ~(page - 1);
    auto end = (std::uintptr_t(data) + bytes) & ~(page - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

} // namespace tolk::base
