#pragma once
// Private to the reader: bump storage for one parsed document.
#include "json/value.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tolk::json {

// Chunks double from the first, so a large document takes few allocations;
// the cap keeps the unused end of the newest chunk small.
constexpr std::size_t ARENA_FIRST_CHUNK = 4096;
constexpr std::size_t ARENA_MAX_CHUNK = 1 << 20;

class Arena {
public:
    // An arena whose first `inline_bytes` sit in its own allocation: a
    // document whose size is known up front takes one allocation.
    static Arena* create(std::size_t inline_bytes = 0);
    static void operator delete(void* p) { ::operator delete(p); }

    Arena(Arena const&) = delete;
    Arena& operator=(Arena const&) = delete;
    ~Arena();

    void* alloc(std::size_t n, std::size_t align = alignof(Value))
    {
        auto cur = reinterpret_cast<std::uintptr_t>(m_cur);
        auto aligned = (cur + align - 1) & ~(std::uintptr_t(align) - 1);
        char* p = reinterpret_cast<char*>(aligned);
        if (m_cur && p + n <= m_end) {
            m_cur = p + n;
            return p;
        }
        return grow(n);
    }
    void reset();

    std::string text; // the parsed text, when the document took it over

private:
    Arena() = default;
    void* grow(std::size_t n);

    // Each chunk starts with this header; its bytes follow.
    struct alignas(16) Chunk {
        Chunk* next;
        std::size_t size;
    };
    Chunk* m_chunks = nullptr; // newest first; the inline bytes are no chunk
    char* m_inline = nullptr;
    std::size_t m_inline_size = 0;
    char* m_cur = nullptr;
    char* m_end = nullptr;
    std::size_t m_next_chunk = ARENA_FIRST_CHUNK;
};

} // namespace tolk::json
