#pragma once
// Private to the reader: bump storage for one parsed document.
#include "json/value.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace tolk::json {

// Chunks double from the first, so a large document takes few allocations;
// the cap keeps the unused end of the newest chunk small.
constexpr std::size_t ARENA_FIRST_CHUNK = 4096;
constexpr std::size_t ARENA_MAX_CHUNK = 1 << 20;

class Arena {
public:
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

    // Scratch stacks of the children of the containers still open.
    std::vector<Value> values;
    std::vector<Member> members;
    std::string text; // the parsed text, when the document took it over

private:
    void* grow(std::size_t n);

    struct Chunk {
        std::unique_ptr<char[]> data;
        std::size_t size;
    };
    std::vector<Chunk> m_chunks;
    char* m_cur = nullptr;
    char* m_end = nullptr;
    std::size_t m_next_chunk = ARENA_FIRST_CHUNK;
};

} // namespace tolk::json
