#pragma once
// glibc keeps what a thread freed in that thread's arena instead of giving it
// back: after one large transient (an index of 20,000 sessions decoded, its
// listing sent) the process stayed tens of MB above what it holds.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tolk::base {

// Below this a transient is left to the allocator's own reuse.
constexpr std::size_t LARGE_TRANSIENT_BYTES = 1 << 20;

// Hands free pages back to the system when `transient_bytes` was large.
void release_after_transient(std::size_t transient_bytes);

// glibc raises its mmap threshold to the size of each large block freed (up
// to 32 MB) and its trim threshold to twice that; past that, up to 64 MB of
// freed memory stayed at the top of every thread's arena after each whole-
// log read (18 MB idle, 336 MB after six reads and two forks). Fixed
// thresholds keep large blocks in their own mappings, unmapped when freed;
// one arena, because malloc_trim gives back the top of the main arena alone
// (eight decoding threads' arenas still held 31 MB). Once, first thing in
// a process.
void tune_allocator();

// Below this a buffer is left to the allocator's pages as they come.
constexpr std::size_t HUGE_PAGE_BUFFER_BYTES = 4 << 20;

// Asks for 2 MB pages under a large buffer not yet written to (a listing's
// text, a whole log's answer). Every 4 KB page first written is a fault, and
// under a hypervisor a costly one: 90 MB took 0.8-1.9 s to fill through 4 KB
// pages and 40-120 ms through 2 MB ones. Freed, they go back like any other.
// Only a hint: where the system declines, nothing changes.
void prefer_huge_pages(void const* data, std::size_t bytes);

// Whether a large buffer asks for 2 MB pages as above or takes 4 KB ones as
// they come. Where the system hands back the memory it had given (a virtual
// machine's free page reporting), a 2 MB page freshly given costs more than
// its 512 small ones: here 3.5 ms a MB against 0.55.
enum class BufferPages : std::uint8_t { Huge, AsTheyCome };

// After start-up most of the read-only pages of the loaded objects are not
// read again: each library's first segment (ELF headers, symbol and
// relocation tables, read by the dynamic loader as it starts the process,
// then hardly ever), and the code and constants that only start-up ran. They
// stay mapped, and so counted as the process's own, for its whole life: in
// the window's process some 50 MB, in the page's some 45 MB (there Mesa's
// driver and LLVM, run only while WebKit opens its EGL display). Hands back
// every read-only segment of every object loaded now, the program's own too.
// Clean file pages only: what runs or is read again comes back from the page
// cache on first touch. Also trims the heap of what start-up freed. Returns
// the bytes handed back. The code of objects whose file names begin with one
// of `keep_code` stays: code that every later use runs again (the page
// engine's, once sessions are drawn) would only be read back within seconds.
std::size_t release_start_up_pages(std::span<std::string_view const> keep_code = {});

} // namespace tolk::base
