/*
 * Swaps a library into LD_PRELOAD for child processes and takes it out again, and reads an ELF
 * file's dynamic section to choose a library for loading bound to itself. prepare_page_preload
 * must come first: it records whether LD_PRELOAD was already set, before it may write the variable
 * itself. page_self_bound_library relies on that record, since the environment may by then hold
 * this code's own value. The two plan functions decide from their arguments alone and touch
 * neither environment nor files.
 */
#include "shell/page_preload.h"

#include "base/fd.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

namespace tolk::shell {

namespace {

constexpr char const* PRELOAD_VARIABLE = "LD_PRELOAD";

#ifdef TOLK_MESA_SOFTWARE_DRIVER
constexpr char const* SOFTWARE_DRIVER = TOLK_MESA_SOFTWARE_DRIVER;
#else
constexpr char const* SOFTWARE_DRIVER = nullptr;
#endif

constexpr std::string_view LLVM_PREFIX = "libLLVM";

bool USER_PRELOAD = false;

// A short read counts as failure, so callers never use a half-filled struct. pread takes the
// offset itself, so reads can come in any order.
template <typename T>
bool read_at(int fd, std::uint64_t offset, T* out, std::size_t count = 1)
{
    std::size_t want = sizeof(T) * count;
    return ::pread(fd, out, want, static_cast<off_t>(offset)) == static_cast<ssize_t>(want);
}

// Where a virtual address of a loaded segment lies in the file.
std::optional<std::uint64_t> file_offset(std::vector<Elf64_Phdr> const& headers, std::uint64_t address)
{
    // Subtracting first avoids an overflow of p_vaddr + p_filesz. With p_vaddr 0x1000 and p_offset
    // 0x400, address 0x1234 lies at 0x634. The bound is p_filesz, not p_memsz: memory past it has
    // no bytes in the file.
    for (auto const& h : headers)
        if (h.p_type == PT_LOAD && address >= h.p_vaddr && address - h.p_vaddr < h.p_filesz)
            return h.p_offset + (address - h.p_vaddr);
    return std::nullopt;
}

#ifdef TOLK_FLITE_BIG_VOICE
constexpr std::string_view VOICE = TOLK_FLITE_BIG_VOICE;
#else
constexpr std::string_view VOICE;
#endif

// Stays true after restore_page_preload, so a later prepare_page_preload cannot set the variable
// again.
bool PREPARED = false;
bool APPLIED = false;

} // namespace

std::string plan_page_preload(std::string_view voice, bool voice_exists, bool user_preload_set)
{
    if (voice.empty() || !voice_exists || user_preload_set)
        return {};
    return std::string(voice);
}

void prepare_page_preload()
{
    if (PREPARED)
        return;
    PREPARED = true;
    // A variable set to an empty string counts as the user's too.
    USER_PRELOAD = std::getenv(PRELOAD_VARIABLE) != nullptr;
    std::string voice(VOICE);
    // a missing file would make the loader complain in every child
    std::string value = plan_page_preload(voice, !voice.empty() && ::access(voice.c_str(), R_OK) == 0, USER_PRELOAD);
    if (value.empty())
        return;
    ::setenv(PRELOAD_VARIABLE, value.c_str(), 1);
    APPLIED = true;
}

void restore_page_preload()
{
    // Unsetting is a full restore, because APPLIED is true only where the variable did not exist
    // before.
    if (APPLIED)
        ::unsetenv(PRELOAD_VARIABLE);
    APPLIED = false;
}

std::vector<std::string> needed_libraries(std::string const& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    Elf64_Ehdr header;
    // The program headers are read straight into an Elf64_Phdr array, so the entry size must match
    // exactly; the count limit bounds the allocation.
    if (!fd || !read_at(fd.get(), 0, &header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0
        || header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB
        || header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 || header.e_phnum > 256)
        return {};
    std::vector<Elf64_Phdr> headers(header.e_phnum);
    if (!read_at(fd.get(), header.e_phoff, headers.data(), headers.size()))
        return {};
    std::vector<Elf64_Dyn> dynamic;
    for (auto const& h : headers)
        if (h.p_type == PT_DYNAMIC && h.p_filesz / sizeof(Elf64_Dyn) <= 4096) {
            dynamic.resize(h.p_filesz / sizeof(Elf64_Dyn));
            if (!read_at(fd.get(), h.p_offset, dynamic.data(), dynamic.size()))
                return {};
        }
    // The string table is located in a pass of its own, as DT_NEEDED entries may stand before
    // DT_STRTAB. With no dynamic section the size stays 0 and the result is empty.
    std::uint64_t strings = 0, strings_size = 0;
    for (auto const& d : dynamic) {
        if (d.d_tag == DT_STRTAB)
            strings = d.d_un.d_ptr;
        else if (d.d_tag == DT_STRSZ)
            strings_size = d.d_un.d_val;
    }
    auto at = file_offset(headers, strings);
    if (!at || strings_size == 0 || strings_size > (16u << 20))
        return {};
    std::string table(strings_size, '\0');
    if (!read_at(fd.get(), *at, table.data(), table.size()))
        return {};
    std::vector<std::string> out;
    for (auto const& d : dynamic) {
        if (d.d_tag == DT_NULL)
            break;
        // d_val is an offset into the string table. The check keeps it inside, and the terminator
        // std::string adds ends a last name that has none.
        if (d.d_tag == DT_NEEDED && d.d_un.d_val < table.size())
            out.emplace_back(table.c_str() + d.d_un.d_val);
    }
    return out;
}

std::string plan_self_bound(bool software, bool user_preload_set, std::vector<std::string> const& driver_needs)
{
    if (!software || user_preload_set)
        return {};
    for (auto const& name : driver_needs)
        if (name.starts_with(LLVM_PREFIX))
            return name;
    return {};
}

std::string page_self_bound_library(bool software)
{
    // Checked before the driver is read: hardware rendering opens no file, and a null path never
    // becomes a std::string.
    if (!software || !SOFTWARE_DRIVER)
        return {};
    return plan_self_bound(software, USER_PRELOAD, needed_libraries(SOFTWARE_DRIVER));
}

} // namespace tolk::shell
