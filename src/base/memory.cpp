#include "base/memory.h"

#include <cstdint>
#include <elf.h>
#include <link.h>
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

namespace {

// An object whose loader wrote into its read-only segments (text
// relocations) keeps them private: handing those back would lose the writes.
bool has_text_relocations(dl_phdr_info const* info)
{
    for (int k = 0; k < info->dlpi_phnum; ++k) {
        auto const& ph = info->dlpi_phdr[k];
        if (ph.p_type != PT_DYNAMIC)
            continue;
        for (auto const* d = reinterpret_cast<ElfW(Dyn) const*>(info->dlpi_addr + ph.p_vaddr); d->d_tag != DT_NULL; ++d)
            if (d->d_tag == DT_TEXTREL || (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL)))
                return true;
    }
    return false;
}

struct Release {
    std::uintptr_t page = 0;
    std::size_t bytes = 0;
    std::span<std::string_view const> keep_code;
};

bool keeps_code(Release const& r, std::string_view path)
{
    auto slash = path.rfind('/');
    auto file = slash == std::string_view::npos ? path : path.substr(slash + 1);
    for (auto prefix : r.keep_code)
        if (file.starts_with(prefix))
            return true;
    return false;
}

int release_object(dl_phdr_info* info, std::size_t, void* data)
{
    auto& r = *static_cast<Release*>(data);
    char const* name = info->dlpi_name ? info->dlpi_name : "";
    // the program itself has no name here; the vDSO is no file
    if (*name && *name != '/')
        return 0;
    if (has_text_relocations(info))
        return 0;
    bool keep_code = *name && keeps_code(r, name);
    for (int k = 0; k < info->dlpi_phnum; ++k) {
        auto const& ph = info->dlpi_phdr[k];
        // a writable segment's pages hold the loader's relocations (read-only
        // ones too, once relocated): those are the process's own
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) || ph.p_filesz == 0)
            continue;
        if (keep_code && (ph.p_flags & PF_X))
            continue;
        // whole pages inside the segment's file bytes
        auto begin = (info->dlpi_addr + ph.p_vaddr + r.page - 1) & ~(r.page - 1);
        auto end = (info->dlpi_addr + ph.p_vaddr + ph.p_filesz) & ~(r.page - 1);
        if (end > begin && ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) == 0)
            r.bytes += end - begin;
    }
    return 0;
}

} // namespace

std::size_t release_start_up_pages(std::span<std::string_view const> keep_code)
{
    Release r { .page = std::uintptr_t(::sysconf(_SC_PAGESIZE)), .keep_code = keep_code };
    // the loader's lock is held meanwhile: no object goes away under us
    ::dl_iterate_phdr(release_object, &r);
    // and what start-up freed inside the heap
    ::malloc_trim(0);
    return r.bytes;
}

} // namespace tolk::base
