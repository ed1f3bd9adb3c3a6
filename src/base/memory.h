#pragma once
// glibc keeps what a thread freed in that thread's arena instead of giving it
// back: after one large transient (an index of 20,000 sessions decoded, its
// listing sent) the process stayed tens of MB above what it holds.
#include <cstddef>

namespace tolk::base {

// Below this a transient is left to the allocator's own reuse.
constexpr std::size_t LARGE_TRANSIENT_BYTES = 1 << 20;

// Hands free pages back to the system when `transient_bytes` was large.
void release_after_transient(std::size_t transient_bytes);

} // namespace tolk::base
